// Interval-averaged chirality forms of plane modes. Mode i with normal
// wavevector component q varies along the normal as exp(+-i q z); over
// [z0, z1] it gives three forms: its own wave (mean of exp(-2 Im q z)), the
// mirrored wave (mean of exp(2 Im q z)) and their interference (mean of
// exp(2i Re q z)). `chirality_density` weights them with coefficients from
// the full wavenumber; `oriented_chirality` with signed sums over helicity
// polarization vectors for a normal along axis 0, 1 or 2.
//
// Forms of n modes: a 3 x n column-major list, form j of mode i at 3 i + j.
// Tangents treat Re and Im of every complex input as independent real
// directions; a complex input x + i y receives the cotangent dL/dx + i dL/dy.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/numerics/complex.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::smatrix::chirality {

using numerics::cplx;
using Interval = std::array<double, 2>;
using RealPair = std::array<double, 2>;

inline constexpr const char* kDensityInputs =
    "chirality requires matching finite wavenumbers, nonzero full k and finite interval";
inline constexpr const char* kOrientedInputs =
    "chirality requires matching finite geometry, polarization 0/1 and axis 0/1/2";
inline constexpr const char* kTangents = "chirality tangents must be finite and match inputs";
inline constexpr const char* kCotangent = "invalid chirality cotangent";
inline constexpr const char* kOverflow = "chirality density overflow";
inline constexpr const char* kDerivativeOverflow = "chirality derivative overflow";
inline constexpr const char* kZeroWavevector = "wavevector must be nonzero";

// Parallel evaluation only from this many modes on.
inline constexpr std::uint64_t kParallelModes = 1024;

struct Forms {
  std::vector<cplx> values;  // column-major, 3 x cols
  std::uint64_t rows = 3;
  std::uint64_t cols = 0;
};

// Mean of exp(a z) over z in [z0, z1] (any order; z0 = z1 gives exp(a z0)).
cplx mean_exp(const Interval& interval, cplx a) noexcept;

struct ChiralityDensityResidual {
  std::vector<cplx> ks;
  std::vector<cplx> normal;
  Interval interval{};

  Result<Forms> pushforward(const std::vector<cplx>& dk, const std::vector<cplx>& dq, const Interval& dz) const;
  struct Cotangents {
    std::vector<cplx> ks, normal;
    Interval interval{};
  };
  Result<Cotangents> pullback(const Forms& cotangent) const;

  Result<saved::Bytes> save_state() const;
  static Result<ChiralityDensityResidual> from_state(saved::ByteView bytes);
};

Result<std::pair<Forms, ChiralityDensityResidual>> chirality_density(std::vector<cplx> ks, std::vector<cplx> normal,
                                                                     const Interval& interval);

struct OrientedChiralityResidual {
  std::vector<RealPair> transverse;
  std::vector<cplx> normal;
  std::vector<std::uint8_t> polarizations;
  std::uint64_t axis = 2;
  Interval interval{};

  Result<Forms> pushforward(const std::vector<RealPair>& dt, const std::vector<cplx>& dq,
                            const Interval& dz) const;
  struct Cotangents {
    std::vector<RealPair> transverse;
    std::vector<cplx> normal;
    Interval interval{};
  };
  Result<Cotangents> pullback(const Forms& cotangent) const;

  Result<saved::Bytes> save_state() const;
  static Result<OrientedChiralityResidual> from_state(saved::ByteView bytes);
};

Result<std::pair<Forms, OrientedChiralityResidual>> oriented_chirality(std::vector<RealPair> transverse,
                                                                       std::vector<cplx> normal,
                                                                       std::vector<std::uint8_t> polarizations,
                                                                       std::uint64_t axis, const Interval& interval);
// The counts and the axis of oriented_chirality's input test, alone: a
// mismatch there is its error whatever the values.
Status check_oriented_counts(std::uint64_t transverse, std::uint64_t normal, std::uint64_t polarizations,
                             std::uint64_t axis);

}  // namespace quorix_core::smatrix::chirality
