// The skew-normal distribution function, its tails and logs, Owen's T, the
// density and the quantile residual.
//
// Every tail is reduced to the lower tail at z = -h <= 0. For lambda >= 0 it
// is the integral of a positive function,
//   F(-h; lambda) = (1/pi) int_lambda^inf exp(-h^2 (1 + c^2)/2) / (1 + c^2) dc
//                 = exp(-h^2 (1 + lambda^2)/2) J(h, lambda) / pi,
//   J(h, lambda)  = int_0^inf exp(-h^2 (lambda s + s^2/2)) / (1 + (lambda + s)^2) ds,
// (from F = Phi(z) - 2 T(z, lambda) and 2 T(h, inf) = Phi(-h)), so its
// exponential factor is known in closed form and J, of order 1/(1 + h^2 (1 +
// lambda^2)), never underflows. For lambda = -a < 0 the lower tail is
// 2 Phi(-h) - F(-h; a), a sum with the second term at most half the first;
// the upper tail there is erf(h/sqrt 2) Phi(a h) + 2 T(a h, 1/a), a sum of
// positive terms. Upper tails for z > 0 follow from 1 - F(z; lambda) =
// F(-z; -lambda).

#include "skew_normal.hpp"

#include <cmath>
#include <algorithm>
#include <array>
#include <limits>
#include <numbers>
#include <vector>

#include "normal.hpp"

namespace skew_normal {
namespace {

constexpr double PI = std::numbers::pi;
constexpr double INV_SQRT2 = 0.7071067811865476;
constexpr double LOG_TWO = std::numbers::ln2;
// 1/sqrt(2 pi) and its logarithm.
constexpr double INV_SQRT_2PI = 0.3989422804014327;
constexpr double LOG_INV_SQRT_2PI = -0.9189385332046727;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Double-exponential quadrature: the trapezoidal rule in t after the
// substitution, started with step FIRST_STEP over |t| <= range (exp-sinh:
// the substituted variable spans 1e-31 to 1e31 times its scale; tanh-sinh:
// the weights fall below 1e-21 beyond it) and halved, at least MIN_HALVINGS
// and at most MAX_HALVINGS times. The rule's error is squared by each halving
// (it falls like exp(-c/step)), so once two successive sums agree to
// SETTLED_CHANGE the last one is good to about its square, 1e-16 (the
// criterion of Boost.Math's double-exponential integrators). After the first
// sum the range shrinks to the points whose terms exceed NEGLIGIBLE_TERM
// times the sum, plus one step. Abscissas and weights are tabulated once on
// the finest grid.
constexpr double FIRST_STEP = 0.5;
constexpr double SETTLED_CHANGE = 1e-8;
constexpr int MIN_HALVINGS = 3;
constexpr int MAX_HALVINGS = 7;
constexpr int FINEST_PER_FIRST = 1 << MAX_HALVINGS;
constexpr double NEGLIGIBLE_TERM = 1e-20;
constexpr int EXP_SINH_FIRST_POINTS = 9;   // range 4.5
constexpr int TANH_SINH_FIRST_POINTS = 7;  // range 3.5
constexpr double HALF_PI = 0.5 * PI;

// Abscissas x and weights w (dx/dt) at t = k FIRST_STEP / FINEST_PER_FIRST,
// |k| <= half, stored at k + half.
struct Nodes {
  int half = 0;
  std::vector<double> x;
  std::vector<double> w;
};

// x = exp((pi/2) sinh t) on (0, inf).
Nodes exp_sinh_nodes() {
  Nodes nodes;
  nodes.half = EXP_SINH_FIRST_POINTS * FINEST_PER_FIRST;
  for (int k = -nodes.half; k <= nodes.half; ++k) {
    const double t = k * (FIRST_STEP / FINEST_PER_FIRST);
    const double x = std::exp(HALF_PI * std::sinh(t));
    nodes.x.push_back(x);
    nodes.w.push_back(x * HALF_PI * std::cosh(t));
  }
  return nodes;
}

// x = 1/(1 + exp(-2 v)), v = (pi/2) sinh t, on (0, 1).
Nodes tanh_sinh_nodes() {
  Nodes nodes;
  nodes.half = TANH_SINH_FIRST_POINTS * FINEST_PER_FIRST;
  for (int k = -nodes.half; k <= nodes.half; ++k) {
    const double t = k * (FIRST_STEP / FINEST_PER_FIRST);
    const double v = HALF_PI * std::sinh(t);
    const double c = std::cosh(v);
    nodes.x.push_back(1.0 / (1.0 + std::exp(-2.0 * v)));
    nodes.w.push_back((0.5 * HALF_PI) * std::cosh(t) / (c * c));
  }
  return nodes;
}

// The trapezoidal rule with step halving for f(x) dx over the nodes.
template <class F>
double double_exponential(const Nodes& nodes, F f) {
  const auto term = [&](int k) {
    const std::size_t at = static_cast<std::size_t>(k + nodes.half);
    return f(nodes.x[at]) * nodes.w[at];
  };
  const int first = nodes.half / FINEST_PER_FIRST;
  // First sum, remembering the outermost significant points on each side.
  std::array<double, 2 * EXP_SINH_FIRST_POINTS + 1> terms{};
  double sum = 0.0;
  for (int k = -first; k <= first; ++k) {
    terms[static_cast<std::size_t>(k + first)] = term(k * FINEST_PER_FIRST);
    sum += terms[static_cast<std::size_t>(k + first)];
  }
  int low = -first;
  int high = first;
  while (low < 0 && std::abs(terms[static_cast<std::size_t>(low + 1 + first)]) <=
                        NEGLIGIBLE_TERM * std::abs(sum))
    ++low;
  while (high > 0 && std::abs(terms[static_cast<std::size_t>(high - 1 + first)]) <=
                         NEGLIGIBLE_TERM * std::abs(sum))
    --high;
  low *= FINEST_PER_FIRST;
  high *= FINEST_PER_FIRST;
  double step = FIRST_STEP;
  double integral = step * sum;
  int stride = FINEST_PER_FIRST;
  for (int halving = 1; halving <= MAX_HALVINGS; ++halving) {
    step *= 0.5;
    stride /= 2;
    // The new points: odd multiples of the halved step within [low, high].
    for (int k = low + stride; k < high; k += 2 * stride) sum += term(k);
    const double next = step * sum;
    const double change = std::abs(next - integral);
    integral = next;
    if (halving >= MIN_HALVINGS && change <= SETTLED_CHANGE * std::abs(next)) break;
  }
  return integral;
}

// int_0^inf f(s) ds, s = scale x on the exp-sinh nodes.
template <class F>
double integral_to_infinity(F f, double scale) {
  static const Nodes nodes = exp_sinh_nodes();
  return scale * double_exponential(nodes, [&](double x) { return f(scale * x); });
}

// int_0^1 f(u) du on the tanh-sinh nodes.
template <class F>
double integral_over_unit(F f) {
  static const Nodes nodes = tanh_sinh_nodes();
  return double_exponential(nodes, f);
}

// 1/(1 + c^2) without overflow for large c.
double inverse_one_plus_square(double c) {
  if (std::abs(c) <= 1.0) return 1.0 / (1.0 + c * c);
  const double w = 1.0 / c;
  return w * w / (1.0 + w * w);
}

// T(h, a) for h >= 0, 0 <= a <= 1: the definition with x = a u.
double owens_t_small_a(double h, double a) {
  const double front = std::exp(-(0.5 * h) * h);
  if (front == 0.0 || a == 0.0) return 0.0;
  const double ha = h * a;
  const double integral = integral_over_unit(
      [&](double u) { return std::exp(-(0.5 * ha * u) * (ha * u)) / (1.0 + (a * u) * (a * u)); });
  return front * a * integral / (2.0 * PI);
}

// T(h, a) for h >= 0, a >= 0.
double owens_t_nonnegative(double h, double a) {
  if (std::isinf(a)) return 0.5 * normal::upper(h);
  if (a <= 1.0) return owens_t_small_a(h, a);
  const double ah = a * h;
  const double qh = normal::upper(h);
  const double qah = normal::upper(ah);
  return (0.5 * (qh + qah) - qh * qah) - owens_t_small_a(ah, 1.0 / a);
}

// The lower tail at z = -h for lambda >= 0, as exponent and factor:
// F = exp(-exponent) factor.
struct ExpForm {
  double exponent;
  double factor;
  double value() const { return std::exp(-exponent) * factor; }
  double log() const { return -exponent + std::log(factor); }
};

ExpForm lower_nonnegative_shape(double h, double lambda) {
  const double hl = h * lambda;
  const double exponent = 0.5 * h * h + 0.5 * hl * hl;
  // The scale of the integrand of J: its decay rate at 0 is h^2 lambda, its
  // Gaussian width 1/h, its algebraic width 1 + lambda.
  const double scale = 1.0 / (h * hl + h + 1.0 / (1.0 + lambda));
  const double j = integral_to_infinity(
      [&](double s) {
        const double hs = h * s;
        return std::exp(-(hs * hl + 0.5 * hs * hs)) * inverse_one_plus_square(lambda + s);
      },
      scale);
  return {exponent, j / PI};
}

struct Tails {
  double lower;
  double log_lower;
  double upper;
  double log_upper;
};

// Both tails at z = -h, h >= 0, finite lambda.
Tails tails_at_nonpositive(double h, double lambda) {
  Tails t{};
  if (lambda >= 0.0) {
    const ExpForm f = lower_nonnegative_shape(h, lambda);
    t.lower = f.value();
    t.log_lower = f.log();
    t.upper = 1.0 - t.lower;
    t.log_upper = std::log1p(-t.lower);
    return t;
  }
  const double a = -lambda;
  // F(-h; -a) = 2 Phi(-h) - F(-h; a) = Phi(-h) (2 - ratio), ratio in [0, 1].
  const ExpForm mirror = lower_nonnegative_shape(h, a);
  const double log_q = normal::log_cdf(-h);
  const double ratio = std::fmin(1.0, std::exp(mirror.log() - log_q));
  t.lower = normal::upper(h) * (2.0 - ratio);
  t.log_lower = log_q + std::log(2.0 - ratio);
  if (t.lower <= 0.5) {
    t.upper = 1.0 - t.lower;
    t.log_upper = std::log1p(-t.lower);
  } else {
    const double ah = a * h;
    t.upper = std::erf(h * INV_SQRT2) * normal::cdf(ah) + 2.0 * owens_t_nonnegative(ah, 1.0 / a);
    t.log_upper = std::log(t.upper);
  }
  return t;
}

// Both tails at z, finite z and lambda.
Tails tails_at(double z, double lambda) {
  if (z <= 0.0) return tails_at_nonpositive(-z, lambda);
  const Tails m = tails_at_nonpositive(z, -lambda);
  return {m.upper, m.log_upper, m.lower, m.log_lower};
}

// Beyond this size of h max(1, |lambda|) the squares in the tails' exponent
// overflow; there log F(-h) = -h^2 (1 + lambda^2)/2 (1 + O(log(h)/h^2)) for
// lambda >= 0 and -h^2/2 (1 + O(log(h)/h^2)) for lambda < 0, and so is the
// log of Phi at the residual, which is therefore -h sqrt(1 + lambda^2) or -h
// to within a relative O(log(h)/h^2), far below the rounding.
constexpr double HUGE_ARGUMENT = 1e150;

// Phi^-1 of the lower tail at z = -h, h >= 0.
double residual_at_nonpositive(double h, double lambda) {
  if (h * std::fmax(1.0, std::abs(lambda)) > HUGE_ARGUMENT) {
    return lambda >= 0.0 ? -h * std::hypot(1.0, lambda) : -h;
  }
  const Tails t = tails_at_nonpositive(h, lambda);
  if (t.lower <= 0.5) {
    if (t.lower >= std::numeric_limits<double>::min()) return normal::qnorm(t.lower);
    return normal::qnorm_log(t.log_lower);
  }
  return normal::qnorm_upper(t.upper);
}

// NaN arguments and infinite shapes have no value here.
bool invalid(double z, double lambda) { return std::isnan(z) || !std::isfinite(lambda); }

}  // namespace

double owens_t(double h, double a) {
  if (std::isnan(h) || std::isnan(a)) return NaN;
  const double value = owens_t_nonnegative(std::abs(h), std::abs(a));
  return a < 0.0 ? -value : value;
}

double density(double z, double lambda) {
  if (invalid(z, lambda)) return NaN;
  return 2.0 * INV_SQRT_2PI * std::exp(-(0.5 * z) * z) * normal::cdf(lambda * z);
}

double log_density(double z, double lambda) {
  if (invalid(z, lambda)) return NaN;
  return (LOG_TWO + LOG_INV_SQRT_2PI) - (0.5 * z) * z + normal::log_cdf(lambda * z);
}

double cdf(double z, double lambda) {
  if (invalid(z, lambda)) return NaN;
  if (std::isinf(z)) return z < 0.0 ? 0.0 : 1.0;
  return tails_at(z, lambda).lower;
}

double upper(double z, double lambda) {
  if (invalid(z, lambda)) return NaN;
  if (std::isinf(z)) return z < 0.0 ? 1.0 : 0.0;
  return tails_at(z, lambda).upper;
}

double log_cdf(double z, double lambda) {
  if (invalid(z, lambda)) return NaN;
  if (std::isinf(z)) return z < 0.0 ? -INF : 0.0;
  return tails_at(z, lambda).log_lower;
}

double log_upper(double z, double lambda) {
  if (invalid(z, lambda)) return NaN;
  if (std::isinf(z)) return z < 0.0 ? 0.0 : -INF;
  return tails_at(z, lambda).log_upper;
}

double quantile_residual(double y_minus_location, double omega, double lambda) {
  if (std::isnan(omega) || !(omega > 0.0) || invalid(y_minus_location, lambda)) return NaN;
  const double z = y_minus_location / omega;
  if (std::isinf(z)) return z;
  // Phi^-1(F(z; lambda)) = -Phi^-1(F(-z; -lambda)).
  if (z <= 0.0) return residual_at_nonpositive(-z, lambda);
  return -residual_at_nonpositive(z, -lambda);
}

}  // namespace skew_normal
