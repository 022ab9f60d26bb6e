// Writes a data file for skewreg: n records, each the covariates followed by
// the response of the linear model
//     y = b0 + b1·x1 + ... + bk·xk + e,
// with covariates uniform on [0, 10) and e skew-normal with location 0,
// scale omega and shape lambda. Output depends only on the arguments: the
// generator is std::mt19937_64, whose sequence the standard fixes, with the
// uniform and normal variates derived here rather than by library
// distributions (whose algorithms differ between standard libraries).
//
//   gen_data n seed b0 [b1 ... bk] omega lambda > file
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double TWO_POW_M53 = 1.0 / 9007199254740992.0;  // 2^-53

// Uniform on [0, 1): the top 53 bits of one draw.
double uniform01(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * TWO_POW_M53; }

// Standard normal variates by the Box-Muller transform, two per pair of
// uniforms; 1 - u keeps the logarithm's argument in (0, 1].
class Normal {
 public:
  double next(std::mt19937_64& g) {
    if (have_spare_) {
      have_spare_ = false;
      return spare_;
    }
    const double u1 = 1.0 - uniform01(g);
    const double u2 = uniform01(g);
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(TWO_PI * u2);
    have_spare_ = true;
    return r * std::cos(TWO_PI * u2);
  }

 private:
  double spare_ = 0.0;
  bool have_spare_ = false;
};

// Standard output in large blocks. Numbers are written as printf's "%.10g"
// writes them (std::to_chars with the general format and a precision is
// defined to give the same text), which is what makes large files quick.
class Output {
 public:
  void put(double v, char after) {
    if (buffer_.size() - used_ < kRoom) flush();
    char* const start = buffer_.data() + used_;
    char* end =
        std::to_chars(start, buffer_.data() + buffer_.size(), v, std::chars_format::general, 10)
            .ptr;
    *end++ = after;
    used_ += static_cast<std::size_t>(end - start);
  }
  bool flush() {
    const bool ok = std::fwrite(buffer_.data(), 1, used_, stdout) == used_;
    used_ = 0;
    return ok && std::fflush(stdout) == 0;
  }

 private:
  static constexpr std::size_t kRoom = 64;  // more than one number and its separator take
  std::vector<char> buffer_ = std::vector<char>(std::size_t{1} << 20);
  std::size_t used_ = 0;
};

int usage() {
  std::fprintf(stderr, "usage: gen_data n seed b0 [b1 ... bk] omega lambda\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return usage();
  char* end = nullptr;
  const long long n = std::strtoll(argv[1], &end, 10);
  if (*end != '\0' || n < 1) return usage();
  const unsigned long long seed = std::strtoull(argv[2], &end, 10);
  if (*end != '\0') return usage();
  std::vector<double> beta;
  for (int a = 3; a < argc - 2; ++a) {
    beta.push_back(std::strtod(argv[a], &end));
    if (*end != '\0') return usage();
  }
  const double omega = std::strtod(argv[argc - 2], &end);
  if (*end != '\0' || !(omega > 0.0)) return usage();
  const double lambda = std::strtod(argv[argc - 1], &end);
  if (*end != '\0') return usage();

  // e = omega·(delta·|z0| + sqrt(1 - delta²)·z1) is skew-normal with shape
  // lambda when delta = lambda / sqrt(1 + lambda²).
  const double delta = lambda / std::sqrt(1.0 + lambda * lambda);
  const double rest = std::sqrt(1.0 - delta * delta);
  const std::size_t k = beta.size() - 1;

  std::mt19937_64 g(seed);
  Normal z;
  Output out;
  std::vector<double> x(k);
  for (long long i = 0; i < n; ++i) {
    double y = beta[0];
    for (std::size_t j = 0; j < k; ++j) {
      x[j] = 10.0 * uniform01(g);
      y = y + beta[j + 1] * x[j];
    }
    const double z0 = z.next(g);
    const double z1 = z.next(g);
    y = y + omega * (delta * std::fabs(z0) + rest * z1);
    for (std::size_t j = 0; j < k; ++j) out.put(x[j], ' ');
    out.put(y, '\n');
  }
  return out.flush() ? 0 : 1;
}
