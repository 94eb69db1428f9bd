// The inputs of one lattice sum as seeded jets, and the records that carry its
// derivatives out: the 18-slot gradient, the matching tangent and their
// contraction.
//
// Direction layout of the full-gradient widths N = 4 + d + d^2: 0 the
// wavenumber k; 1, 2, 3 the shift components; 4 .. 3 + d the Bloch components;
// 4 + d + b d + c the lattice entry a_bc (component c of lattice vector b).
// Width 1 carries either k or nothing (the split direction lives in the split's
// own jet); width 0 carries values only. The reciprocal rows and the volume are
// seeded with their exact derivatives,
//   dB_ij / da_bc = -B_ic B_bj / (2 pi),   dV / da_bc = V B_bc / (2 pi),
// from B = 2 pi A^-T and V = |det A|, so everything derived from the lattice
// inside a summand carries its lattice derivatives for free.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/lattice/cell.hpp"
#include "core/lattice/mode.hpp"
#include "core/numerics/jet.hpp"

namespace quorix_core::lattice {

using cplx = std::complex<double>;

// Value and partial derivatives of one lattice sum or part; slots beyond the
// lattice dimension are zero, deta is filled only for the Ewald parts.
struct SumGradient {
  cplx value{};
  cplx dk{};
  cplx deta{};
  std::array<cplx, 3> dr{};
  std::array<cplx, 3> dkpar{};
  std::array<std::array<cplx, 3>, 3> da{};
};

// A tangent of the inputs of one lattice sum; real inputs have real tangents.
struct SumTangent {
  cplx dk{};
  cplx deta{};
  Vector3 dr{};
  Vector3 dkpar{};
  Matrix3 da{};

  // The tangent of a lattice expansion: only the Bloch vector (d entries) and
  // the lattice (a rows x cols matrix, row-major, d x d) move; every entry
  // finite.
  static Result<SumTangent> with_lattice(std::span<const double> bloch, std::span<const double> lattice,
                                         std::size_t rows, std::size_t cols, std::uint64_t d);
};

struct Derivatives {
  // dk dk' + deta deta' + the real slots times their real tangents, in slot
  // order; the value slot is not used.
  static cplx pushforward(const SumGradient& gradient, const SumTangent& tangent) noexcept;
};

namespace inputs {

using numerics::jet::Jet;

// What the jets of width 1 differentiate along.
enum class Direction { Wavenumber, Split };

template <std::size_t N>
using Vec3 = std::array<Jet<N>, 3>;
template <std::size_t N>
using Rows = std::array<Vec3<N>, 3>;

// A jet times a real factor, component by component.
template <std::size_t N>
Jet<N> scaled(const Jet<N>& a, double f) noexcept {
  Jet<N> r{{a.value.real() * f, a.value.imag() * f}, {}};
  for (std::size_t i = 0; i < N; ++i) r.derivatives[i] = {a.derivatives[i].real() * f, a.derivatives[i].imag() * f};
  return r;
}

template <std::size_t N>
struct Inputs {
  Jet<N> k;
  Vec3<N> r;
  Vec3<N> bloch;
  Rows<N> lattice;
  Rows<N> reciprocal;
  Jet<N> volume;
  std::uint64_t d = 0;
  std::array<std::size_t, 3> axes{0, 1, 2};

  // Seeds as laid out above. A full width must equal 4 + d + d^2; the split
  // direction seeds nothing in any width.
  static Inputs make(const cell::BlochLattice& lattice, const Vector3& shift, cplx k, WaveKind kind,
                     Direction direction = Direction::Wavenumber);

  // Component j of the point with coordinates n over `rows`:
  // sum over i < d of n_i rows[i][j], accumulated from 0 in order.
  Vec3<N> lattice_point(const Vector3& n, const Rows<N>& rows) const noexcept {
    Vec3<N> out{};
    for (std::uint64_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < 3; ++j) out[j] += scaled(rows[i][j], n[i]);
    return out;
  }

  // -(r + R) with lattice coordinate i of R on the Cartesian axis axes[i].
  Vec3<N> image(const Vec3<N>& R) const noexcept {
    Vec3<N> p = {-r[0], -r[1], -r[2]};
    for (std::uint64_t i = 0; i < d; ++i) p[axes[i]] -= R[i];
    return p;
  }

  // sum over i < d of bloch_i v_i: the Bloch phase argument of a point.
  Jet<N> bloch_dot(const Vec3<N>& v) const noexcept {
    Jet<N> s{};
    for (std::uint64_t i = 0; i < d; ++i) s += bloch[i] * v[i];
    return s;
  }
};

// A jet in the direction layout of dimension d as a gradient (deta = 0).
template <std::size_t N>
SumGradient unpack(const Jet<N>& jet, std::uint64_t d) noexcept {
  SumGradient g;
  g.value = jet.value;
  const auto p = [&](std::size_t i) { return i < N ? jet.derivatives[i] : cplx{}; };
  g.dk = p(0);
  g.dr = {p(1), p(2), p(3)};
  for (std::uint64_t c = 0; c < d && c < 3; ++c) g.dkpar[c] = p(4 + c);
  for (std::uint64_t b = 0; b < d && b < 3; ++b)
    for (std::uint64_t c = 0; c < d; ++c) g.da[b][c] = p(4 + d + b * d + c);
  return g;
}

}  // namespace inputs
}  // namespace quorix_core::lattice
