// Mie coefficients of a radially layered, optionally chiral sphere: the 2 x 2
// block of one degree l in the helicity basis, by a transfer-matrix recursion
// over the interfaces, with its tangents, cotangents and saved state.
//
// The block M maps the regular (incident) amplitudes a_q of the embedding
// medium to the outgoing (scattered) amplitudes b_p = sum_q M[p][q] a_q;
// helicity 0 travels with k0 (n - kappa), helicity 1 with k0 (n + kappa).
// With eps = m^2, mu = 1, kappa = 0 in vacuum, M00 + M01 = -a_l and
// M00 - M01 = -b_l of Bohren & Huffman (4.53).
//
// Recursion: P = [I; 0] in the core (regular waves only), P <- M_i P at each
// interface i (interface.hpp); in the medium P = [A; B] and M = B A^-1, with
// A scaled by its largest part before the adjugate inverse so that neither
// tiny nor huge radial values overflow the determinant.
//
// Where radial values leave the double range (a small core at high degree
// in a thick shell, |Im z| beyond ~700) each layer's coefficients carry a
// power-of-two scale, and the stored Riccati values are the scaled ones
// (mie.cpp); the derivatives use the stored values as they are, so the
// state keeps its layout. In range every scale is 1.
//
// Where a chiral shell makes the two helicities grow at different rates and
// the plain chain loses the block to rounding (by more than 2^-44 of it), or
// where the plain chain fails (in any layers), P is kept in reflection form
// [I; R] after each interface but the last (reflection_form.hpp); the stored
// P's are then those of that form, and the derivatives recover its
// renormalisations from them, so the state keeps its layout. Every block the
// plain chain holds keeps its values.
//
// Where even the scaled recursion fails and a layer's regular wave grows
// across it by so much more than its outgoing wave falls that what lies
// inside has no effect a double can hold (a tiny core in a thick absorbing
// shell at high degree), the block is that of the sphere from this layer
// out, the layer taken as the core (mie.cpp). The inner interfaces keep
// their records with zero values, so that the derivatives give them zero
// and the state keeps its layout.
//
// Everything runs on the calling thread and keeps no shared state: the cluster
// solvers call mie, pushforward, pullback and the state operations from
// worker threads, one sphere per task.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/coeffs/material.hpp"
#include "core/coeffs/mie/interface.hpp"
#include "core/coeffs/small_matrix.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::coeffs::mie {

using material::Material;
using small::Mat2;
using small::Mat4;
using small::Mat42;

struct Boundary {
  RiccatiSet riccati;     // inner 0, inner 1, outer 0, outer 1
  Mat4 matrix;            // M_i
  Mat42 before;           // P before this interface
  Arguments arguments;    // z_in,0, z_in,1, z_out,0, z_out,1
  Impedances impedances;  // Z_in, Z_out
};

// Cotangents of one residual: b size parameters, b + 1 layers (the shape of
// material::LayerGradient with sizes in place of radii).
struct MieGradient {
  std::vector<double> sizes;
  std::vector<cplx> epsilon;
  std::vector<cplx> mu;
  std::vector<cplx> kappa;

  static MieGradient zeros(std::size_t interfaces);
};

struct MieResidual {
  std::vector<double> sizes;
  std::vector<Material> materials;
  std::vector<Boundary> boundaries;  // innermost first
  Mat2 inverse;                      // A^-1
  Mat2 block;                        // M, column-major: 00, 10, 01, 11

  // dM for b size tangents and b + 1 material tangents (deps, dmu, dkappa).
  Result<Mat2> pushforward(std::span<const double> sizes, std::span<const Material> materials) const;
  // Cotangents of the sizes and materials for a cotangent of M.
  Result<MieGradient> pullback(const Mat2& cotangent) const;

  // 184 + 1048 b bytes.
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<MieResidual> from_state(quorix_core::saved::ByteView bytes);
  // Appends the layout to w (which the caller has sized).
  void write_state(quorix_core::saved::Writer& w) const;
  // One residual at the reader's position; leaves the reader after it.
  static Result<MieResidual> read_state(quorix_core::saved::Reader& r);
};

// The Mie block of degree l (1 ... 128) for size parameters x_i = k0 r_i and
// the layer list (material.hpp).
Result<MieResidual> mie(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials);
// The checks of `mie` that need only the degree and the list lengths, in its
// order (the degree, then the counts).
Status check_counts(std::uint32_t l, std::uint64_t sizes, std::uint64_t materials);

}  // namespace quorix_core::coeffs::mie
