// Mie coefficients of an infinite layered, optionally chiral cylinder: the
// 2 x 2 block of one axial wavenumber kz and order m in the helicity basis,
// with its tangents, cotangents and saved state.
//
// Transfer-matrix recursion over the interfaces: at radius r_i the inner
// layer's coefficients map to the outer layer's by X_i = M_out^-1 M_in (side
// matrices of side.hpp), starting from P = [e0, e1] (regular waves only in the
// core). In the medium P = [A; B] and T = B A^-1: T[p][q] maps the regular
// amplitude of helicity q to the outgoing amplitude of helicity p.
//
// With kz = 0, eps = m^2, mu = 1 and kappa = 0 in vacuum, T00 + T01 = -b_n of
// the electric field along the axis and T00 - T01 = -a_n of the field across
// it (Bohren & Huffman 8.4, cases I and II).
//
// Where a chiral shell makes the two helicities grow at different rates and
// the plain chain loses the block to rounding (by more than 2^-44 of it), or
// where the plain chain fails (in any layers), P is kept in reflection form
// [I; R] after each interface but the last (reflection_form.hpp); the stored
// P's are then those of that form, and the derivatives recover its
// renormalisations from them, so the state keeps its layout. Every block the
// plain chain holds keeps its values.
//
// Where the medium's regular and outgoing values are too far apart for one
// scale (a thin cylinder at high order), each kind takes its own and the
// block, 2^(their difference) B A^-1, rounds to below 2^-1000 (or the
// recursion fails): it is kept as it rounds, with A^-1 stored as zero (zero
// derivatives). Where they share one scale and every recursion below fails
// (the last transfer overflows), the recursions run again with split scales.
//
// Where the recursion fails and a layer's regular wave grows across it by so
// much more than its outgoing wave falls that what lies inside has no effect
// a double can hold (a tiny core in a thick absorbing shell at high order,
// isolated_layers.hpp), the block is that of the cylinder from this layer
// out, the layer taken as the core. The inner interfaces keep their records
// with zero radial triples, matrices and P's, and the new core's side its
// outgoing triples as zero, so that the derivatives give them zero and the
// state keeps its layout.
//
// Next to the cutoff of a core or shell (kz -> +-k, k_rho r small) the
// block is analytic in that layer's k_rho^2 but E_phi of one wave of each
// helicity cancels and the columns' derivatives rescale them by
// dk_rho/k_rho: those rows and derivatives take the forms of cutoff_row.hpp,
// within the same state layout (the derivatives take the neighbours' ratios
// from the stored arguments). A near-lossless layer at kz = Re k has a tiny
// k_rho (k_rho^2 = 2i Re k Im k): its columns' rows fall x^2 below their
// values, and their layer scales are lowered to hold them (mie_cyl.cpp);
// where they cannot be held, the block or its derivatives refuse with the
// cutoff's message.
//
// Everything runs on the calling thread; the residual is read-only, so its
// derivatives may run concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/coeffs/material.hpp"
#include "core/coeffs/mie_cyl/side.hpp"
#include "core/coeffs/small_matrix.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::coeffs::mie_cyl {

using material::Material;
using small::Mat2;
using small::Mat4;
using small::Mat42;

struct Boundary {
  Side inner;
  Side outer;
  Mat4 inverse;   // M_out^-1
  Mat4 transfer;  // X_i = M_out^-1 M_in
  Mat42 before;   // P before this interface
};

struct MieCylGradient {
  material::LayerGradient layers;
  double kz = 0.0;
  double k0 = 0.0;
};

struct MieCylResidual {
  std::int32_t m = 0;
  double kz = 0.0;
  double k0 = 0.0;
  std::vector<double> radii;
  std::vector<Material> materials;
  std::vector<Boundary> boundaries;
  Mat2 a_inverse;  // A^-1
  Mat2 block;      // T, column-major: 00, 10, 01, 11

  Result<Mat2> pushforward(std::span<const double> radii, std::span<const Material> materials, double kz,
                           double k0) const;
  Result<MieCylGradient> pullback(const Mat2& cotangent) const;

  // 1304 n + 112 bytes for n radii.
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<MieCylResidual> from_state(quorix_core::saved::ByteView bytes);
  void write_state(quorix_core::saved::Writer& w) const;
  static Result<MieCylResidual> read_state(quorix_core::saved::Reader& r);
};

Result<MieCylResidual> mie_cyl(double kz, std::int32_t m, double k0, std::span<const double> radii,
                               std::span<const Material> materials);

}  // namespace quorix_core::coeffs::mie_cyl
