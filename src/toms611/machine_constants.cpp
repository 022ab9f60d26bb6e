// Machine constants of IEEE double precision, and the number of the standard
// output unit, for the minimizer's defaults and its guarded kernels.
#include "machine_constants.hpp"

#include "routines.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

namespace toms611 {

namespace {

// Output unit numbers: standard output (6), the unused unit 0, standard input (5).
constexpr std::array<std::int32_t, 3> MDCON = {6, 0, 5};

}  // namespace

// The K-th unit number of MDCON; the minimizer asks only for K = 1, the unit
// its printing goes to by default.
std::int32_t IMDCON(std::int32_t K) { return MDCON[static_cast<std::size_t>(K - 1)]; }

// The K-th machine constant of double precision. The square roots are taken at
// each call: they are the thresholds below (K = 2) and above (K = 5) which a
// square would underflow or overflow. An invalid K is reported in one
// list-directed line on UNIT (none: dropped) and gives 0; no routine of the
// minimizer asks for one.
double RMDCON(std::int32_t K, Printer* UNIT) {
  switch (K) {
    case 1:
      return std::numeric_limits<double>::min();
    case 2:
      return std::sqrt(std::numeric_limits<double>::min());
    case 3:
      return std::numeric_limits<double>::epsilon();
    case 4:
      return std::sqrt(std::numeric_limits<double>::epsilon());
    case 5:
      return std::sqrt(std::numeric_limits<double>::max());
    case 6:
      return std::numeric_limits<double>::max();
    default:
      PRINT(UNIT, LIST_DIRECTED,
            {std::string_view("** Illegal argument, k = "), K,
             std::string_view(" to FUNCTION rmdcon **")});
      return 0.0;
  }
}

}  // namespace toms611
