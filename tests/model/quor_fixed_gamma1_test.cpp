// The pass at fixed gamma1 gives the deviance and the (beta, sigma) block of
// the gradient and of twice the information that the two separate
// evaluations give with the same kernels, to rounding: for the compiled
// column counts and the general one (also beyond the columns kept on the
// stack), across the skewness range, over data reaching the far tail, in
// one block or many, with either kernels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "quor.hpp"
#include "sample_design.hpp"

namespace {

using Vec = std::vector<double>;

using model_test::Data;

TEST(QuorFixedGamma1, AgreesWithTheDevianceAndTheDerivativeBlock) {
  constexpr std::size_t N = 301;
  const Vec skewness = {0.0, 1e-9, 0.3, -0.3, 0.9, -0.9, 0.995};
  for (const std::size_t covariates : {0u, 1u, 2u, 17u}) {
    const Data data(N, covariates);
    const std::size_t p = covariates + 1;
    const std::size_t nf = p + 1;
    const std::size_t np = p + 2;
    for (const auto& [block, kernels] : {std::pair{N, quor::Kernels::accurate},
                                         std::pair{std::size_t{37}, quor::Kernels::accurate},
                                         std::pair{std::size_t{37}, quor::Kernels::specified}}) {
      Vec sums(quor::blocked_sums_size(N, p, block));
      const quor::Blocked blocked{block, nullptr, sums, kernels};
      // The separate evaluations in one block with the same kernels.
      Vec ref_sums(quor::blocked_sums_size(N, p, N));
      const quor::Blocked ref{N, nullptr, ref_sums, kernels};
      for (const double g : skewness) {
        SCOPED_TRACE(testing::Message()
                     << "covariates " << covariates << ", block " << block << ", gamma1 " << g
                     << ", accurate " << (kernels == quor::Kernels::accurate));
        Vec cp(np);
        for (std::size_t j = 0; j < p; ++j) cp[j] = 0.9 + 0.4 / static_cast<double>(j + 1);
        cp[p] = 0.7;
        cp[p + 1] = g;
        Vec gradient(nf), hessian(nf * (nf + 1) / 2);
        const double dev =
            quor::quor_dev_gh_fixed_gamma1(cp, data.x, data.y, gradient, hessian, blocked);

        const double dev_ref = quor::quor_dev(cp, data.x, data.y, ref);
        Vec g_ref(np), info(np * np);
        quor::quor_dev_gh(cp, data.x, data.y, g_ref, info, ref);
        // Differences of rounding only, the residuals being formed from the
        // centred parameters here and from the direct ones in the deviance:
        // within 1e-10 of the largest entry of each (up to 1e-11 is seen at
        // gamma1 = 0.995, where the shape is large and the far-tail terms
        // of the outliers dominate).
        EXPECT_NEAR(dev, dev_ref, 1e-10 * std::fabs(dev_ref));
        double g_scale = 1.0;
        for (std::size_t j = 0; j < nf; ++j) g_scale = std::max(g_scale, std::fabs(g_ref[j]));
        for (std::size_t j = 0; j < nf; ++j)
          EXPECT_NEAR(gradient[j], g_ref[j], 1e-10 * g_scale) << j;
        double h_scale = 1.0;
        for (std::size_t i = 0; i < nf; ++i) {
          for (std::size_t j = 0; j < nf; ++j)
            h_scale = std::max(h_scale, std::fabs(2.0 * info[j * np + i]));
        }
        for (std::size_t i = 0, k = 0; i < nf; ++i) {
          for (std::size_t j = 0; j <= i; ++j, ++k) {
            EXPECT_NEAR(hessian[k], 2.0 * info[j * np + i], 1e-10 * h_scale) << i << "," << j;
          }
        }
      }
    }
  }
}

TEST(QuorFixedGamma1, RefusesAnInfeasibleSkewnessAndShortStorage) {
  const Data data(40, 1);
  Vec gradient(3), hessian(6);
  Vec sums(quor::blocked_sums_size(40, 2, 16));
  const quor::Blocked blocked{16, nullptr, sums};
  EXPECT_THROW(quor::quor_dev_gh_fixed_gamma1(Vec{1.0, 0.5, 0.7, 0.9953}, data.x, data.y, gradient,
                                              hessian, blocked),
               quor::Stop);
  Vec short_hessian(5);
  EXPECT_THROW(quor::quor_dev_gh_fixed_gamma1(Vec{1.0, 0.5, 0.7, 0.5}, data.x, data.y, gradient,
                                              short_hessian, blocked),
               quor::Stop);
  Vec short_sums(2);
  const quor::Blocked starved{16, nullptr, short_sums};
  EXPECT_THROW(quor::quor_dev_gh_fixed_gamma1(Vec{1.0, 0.5, 0.7, 0.5}, data.x, data.y, gradient,
                                              hessian, starved),
               quor::Stop);
}

}  // namespace
