// Names the library uses inside (its rooms' namespaces, the normal
// functions its likelihood and summary call, the global 1-based view, a
// standard container of one of its types), defined here with other
// meanings: a program may use them freely, and the library must not see
// them (tests/install/run compares the fits of the archive and the shared
// object, which would differ if the shared object's calls reached these).
#include <cstdint>
#include <vector>

namespace console {
struct Format {
  struct Op {
    char code[3];
  };
};
}  // namespace console

namespace normal {
double cdf(double) { return 0.25; }
double log_cdf(double) { return -1.0; }
double upper(double) { return 0.25; }
double pnorm_at(double) { return 0.25; }
double pnorm_at(double, double& density) {
  density = 0.5;
  return 0.25;
}
double qnorm(double) { return 3.0; }
double log_2cdf(double) { return -1.0; }
double log_2cdf(double, double& ratio) {
  ratio = 0.5;
  return -1.0;
}
double density_over_cdf(double) { return 0.5; }
}  // namespace normal

namespace fit {
int minimize() { return 2; }
}  // namespace fit

template <class T>
struct OneBased {
  T* data;
  T& operator()(std::int64_t i) const { return data[i]; }
};

// 10 + 2 + 2 + 0.25 truncated: 14 when every name above means what this file says.
int clash() {
  std::vector<console::Format::Op> ops;
  for (int i = 0; i < 10; ++i) ops.push_back(console::Format::Op{{1, 2, 3}});
  double values[3] = {1, 2, 3};
  const OneBased<double> view{values};
  return static_cast<int>(static_cast<double>(ops.size()) + view(1) + fit::minimize() +
                          normal::cdf(0.0));
}
