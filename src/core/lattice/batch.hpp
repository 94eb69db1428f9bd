// A batch of independent lattice sums (whole sums, Ewald parts or direct
// shells), each input array of the batch length or a single shared entry
// (broadcast by index). Values, the pushforward of per-element tangents and
// the pullback of an output cotangent to per-element input cotangents; errors
// are those of the lowest failing element on every thread count.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "core/lattice/cell.hpp"
#include "core/lattice/inputs.hpp"
#include "core/lattice/mode.hpp"
#include "core/lattice/part.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice::batch {

inline constexpr const char* kLengths = "arrays must have equal lengths or scalar inputs";
inline constexpr const char* kTangents = "tangents must be finite and match lattice output";
inline constexpr const char* kCotangent = "cotangent must be finite and match lattice output";

struct PartRecord {
  Part part = Part::Whole;
  std::uint64_t shell = 0;
};

// Input cotangents of one element, in the layout of a tangent.
using SumCotangent = SumTangent;

class SumResidual {
 public:
  static Result<SumResidual> make(std::vector<Mode> modes, std::vector<std::complex<double>> k,
                                  std::vector<cell::BlochLattice> geometries, std::vector<Vector3> shifts,
                                  std::vector<std::complex<double>> splits, std::vector<PartRecord> parts);

  std::uint64_t size() const noexcept { return len_; }
  Result<std::vector<std::complex<double>>> values() const;
  // `count` (tangents.size()) is 1 (shared) or size().
  Result<std::vector<std::complex<double>>> pushforward(const std::vector<SumTangent>& tangents) const;
  // One cotangent per element; a zero cotangent evaluates nothing.
  Result<std::vector<SumCotangent>> pullback(const std::vector<std::complex<double>>& cotangents) const;

 private:
  template <class T>
  static const T& at(const std::vector<T>& v, std::uint64_t i) noexcept {
    return v.size() == 1 ? v[0] : v[i];
  }
  Result<SumGradient> gradient(std::uint64_t i) const;

  std::vector<Mode> modes_;
  std::vector<std::complex<double>> k_;
  std::vector<cell::BlochLattice> geometries_;
  std::vector<Vector3> shifts_;
  std::vector<std::complex<double>> splits_;
  std::vector<PartRecord> parts_;
  std::uint64_t len_ = 0;
};

}  // namespace quorix_core::lattice::batch
