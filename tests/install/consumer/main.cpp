// Fits y = 1 + x + skewed noise through the installed library, beside a file
// that reuses the library's internal names for its own ends.
#include <cstdio>
#include <vector>

#include <skewreg/skewreg.hpp>

#if !defined(SKEWREG_VERSION_MAJOR) || SKEWREG_VERSION_NUMBER < 10000
#error "skewreg/skewreg.hpp does not give the library's version"
#endif

int clash();

int main() {
  std::vector<double> x, y;
  for (int i = 0; i < 60; ++i) {
    x.push_back(i % 10);
    y.push_back(1.0 + (i % 10) + ((i * 7) % 11) * ((i * 7) % 11) / 30.0);
  }
  const skewreg::Result r = skewreg::fit(x, y);
  if (r.status != skewreg::Status::ok) return 1;
  if (clash() != 14) {
    std::printf("the program's own names were changed by the library\n");
    return 1;
  }
  std::printf("skewreg %s: %s (log-likelihood %.17g)\n", SKEWREG_VERSION_STRING,
              skewreg::convergence_text(r.outcome()).data(), r.log_likelihood);
  return 0;
}
