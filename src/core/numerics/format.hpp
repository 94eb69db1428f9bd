// Numbers in messages: shortest round-trip scientific notation with no '+'
// and no leading zeros in the exponent ("1.5e-7", "3e0", "inf", "nan").
#pragma once

#include <string>

namespace quorix_core::numerics {

std::string scientific(double x);

}  // namespace quorix_core::numerics
