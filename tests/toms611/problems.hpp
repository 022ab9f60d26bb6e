// Test problems of unconstrained minimization with analytic gradient and
// Hessian, and what a minimization of each must reach: the table shared by
// the minimization tests and the concurrency test.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "toms611.hpp"

namespace toms611::test_problems {

// Tolerances on the solution: a regular minimum is found to near machine
// precision of the function value, which leaves the point good to about the
// square root of that; at a singular minimum the function is quartic in the
// distance, so f < 1e-20 puts the point only within about 1e-5.
inline constexpr double REGULAR_TOL = 1.0e-7;
inline constexpr double SINGULAR_TOL = 1.0e-4;
inline constexpr double VALUE_TOL = 1.0e-12;

struct Problem {
  std::string name;
  EvalF f;
  EvalGH gh;
  std::vector<double> start;
  std::vector<double> solution;
  double minimum;
  double tolerance;              // on each coordinate of the solution
  std::set<std::int32_t> codes;  // the acceptable final codes
  std::int32_t max_iterations;   // at most this many iterations
  bool meets_undefined_points;   // trial points where f is not defined occur
};

// The problems; an objective that can meet points where it is not defined
// counts them in UIPARM(1) when UIPARM is not empty.
const std::vector<Problem>& problems();

// One whole minimization and the state it leaves.
struct Outcome {
  std::vector<std::int32_t> iv;
  std::vector<double> v;
  std::vector<double> x;
  std::int32_t undefined_points = 0;
};

// Minimizes the problem from its start point with unit scales, the defaults
// of ALG = 2 and the printing off, in arrays of LIV and LV entries; when the
// defaults cannot be installed, IV(1) holds DEFLT's code.
Outcome minimize(const Problem& p, std::int32_t liv, std::int32_t lv);

}  // namespace toms611::test_problems
