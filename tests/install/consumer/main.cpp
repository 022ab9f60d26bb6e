// Fits y = 1 + x + skewed noise through the installed library.
#include <cstdio>
#include <vector>

#include <skewreg/skewreg.hpp>

int main() {
  std::vector<double> x, y;
  for (int i = 0; i < 60; ++i) {
    x.push_back(i % 10);
    y.push_back(1.0 + (i % 10) + ((i * 7) % 11) * ((i * 7) % 11) / 30.0);
  }
  const skewreg::Result r = skewreg::fit(x, y);
  if (r.status != skewreg::Status::ok) return 1;
  std::printf("%s %.6f\n", skewreg::convergence_text(r.outcome()).data(), r.log_likelihood);
  return 0;
}
