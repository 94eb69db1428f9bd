// Forward and reverse derivatives of one vector-wave element with respect to
// its six complex argument slots. Both evaluate the kernel's formulas on jets
// (complex-analytic derivatives; real arguments arrive as complex numbers):
//   pushforward: one direction, the tangents; returns sum_j df_c/da_j t_j;
//   pullback: D directions seeded on the slots the kind uses (2 for the
//   harmonics, 3 spherical, 5 cylindrical, 6 plane) in one pass; returns
//   sum_c conj(df_c/da_j) g_c per slot, zero for the unused slots.
// Where the kernel has a value but no derivative (a cylindrical N or A wave
// with k_rho = 0, a plane wave on the polarization axis) both fail for every
// nonzero tangent or cotangent; a zero one only validates the element.
#pragma once

#include <array>
#include <cstdint>

#include "core/numerics/jet.hpp"
#include "core/result.hpp"
#include "core/vectorwaves/kernel.hpp"

namespace quorix_core::vectorwaves {

inline constexpr const char* kWaveTangents = "vector-wave tangents must be finite";
inline constexpr const char* kWaveCotangent = "vector-wave cotangent must be finite";

Result<Vector3> vector_wave_pushforward(std::uint8_t kind, bool singular, const Label& label,
                                        const Arguments& arguments, bool helicity, const Arguments& tangents);

Result<Arguments> vector_wave_pullback(std::uint8_t kind, bool singular, const Label& label,
                                       const Arguments& arguments, bool helicity, const Vector3& cotangent);

// The cylindrical wave (kind 4) on jets of five directions, validated as the
// kernel validates its values.
using Jet5 = numerics::jet::Jet<5>;
Result<std::array<Jet5, 3>> evaluate(bool singular, const Label& label, const std::array<Jet5, 6>& arguments,
                                     bool helicity);

}  // namespace quorix_core::vectorwaves
