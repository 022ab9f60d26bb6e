// Machine constants of IEEE double precision and the standard output unit.
#pragma once

#include <cstdint>

#include "toms611.hpp"

namespace toms611 {

// K = 1: the standard output unit (6). K = 2, 3: unused here.
std::int32_t IMDCON(std::int32_t K);
// K = 1: smallest normalized; 2: its square root; 3: machine epsilon;
// 4: its square root; 5: square root of 6; 6: largest finite number. Any
// other K is reported on UNIT (none: not at all) and gives 0.
double RMDCON(std::int32_t K, Printer* UNIT = nullptr);

}  // namespace toms611
