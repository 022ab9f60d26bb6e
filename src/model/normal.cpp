// The standard normal density and distribution function.

#include "normal.hpp"

#include <cmath>
#include <cstddef>

namespace normal {
namespace {

// The normal integral of algorithm AS 66. CON switches between the central
// rational approximation (|z| <= 1.28) and the tail continued fraction; beyond
// LTONE the complement of the far tail is taken as exactly 1, beyond UTZERO the
// far tail itself as exactly 0. With these constants the central formula is
// within about 1.3e-8 of Phi, the tail formula within about 1e-9 relative.
constexpr double CON = 1.28;
constexpr double LTONE = 7.0;
constexpr double UTZERO = 18.66;
// Central formula.
constexpr double P = 0.398942280444;
constexpr double Q = 0.39990348504;
constexpr double A1 = 5.75885480458;
constexpr double A2 = 2.62433121679;
constexpr double A3 = 5.92885724438;
constexpr double B1 = -29.8213557807;
constexpr double B2 = 48.6959930692;
// Tail formula.
constexpr double R = 0.398942280385;
constexpr double C1 = -3.8052E-8;
constexpr double C2 = 3.98064794E-4;
constexpr double C3 = -0.151679116635;
constexpr double C4 = 4.8385912808;
constexpr double C5 = 0.742380924027;
constexpr double C6 = 3.99019417011;
constexpr double D1 = 1.00000615302;
constexpr double D2 = 1.98615381364;
constexpr double D3 = 5.29330324926;
constexpr double D4 = -15.1508972451;
constexpr double D5 = 30.789933034;

constexpr double ZERO = 0.0;
constexpr double HALF = 0.5;
constexpr double ONE = 1.0;

// The tail area of AS 66: P(Z > x) when `upper`, else P(Z <= x). The tail
// formula needs exp(-y) with y = z*z/2, z = |x|; `exp_minus_y(y)` supplies it,
// so a caller that already holds exp(-(x*x/2)) (the same bits: the product is
// sign-symmetric) need not evaluate it again.
template <class ExpMinusY>
inline double tail_area(double x, bool upper, ExpMinusY exp_minus_y) {
  bool up = upper;
  double z = x;
  if (z < ZERO) {
    up = !up;
    z = -z;
  }
  double result;
  if (z <= LTONE || (up && z <= UTZERO)) {
    const double y = HALF * z * z;
    if (z <= CON) {
      result = HALF - z * (P - Q * y / (y + A1 + B1 / (y + A2 + B2 / (y + A3))));
    } else {
      result = R * exp_minus_y(y) /
               (z + C1 + D1 / (z + C2 + D2 / (z + C3 + D3 / (z + C4 + D4 / (z + C5 + D5 / (z + C6))))));
    }
  } else {
    result = ZERO;
  }
  if (!up) result = ONE - result;
  return result;
}

// exp(-(x*x/2)), the exponential of the density.
inline double density_exponential(double x) { return std::exp(-(x * HALF * x)); }

}  // namespace

double alnorm(double x, bool upper) {
  return tail_area(x, upper, [](double y) { return std::exp(-y); });
}

double dnorm_at(double x) { return density_exponential(x) / ROOT2PI; }

double pnorm_at(double x) { return alnorm(x, false); }

double pnorm_at(double x, double& density) {
  const double e = density_exponential(x);
  density = e / ROOT2PI;
  return tail_area(x, false, [e](double) { return e; });
}

std::vector<double> dnorm(std::span<const double> x) {
  std::vector<double> result(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) result[i] = dnorm_at(x[i]);
  return result;
}

std::vector<double> pnorm(std::span<const double> x) {
  std::vector<double> result(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) result[i] = alnorm(x[i], false);
  return result;
}

}  // namespace normal
