// Writes the diagnostic page of generated data to a file, for the checks
// that parse and render it: plot_sample OUTPUT RECORDS SCENARIO, where the
// scenario is "sample" (skew errors, gamma1 0.75), "boundary" (half-normal
// errors: the profile rises to its upper end) or "odd" (the sample with
// names XML cannot hold as they are and a few non-finite values).
//
// The "fit" is made here by a small profile computation on the generated
// residuals (the coefficients held at their true values, sigma maximized for
// each gamma1 on a grid), enough to give the page realistic inputs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "normal.hpp"
#include "plot.hpp"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// Residuals the profile is computed from (its values are scaled to n).
constexpr std::size_t PROFILE_RECORDS = 4000;
constexpr int PROFILE_POINTS = 41;
constexpr double PROFILE_END = 0.99;
constexpr int REFINE_POINTS = 20;
constexpr double REFINE_HALF_WIDTH = 0.05;
// Half the chi-squared(1) 0.95 quantile 3.841458820694124.
constexpr double HALF_CHI2_95 = 1.920729410347062;
constexpr int GOLDEN_STEPS = 60;
constexpr int OWEN_STEPS = 64;  // Simpson intervals for Owen's T

struct Direct {
  double omega, lambda, xi;
};

// Centred (sigma, gamma1) of mean-zero errors to the direct scale, shape and
// location (Azzalini, The Skew-Normal and Related Families, 2014, sect. 3.1.4).
Direct direct(double sigma, double gamma1) {
  const double b = std::sqrt(2.0 / PI);
  if (std::abs(gamma1) >= plot::HALF_NORMAL_GAMMA1) {
    const double mu = std::copysign(b, gamma1);
    const double omega = sigma / std::sqrt(1.0 - b * b);
    return {omega, std::copysign(INF, gamma1), -omega * mu};
  }
  const double c = std::cbrt(2.0 * gamma1 / (4.0 - PI));
  const double mu = c / std::sqrt(1.0 + c * c);
  const double delta = mu / b;
  const double omega = sigma / std::sqrt(1.0 - mu * mu);
  return {omega, delta / std::sqrt(1.0 - delta * delta), -omega * mu};
}

double log_density(double e, const Direct& d) {
  const double z = (e - d.xi) / d.omega;
  double log_cdf = 0.0;
  if (std::isinf(d.lambda)) log_cdf = (z >= 0.0) == (d.lambda > 0.0) ? 0.0 : -INF;
  else log_cdf = normal::log_cdf(d.lambda * z);
  return std::log(2.0 / d.omega) - 0.5 * z * z - 0.5 * std::log(2.0 * PI) + log_cdf;
}

// Owen's T(h, a) = (1/2π) ∫_0^atan(a) exp(−h²/(2cos²θ)) dθ by Simpson's rule
// (smooth integrand; far more accurate than a picture needs).
double owen_t(double h, double a) {
  const double top = std::atan(a);
  double sum = 0.0;
  for (int k = 0; k <= OWEN_STEPS; ++k) {
    const double t = top * k / OWEN_STEPS;
    const double c = std::cos(t);
    const double f = c == 0.0 ? 0.0 : std::exp(-h * h / (2.0 * c * c));
    sum += f * (k == 0 || k == OWEN_STEPS ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0));
  }
  return sum * top / (3.0 * OWEN_STEPS) / (2.0 * PI);
}

double sn_cdf(double e, const Direct& d) {
  const double z = (e - d.xi) / d.omega;
  return normal::cdf(z) - 2.0 * owen_t(z, d.lambda);
}

double log_likelihood(const std::vector<double>& e, double sigma, double gamma1) {
  const Direct d = direct(sigma, gamma1);
  double sum = 0.0;
  for (const double v : e) sum += log_density(v, d);
  return sum;
}

// max over sigma of the log-likelihood at gamma1 (golden section in log sigma).
std::pair<double, double> best_sigma(const std::vector<double>& e, double sd, double gamma1) {
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  double a = std::log(0.2 * sd), b = std::log(5.0 * sd);
  for (int i = 0; i < GOLDEN_STEPS; ++i) {
    const double c = b - g * (b - a), d = a + g * (b - a);
    const double lc = log_likelihood(e, std::exp(c), gamma1);
    const double ld = log_likelihood(e, std::exp(d), gamma1);
    // Both impossible (residuals beyond a half-normal's end): a larger
    // sigma moves the end outwards.
    if (lc >= ld && !(lc == -INF && ld == -INF)) b = d;
    else a = c;
  }
  // At a half-normal limit the maximum sits on the edge of the feasible
  // sigmas; the bracket's upper end is then the feasible one.
  const double s = std::exp(0.5 * (a + b));
  const double l = log_likelihood(e, s, gamma1);
  if (l == -INF) return {std::exp(b), log_likelihood(e, std::exp(b), gamma1)};
  return {s, l};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: plot_sample OUTPUT RECORDS sample|boundary|odd\n";
    return 2;
  }
  const std::string output = argv[1];
  const auto n = static_cast<std::size_t>(std::stoull(argv[2]));
  const std::string scenario = argv[3];
  const bool boundary = scenario == "boundary";
  const bool odd = scenario == "odd";
  if (!boundary && !odd && scenario != "sample") {
    std::cerr << "unknown scenario " << scenario << '\n';
    return 2;
  }

  std::mt19937_64 random(20261222);
  std::normal_distribution<double> gauss;
  std::uniform_real_distribution<double> uniform(0.0, 10.0);
  const Direct truth = direct(2.0, boundary ? plot::HALF_NORMAL_GAMMA1 : 0.75);
  const double delta =
      std::isinf(truth.lambda) ? 1.0 : truth.lambda / std::sqrt(1.0 + truth.lambda * truth.lambda);
  std::vector<double> fitted(n), residuals(n), quantile(n);
  for (std::size_t i = 0; i < n; ++i) {
    fitted[i] = 2.0 + 2.0 * uniform(random);
    const double u0 = std::abs(gauss(random)), u1 = gauss(random);
    residuals[i] = truth.xi + truth.omega * (delta * u0 + std::sqrt(1.0 - delta * delta) * u1);
  }
  double ss = 0.0;
  for (const double e : residuals) ss += e * e;
  const double sd = std::sqrt(ss / static_cast<double>(n));

  const std::vector<double> head(
      residuals.begin(),
      residuals.begin() + static_cast<std::ptrdiff_t>(std::min(n, PROFILE_RECORDS)));
  const double scale = static_cast<double>(n) / static_cast<double>(head.size());
  plot::Profile profile;
  double best = -INF, best_gamma1 = 0.0, best_s = sd;
  // The profile at g, kept, and the best point so far.
  const auto profile_at = [&](double g) {
    const auto [s, l] = best_sigma(head, sd, g);
    profile.gamma1.push_back(g);
    profile.log_likelihood.push_back(l * scale);
    if (l * scale > best) {
      best = l * scale;
      best_gamma1 = g;
      best_s = s;
    }
  };
  for (int k = 0; k < PROFILE_POINTS; ++k)
    profile_at(-PROFILE_END + 2.0 * PROFILE_END * k / (PROFILE_POINTS - 1));
  // A finer grid near the maximum (the profile narrows as n grows).
  const double coarse_best = best_gamma1;
  for (int k = 1; k < REFINE_POINTS; ++k) {
    const double g = coarse_best + REFINE_HALF_WIDTH * (2.0 * k / REFINE_POINTS - 1.0);
    if (std::abs(g) >= PROFILE_END || std::abs(g - coarse_best) < 1e-12) continue;
    profile_at(g);
  }
  {
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < profile.gamma1.size(); ++i)
      points.emplace_back(profile.gamma1[i], profile.log_likelihood[i]);
    std::sort(points.begin(), points.end());
    for (std::size_t i = 0; i < points.size(); ++i) {
      profile.gamma1[i] = points[i].first;
      profile.log_likelihood[i] = points[i].second;
    }
  }
  for (const double g : {-plot::HALF_NORMAL_GAMMA1, plot::HALF_NORMAL_GAMMA1}) {
    const auto [s, l] = best_sigma(head, sd, g);
    (g < 0.0 ? profile.lower_limit : profile.upper_limit) = std::isfinite(l) ? l * scale : NaN;
    if (std::isfinite(l) && l * scale > best) {
      best = l * scale;
      best_gamma1 = g;
      best_s = s;
    }
  }
  profile.level_line = best - HALF_CHI2_95;
  profile.level = 0.95;
  const bool at_end = std::abs(best_gamma1) >= PROFILE_END;
  profile.boundary = at_end;
  if (at_end) {
    profile.note =
        "boundary: supremum at the half-normal limit (gamma1 -> +0.9953), where the "
        "likelihood is highest: no interior estimate of the skewness";
  }

  const Direct fit = direct(best_s, best_gamma1);
  for (std::size_t i = 0; i < n; ++i) quantile[i] = normal::qnorm(sn_cdf(residuals[i], fit));

  plot::FitPicture picture;
  picture.response_name = "Y";
  picture.data_source = scenario + ".dat";
  if (odd) {
    picture.response_name = std::string("a<b & \"c\" 'd' \xC3\xA9\x01\x7F\xFF\xC0\xAF");
    picture.data_source = std::string("dir/\xE2\x82\xAC data\x0B.csv");
    const std::size_t bad = std::min<std::size_t>(n, 3);
    for (std::size_t i = 0; i < bad; ++i) {
      residuals[i] = i == 0 ? NaN : INF;
      quantile[n - 1 - i] = -INF;
    }
  }
  picture.fitted = fitted;
  picture.residuals = residuals;
  picture.quantile_residuals = quantile;
  picture.sigma = best_s;
  picture.gamma1 = best_gamma1;
  picture.omega = fit.omega;
  picture.lambda = fit.lambda;
  picture.xi = fit.xi;
  picture.ls_sigma = sd;
  picture.fitted_gamma1 = best_gamma1;
  picture.fitted_log_likelihood = best;
  picture.profile = profile;

  std::string svg;
  if (const skewreg::Problem p = plot::diagnostic_svg(picture, svg)) {
    std::cerr << p.message << '\n';
    return 1;
  }
  std::ofstream file(output, std::ios::binary);
  file << svg;
  file.close();
  if (!file) {
    std::cerr << "cannot write " << output << '\n';
    return 1;
  }
  return 0;
}
