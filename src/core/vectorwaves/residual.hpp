// One vector-wave function over broadcast argument arrays, kept with its
// inputs for the derivatives: each label and argument slot holds 1 (shared)
// or n entries. Elements are evaluated, pushed forward and pulled back one by
// one through the kernel and its derivative routines, serially below 1024
// elements or with one thread, else on the worker pool; results are in
// element order and an error is the one of the lowest failing element.
//
// A plane wave (kind 5) whose label and wave vector are shared by n >= 2
// elements takes a faster path: its polarization (and, for the derivatives,
// its wave-vector derivatives) is computed once, and only the positions move.
// No saved state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/vectorwaves/kernel.hpp"

namespace quorix_core::vectorwaves {

inline constexpr const char* kWaveLengths = "wave arrays must have equal lengths or scalar inputs";
inline constexpr const char* kResidualTangents = "wave tangents must be finite and broadcast to output";
inline constexpr const char* kResidualCotangent = "wave cotangent must be finite and match output";
inline constexpr const char* kPlanePushforward = "non-finite plane-wave pushforward";
inline constexpr const char* kPlanePullback = "non-finite plane-wave pullback";

using Slots = std::array<std::vector<cplx>, 6>;
using SlotViews = std::array<std::span<const cplx>, 6>;

class VectorWaveResidual {
 public:
  static Result<VectorWaveResidual> make(std::uint8_t kind, bool singular, std::vector<Label> labels,
                                         Slots arguments, bool helicity);

  std::size_t size() const noexcept { return n_; }
  std::uint8_t kind() const noexcept { return kind_; }
  std::pair<Label, Arguments> element(std::size_t i) const;

  Result<std::vector<Vector3>> values() const;
  // One tangent sequence per slot, each of length 1 (broadcast) or n.
  Result<std::vector<Vector3>> pushforward(const SlotViews& tangents) const;
  // n output cotangents; slot j's cotangent has the length of slot j (a
  // shared slot gets the sum over the elements, in element order).
  Result<Slots> pullback(std::span<const Vector3> cotangent) const;

 private:
  bool shared_direction() const noexcept;

  std::vector<Label> labels_;
  Slots arguments_;
  std::size_t n_ = 0;
  std::uint8_t kind_ = 0;
  bool singular_ = false;
  bool helicity_ = false;
};

}  // namespace quorix_core::vectorwaves
