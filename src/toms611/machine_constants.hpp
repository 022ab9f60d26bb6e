// Machine constants of IEEE double precision and the standard output unit.
#pragma once

#include <cstdint>

namespace toms611 {

// K = 1: the standard output unit (6). K = 2, 3: unused here.
std::int32_t IMDCON(std::int32_t K);
// K = 1: smallest normalized; 2: its square root; 3: machine epsilon;
// 4: its square root; 5: square root of 6; 6: largest finite number.
double RMDCON(std::int32_t K);

}  // namespace toms611
