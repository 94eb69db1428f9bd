// Plane waves after cyclic permutations of the Cartesian axes.
//
// One turn maps every vector (a, b, c) to (c, a, b), two turns to (b, c, a);
// turns are taken modulo 3. The plane wave of wave vector k and polarization q
// becomes a plane wave of the turned wave vector k' whose polarization vector
// is a combination of the two basis vectors at k'. In the parity basis the
// 2 x 2 matrix of that combination is symmetric: g on the diagonal, h off it.
// In the helicity basis a helicity is kept, with amplitude g + (2q - 1) h.
//
// (g, h) for a well-scaled k away from both polar axes by the closed form
//   one turn:  g = -ky kz / H,  h = -i k kx / H
//   two turns: g = -kx kz / H,  h =  i k ky / H,   H = k_rho k'_rho,
// otherwise from the polar frames of k and k' (the coefficients of the turned
// M vector in M' and N' on an axis, where M'.M' = -1 and N'.N' = 1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/numerics/jet.hpp"
#include "core/numerics/memory.hpp"
#include "core/pw/polarization.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::pw::permute {

using numerics::cplx;
using polarization::Vector3;
using Matrix = numerics::memory::Matrix;
using J3 = numerics::jet::Jet<3>;

inline constexpr const char* kNonFinitePermutation = "non-finite plane permutation";
inline constexpr const char* kPermutationOverflow = "plane permutation overflow";
inline constexpr const char* kPermutationInputs = "require matching nonempty vectors and polarizations";
inline constexpr const char* kPermutationTangent = "invalid plane-permutation tangent";
inline constexpr const char* kPermutationCotangent = "invalid plane-permutation cotangent";

// Plane waves from which the permutation runs on the worker pool.
inline constexpr std::uint64_t kParallelWaves = 1024;

template <class T>
struct Pair {
  T g, h;
};

// turns in {0, 1, 2}. The jet form carries d/dkx, d/dky, d/dkz of the given
// (unturned) wave vector and refuses k or k' on its polar axis unless the
// closed form applies.
Result<Pair<cplx>> permutation_pair(const Vector3& k, std::uint64_t turns);
Result<Pair<J3>> permutation_pair_jet(const Vector3& k, std::uint64_t turns);

// The amplitude of output polarization p for input polarization q.
Result<cplx> permute_xyz(const Vector3& k, std::uint8_t p, std::uint8_t q, std::uint64_t turns, bool helicity);

// The recorded state of `permutation`: n >= 1 finite wave vectors, n
// polarizations 0 or 1, turns reduced modulo 3.
struct PermutationResidual {
  std::vector<Vector3> vectors;
  std::vector<std::uint8_t> polarizations;
  std::uint64_t turns = 0;
  bool helicity = false;

  // Wave-vector tangents (n triples) to the 2 x n tangent of the values.
  Result<Matrix> pushforward(std::span<const Vector3> tangents) const;
  // A 2 x n cotangent to n wave-vector cotangents.
  Result<std::vector<Vector3>> pullback(const Matrix& cotangent) const;

  // n (u64), turns (u64), helicity (u8), n wave vectors (6 f64 each), n
  // polarization bytes: 17 + 49 n bytes.
  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<saved::Bytes> save_state() const;
  static Result<PermutationResidual> from_state(saved::ByteView bytes);

  friend bool operator==(const PermutationResidual&, const PermutationResidual&) = default;
};

struct Permutation {
  Matrix values;  // 2 x n, column j the amplitudes of output polarizations 0 and 1
  PermutationResidual residual;
};

Result<Permutation> permutation(std::vector<Vector3> vectors, std::vector<std::uint8_t> polarizations,
                                std::uint64_t turns, bool helicity);
// The counts of permutation's input test, alone: n >= 1 vectors and n
// polarizations.
Status check_counts(std::uint64_t vectors, std::uint64_t polarizations);

}  // namespace quorix_core::pw::permute
