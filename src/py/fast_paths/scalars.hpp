// The one-element functions of the fast-path group: one value of a special
// function, cylindrical translation or rotation, or direct cylindrical lattice
// sum for Python numbers, computed on the calling thread with the kernel that
// the matching ufunc loop calls. They take fixed parameters only and never
// defer to a ufunc.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "core/result.hpp"
#include "py/object.hpp"

namespace quorix_py::ufunc::fast_paths {

extern PyMethodDef angular_scalar_def;
extern PyMethodDef cw_rotate_scalar_def;
extern PyMethodDef cw_translate_scalar_def;
extern PyMethodDef dsumcw1d_scalar_def;
extern PyMethodDef dsumcw1d_shift_scalar_def;
extern PyMethodDef dsumcw2d_scalar_def;
extern PyMethodDef hankel_scalar_def;
extern PyMethodDef incgamma_scalar_def;
extern PyMethodDef intkambe_scalar_def;
extern PyMethodDef lpmv_real_scalar_def;
extern PyMethodDef tl_vcw_scalar_def;
extern PyMethodDef wigner3j_scalar_def;

// The coefficient of cw_translate_s (singular) or cw_translate_r at (kr, phi,
// z) for converted arguments, under the floating-point guard.
quorix_core::Result<std::complex<double>> cw_translate_scalar(double kz, std::int64_t mu, std::int64_t p, double qz,
                                                              std::int64_t m, std::int64_t q, std::complex<double> kr,
                                                              double phi, double z, bool singular);

// Shell `shell` of the direct cylindrical lattice sum of order m on the
// lattice of dimension d (1 or 2) whose leading d x d block of `cell` holds
// the lattice vectors as rows, with the first d components of `bloch` and
// the shift (shift[0], shift[1], 0).
quorix_core::Result<std::complex<double>> direct_cylindrical(std::int32_t m,
                                                             const std::array<std::array<double, 2>, 2>& cell,
                                                             std::int64_t shell, std::uint64_t d,
                                                             std::complex<double> k,
                                                             const std::array<double, 2>& bloch,
                                                             const std::array<double, 2>& shift);

}  // namespace quorix_py::ufunc::fast_paths
