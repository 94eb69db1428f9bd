/*
 * Builds and checks a lattice-expansion tangent, contracts a gradient with a tangent into one
 * directional derivative, and seeds the jet inputs of one lattice sum. Inputs::make first writes
 * every value, then, unless the direction is Split, sets unit derivatives in the slots of the
 * direction layout. The reciprocal rows and the volume get their analytic lattice derivatives
 * instead.
 */
#include "core/lattice/inputs.hpp"

#include <cmath>

namespace quorix_core::lattice {

namespace {

inline constexpr const char* kLatticeTangent = "lattice tangent must be finite and match the lattice dimension";

cplx times_real(cplx a, double t) noexcept { return {a.real() * t, a.imag() * t}; }

}  // namespace

Result<SumTangent> SumTangent::with_lattice(std::span<const double> bloch, std::span<const double> lattice,
                                            std::size_t rows, std::size_t cols, std::uint64_t d) {
  // The tangent has fixed 3-slot arrays, hence d at most 3; for d = 2, bloch needs 2 entries, rows
  // = cols = 2 and lattice 4 entries. d = 0 with empty spans passes and gives an all-zero tangent.
  if (bloch.size() != d || rows != d || cols != d || lattice.size() != rows * cols || d > 3) {
    return Error::invalid_input(kLatticeTangent);
  }
  for (double x : bloch)
    if (!std::isfinite(x)) return Error::invalid_input(kLatticeTangent);
  for (double x : lattice)
    if (!std::isfinite(x)) return Error::invalid_input(kLatticeTangent);
  SumTangent t;
  for (std::size_t c = 0; c < d; ++c) t.dkpar[c] = bloch[c];
  for (std::size_t b = 0; b < d; ++b)
    for (std::size_t c = 0; c < d; ++c) t.da[b][c] = lattice[b * cols + c];
  return t;
}

cplx Derivatives::pushforward(const SumGradient& g, const SumTangent& t) noexcept {
  cplx s = numerics::mul(g.dk, t.dk) + numerics::mul(g.deta, t.deta);
  // A real tangent scales both the real and imaginary parts of its complex gradient slot.
  for (std::size_t j = 0; j < 3; ++j) s += times_real(g.dr[j], t.dr[j]);
  for (std::size_t j = 0; j < 3; ++j) s += times_real(g.dkpar[j], t.dkpar[j]);
  for (std::size_t b = 0; b < 3; ++b)
    for (std::size_t c = 0; c < 3; ++c) s += times_real(g.da[b][c], t.da[b][c]);
  return s;
}

namespace inputs {

template <std::size_t N>
Inputs<N> Inputs<N>::make(const cell::BlochLattice& lattice, const Vector3& shift, cplx k, WaveKind kind,
                          Direction direction) {
  // Every jet starts at zero; the real inputs set only their real parts (a
  // complex built from a double and 0.0 goes through a stack slot that the
  // next load cannot forward from).
  Inputs in;
  in.d = lattice.dim;
  // For a one-dimensional spherical sum, image() places lattice coordinate 0 on Cartesian axis 2.
  in.axes = kind == WaveKind::Spherical && lattice.dim == 1 ? std::array<std::size_t, 3>{2, 0, 1}
                                                            : std::array<std::size_t, 3>{0, 1, 2};
  in.k = Jet<N>::constant(k);
  for (std::size_t j = 0; j < 3; ++j) {
    in.r[j].value.real(shift[j]);
    if (j < lattice.dim) in.bloch[j].value.real(lattice.bloch[j]);
    for (std::size_t c = 0; c < 3; ++c) {
      in.lattice[j][c].value.real(lattice.lattice[j][c]);
      in.reciprocal[j][c].value.real(lattice.reciprocal[j][c]);
    }
  }
  in.volume.value.real(lattice.volume);
  // Split seeds no derivatives in any width.
  if (direction == Direction::Split) return in;

  if constexpr (N >= 1) in.k.derivatives[0] = 1.0;
  if constexpr (N > 1) {
    const std::uint64_t d = lattice.dim;
    // For example, d = 2 requires N = 4 + 2 + 4 = 10.
    if (N != 4 + d + d * d) internal_error("jet width does not match the lattice dimension");
    for (std::size_t j = 0; j < 3; ++j) in.r[j].derivatives[1 + j] = 1.0;
    for (std::uint64_t c = 0; c < d; ++c) in.bloch[c].derivatives[4 + c] = 1.0;
    const Matrix3& B = lattice.reciprocal;
    for (std::uint64_t b = 0; b < d; ++b) {
      for (std::uint64_t c = 0; c < d; ++c) {
        // For d = 2, b = 1 and c = 0, dir = 4 + 2 + 2 + 0 = 8.
        const std::size_t dir = 4 + d + b * d + c;
        in.lattice[b][c].derivatives[dir] = 1.0;
        for (std::uint64_t i = 0; i < d; ++i)
          for (std::uint64_t j = 0; j < d; ++j) in.reciprocal[i][j].derivatives[dir] = -B[i][c] * B[b][j] / kTwoPi;
        in.volume.derivatives[dir] = lattice.volume * B[b][c] / kTwoPi;
      }
    }
  }
  return in;
}

// Width 0 carries values only and width 1 carries k or nothing; widths 6, 10 and 16 are the full
// layouts for d = 1, 2 and 3.
template struct Inputs<0>;
template struct Inputs<1>;
template struct Inputs<6>;
template struct Inputs<10>;
template struct Inputs<16>;

}  // namespace inputs
}  // namespace quorix_core::lattice
