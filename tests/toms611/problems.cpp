// The test problems: Rosenbrock, Beale, Wood, Powell's singular function, a
// convex quadratic and a function defined only for positive variables.
#include "problems.hpp"

#include <cmath>
#include <span>

namespace toms611::test_problems {
namespace {

// Acceptable final codes: X-convergence, relative function convergence,
// both, and, where the minimum value is 0, absolute function convergence.
const std::set<std::int32_t> CONVERGED = {code::X_CONVERGENCE, code::RELATIVE_FUNCTION_CONVERGENCE,
                                          code::X_AND_RELATIVE_FUNCTION_CONVERGENCE};
const std::set<std::int32_t> CONVERGED_TO_ZERO = {
    code::X_CONVERGENCE, code::RELATIVE_FUNCTION_CONVERGENCE,
    code::X_AND_RELATIVE_FUNCTION_CONVERGENCE, code::ABSOLUTE_FUNCTION_CONVERGENCE};
constexpr std::int32_t NO_BOUND = 150;  // the default iteration limit

using Vec = std::span<const double>;

// Rosenbrock's valley: 100 (x2 - x1^2)^2 + (1 - x1)^2.
void rosenbrock_f(std::int32_t, Vec x, std::int32_t&, double& f, std::span<std::int32_t>,
                  std::span<double>, double&) {
  const double a = x[1] - x[0] * x[0];
  const double b = 1.0 - x[0];
  f = 100.0 * (a * a) + b * b;
}
void rosenbrock_gh(std::int32_t, Vec x, std::int32_t&, std::span<double> g, std::span<double> h,
                   std::span<std::int32_t>, std::span<double>, double&) {
  const double a = x[1] - x[0] * x[0];
  g[0] = -400.0 * x[0] * a - 2.0 * (1.0 - x[0]);
  g[1] = 200.0 * a;
  h[0] = 1200.0 * (x[0] * x[0]) - 400.0 * x[1] + 2.0;
  h[1] = -400.0 * x[0];
  h[2] = 200.0;
}

// Beale's function: sum of t_k^2 with t_k = c_k - x + x y^k, c = (1.5, 2.25, 2.625).
void beale_f(std::int32_t, Vec x, std::int32_t&, double& f, std::span<std::int32_t>,
             std::span<double>, double&) {
  const double y = x[1];
  const double t1 = 1.5 - x[0] + x[0] * y;
  const double t2 = 2.25 - x[0] + x[0] * (y * y);
  const double t3 = 2.625 - x[0] + x[0] * ((y * y) * y);
  f = t1 * t1 + t2 * t2 + t3 * t3;
}
void beale_gh(std::int32_t, Vec x, std::int32_t&, std::span<double> g, std::span<double> h,
              std::span<std::int32_t>, std::span<double>, double&) {
  const double u = x[0];
  const double y = x[1];
  const double t[3] = {1.5 - u + u * y, 2.25 - u + u * (y * y), 2.625 - u + u * ((y * y) * y)};
  const double tx[3] = {y - 1.0, y * y - 1.0, (y * y) * y - 1.0};  // dt/dx
  const double ty[3] = {u, 2.0 * u * y, 3.0 * u * (y * y)};        // dt/dy
  const double txy[3] = {1.0, 2.0 * y, 3.0 * (y * y)};             // d2t/dxdy
  const double tyy[3] = {0.0, 2.0 * u, 6.0 * u * y};               // d2t/dy2
  g[0] = g[1] = h[0] = h[1] = h[2] = 0.0;
  for (int k = 0; k < 3; ++k) {
    g[0] = g[0] + 2.0 * t[k] * tx[k];
    g[1] = g[1] + 2.0 * t[k] * ty[k];
    h[0] = h[0] + 2.0 * (tx[k] * tx[k]);
    h[1] = h[1] + 2.0 * (tx[k] * ty[k] + t[k] * txy[k]);
    h[2] = h[2] + 2.0 * (ty[k] * ty[k] + t[k] * tyy[k]);
  }
}

// Wood's function of four variables.
void wood_f(std::int32_t, Vec x, std::int32_t&, double& f, std::span<std::int32_t>,
            std::span<double>, double&) {
  const double a = x[1] - x[0] * x[0];
  const double b = x[3] - x[2] * x[2];
  f = 100.0 * (a * a) + (1.0 - x[0]) * (1.0 - x[0]) + 90.0 * (b * b) + (1.0 - x[2]) * (1.0 - x[2]) +
      10.1 * ((x[1] - 1.0) * (x[1] - 1.0) + (x[3] - 1.0) * (x[3] - 1.0)) +
      19.8 * (x[1] - 1.0) * (x[3] - 1.0);
}
void wood_gh(std::int32_t, Vec x, std::int32_t&, std::span<double> g, std::span<double> h,
             std::span<std::int32_t>, std::span<double>, double&) {
  const double a = x[1] - x[0] * x[0];
  const double b = x[3] - x[2] * x[2];
  g[0] = -400.0 * x[0] * a - 2.0 * (1.0 - x[0]);
  g[1] = 200.0 * a + 20.2 * (x[1] - 1.0) + 19.8 * (x[3] - 1.0);
  g[2] = -360.0 * x[2] * b - 2.0 * (1.0 - x[2]);
  g[3] = 180.0 * b + 20.2 * (x[3] - 1.0) + 19.8 * (x[1] - 1.0);
  h[0] = 1200.0 * (x[0] * x[0]) - 400.0 * x[1] + 2.0;
  h[1] = -400.0 * x[0];
  h[2] = 220.2;
  h[3] = 0.0;
  h[4] = 0.0;
  h[5] = 1080.0 * (x[2] * x[2]) - 360.0 * x[3] + 2.0;
  h[6] = 0.0;
  h[7] = 19.8;
  h[8] = -360.0 * x[2];
  h[9] = 200.2;
}

// Powell's singular function: (x1 + 10 x2)^2 + 5 (x3 - x4)^2 + (x2 - 2 x3)^4
// + 10 (x1 - x4)^4; its Hessian at the minimum 0 is singular.
void powell_f(std::int32_t, Vec x, std::int32_t&, double& f, std::span<std::int32_t>,
              std::span<double>, double&) {
  const double a = x[0] + 10.0 * x[1];
  const double b = x[2] - x[3];
  const double c = x[1] - 2.0 * x[2];
  const double d = x[0] - x[3];
  const double c2 = c * c;
  const double d2 = d * d;
  f = a * a + 5.0 * (b * b) + c2 * c2 + 10.0 * (d2 * d2);
}
void powell_gh(std::int32_t, Vec x, std::int32_t&, std::span<double> g, std::span<double> h,
               std::span<std::int32_t>, std::span<double>, double&) {
  const double a = x[0] + 10.0 * x[1];
  const double b = x[2] - x[3];
  const double c = x[1] - 2.0 * x[2];
  const double d = x[0] - x[3];
  const double c2 = c * c;
  const double d2 = d * d;
  const double c3 = c2 * c;
  const double d3 = d2 * d;
  g[0] = 2.0 * a + 40.0 * d3;
  g[1] = 20.0 * a + 4.0 * c3;
  g[2] = 10.0 * b - 8.0 * c3;
  g[3] = -10.0 * b - 40.0 * d3;
  h[0] = 2.0 + 120.0 * d2;
  h[1] = 20.0;
  h[2] = 200.0 + 12.0 * c2;
  h[3] = 0.0;
  h[4] = -24.0 * c2;
  h[5] = 10.0 + 48.0 * c2;
  h[6] = -120.0 * d2;
  h[7] = 0.0;
  h[8] = -10.0;
  h[9] = 10.0 + 120.0 * d2;
}

// A convex quadratic 1/2 x'Ax - b'x with A = (4 1; 1 3), b = (1, 2); from 0
// the Newton step (length sqrt(50)/11) lies inside the first trust region.
void quadratic_f(std::int32_t, Vec x, std::int32_t&, double& f, std::span<std::int32_t>,
                 std::span<double>, double&) {
  f = 0.5 * (4.0 * (x[0] * x[0]) + 2.0 * x[0] * x[1] + 3.0 * (x[1] * x[1])) - (x[0] + 2.0 * x[1]);
}
void quadratic_gh(std::int32_t, Vec x, std::int32_t&, std::span<double> g, std::span<double> h,
                  std::span<std::int32_t>, std::span<double>, double&) {
  g[0] = 4.0 * x[0] + x[1] - 1.0;
  g[1] = x[0] + 3.0 * x[1] - 2.0;
  h[0] = 4.0;
  h[1] = 1.0;
  h[2] = 3.0;
}

// x1 - log x1 + x2 - log x2, defined only for positive variables; elsewhere
// the objective reports the point as not computable (and counts it in
// UIPARM(1), when given). From (9, 0.1) the
// Newton steps of the first coordinate head far below zero, so trial points
// land outside the region until the radius has shrunk.
void barrier_f(std::int32_t, Vec x, std::int32_t& nf, double& f, std::span<std::int32_t> uiparm,
               std::span<double>, double&) {
  if (x[0] <= 0.0 || x[1] <= 0.0) {
    if (!uiparm.empty()) ++uiparm[0];
    nf = 0;
    return;
  }
  f = x[0] - std::log(x[0]) + x[1] - std::log(x[1]);
}
void barrier_gh(std::int32_t, Vec x, std::int32_t&, std::span<double> g, std::span<double> h,
                std::span<std::int32_t>, std::span<double>, double&) {
  g[0] = 1.0 - 1.0 / x[0];
  g[1] = 1.0 - 1.0 / x[1];
  h[0] = 1.0 / (x[0] * x[0]);
  h[1] = 0.0;
  h[2] = 1.0 / (x[1] * x[1]);
}

}  // namespace

const std::vector<Problem>& problems() {
  static const std::vector<Problem> table = {
      {"Rosenbrock",
       rosenbrock_f,
       rosenbrock_gh,
       {-1.2, 1.0},
       {1.0, 1.0},
       0.0,
       REGULAR_TOL,
       CONVERGED_TO_ZERO,
       NO_BOUND,
       false},
      {"Beale",
       beale_f,
       beale_gh,
       {1.0, 1.0},
       {3.0, 0.5},
       0.0,
       REGULAR_TOL,
       CONVERGED_TO_ZERO,
       NO_BOUND,
       false},
      {"Wood",
       wood_f,
       wood_gh,
       {-3.0, -1.0, -3.0, -1.0},
       {1.0, 1.0, 1.0, 1.0},
       0.0,
       REGULAR_TOL,
       CONVERGED_TO_ZERO,
       NO_BOUND,
       false},
      {"PowellSingular",
       powell_f,
       powell_gh,
       {3.0, -1.0, 0.0, 1.0},
       {0.0, 0.0, 0.0, 0.0},
       0.0,
       SINGULAR_TOL,
       CONVERGED_TO_ZERO,
       NO_BOUND,
       false},
      // One Newton step to the minimum, one iteration to see convergence.
      {"ConvexQuadratic",
       quadratic_f,
       quadratic_gh,
       {0.0, 0.0},
       {1.0 / 11.0, 7.0 / 11.0},
       -15.0 / 22.0,
       REGULAR_TOL,
       CONVERGED,
       2,
       false},
      {"UndefinedOutsideRegion",
       barrier_f,
       barrier_gh,
       {9.0, 0.1},
       {1.0, 1.0},
       2.0,
       REGULAR_TOL,
       CONVERGED,
       NO_BOUND,
       true},
  };
  return table;
}

Outcome minimize(const Problem& p, std::int32_t liv, std::int32_t lv) {
  const auto n = static_cast<std::int32_t>(p.start.size());
  Outcome r;
  r.iv.assign(static_cast<std::size_t>(liv), 0);
  r.v.assign(static_cast<std::size_t>(lv), 0.0);
  r.x = p.start;
  std::vector<double> d(p.start.size(), 1.0);
  std::vector<std::int32_t> uiparm = {0};
  DEFLT(ALG_GENERAL, r.iv, liv, lv, r.v);
  if (r.iv[0] != code::DEFAULTS_INSTALLED) return r;
  r.iv[OUTLEV - 1] = 0;
  r.iv[PRUNIT - 1] = 0;
  double ufparm = 0.0;
  HUMSL(n, d, r.x, p.f, p.gh, r.iv, liv, lv, r.v, uiparm, {}, ufparm);
  r.undefined_points = uiparm[0];
  return r;
}

}  // namespace toms611::test_problems
