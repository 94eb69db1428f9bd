// The argument checks shared by every radial evaluation of a plan.
#pragma once

#include <complex>
#include <cstdint>

#include "core/result.hpp"

namespace quorix_core::sw::plan {

// "invalid lmax" (lmax < 0), "require finite argument and 0 <= l <= 256",
// then "outgoing spherical waves are singular at zero" (singular, z = 0).
Status check_radial_argument(std::int32_t lmax, bool singular, std::complex<double> z);

}  // namespace quorix_core::sw::plan
