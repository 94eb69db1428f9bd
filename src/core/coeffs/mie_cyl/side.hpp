// One layer of a layered cylinder seen at one interface radius: its helicity
// wavenumbers, impedance, transverse wavenumbers and the cylindrical radial
// values at r k_rho, with the 4 x 4 side matrix of tangential fields and its
// directional derivative.
//
// Coefficient index c = h + 2 kind (h the helicity, kind 0 regular J_m,
// 1 outgoing H1_m). Helicity 0 travels with k_0 = k0 (n - kappa), helicity 1
// with k_1 = k0 (n + kappa); s_h = +1 for h = 0 and -1 for h = 1. Column c of
// the side matrix, with (f, f', f'') the radial triple at x_h = r k_rho,h:
//   row 0: -f k_rho / k                  (E_z)
//   row 1: s_h f' - kz m f / (k x)       (E_phi)
//   row 2: -s_h row 0 / Z                (H_z)
//   row 3: -s_h row 1 / Z                (H_phi)
// The core (innermost side) holds regular waves only: its outgoing columns
// are zero. Next to a layer's cutoff row 1 of one wave of each helicity
// cancels, and takes the form of cutoff_row.hpp.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>

#include "core/coeffs/material.hpp"
#include "core/coeffs/small_matrix.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"
#include "core/special/bessel/kind.hpp"

namespace quorix_core::coeffs::mie_cyl {

using cplx = std::complex<double>;
using special::bessel::RadialTriple;

// A direction of the side's inputs (dkz and dr carry zero imaginary parts).
struct SideTangent {
  std::array<cplx, 2> k{};  // dk_0, dk_1
  cplx kz = 0.0;
  cplx r = 0.0;
  cplx impedance = 0.0;
};

// Binary exponents by column c = h + 2 kind: the true radial triple is the
// stored one times 2^e[c]. The plain values (exponent 0) wherever they are
// finite and the regular ones do not underflow, else the scaled radial
// functions (scaled_radial.hpp).
using Exponents = std::array<int, 4>;

struct Side {
  std::array<RadialTriple, 2> regular{};   // by helicity
  std::array<RadialTriple, 2> outgoing{};  // by helicity; absent for the core
  bool innermost = false;
  std::array<cplx, 2> k{};   // k_0, k_1
  cplx impedance = 0.0;      // Z
  std::array<cplx, 2> kr{};  // k_rho,0, k_rho,1
  std::array<cplx, 2> x{};   // r k_rho,0, r k_rho,1

  // The side of `layer` (the core where `innermost`, the embedding medium
  // where `embedding`) at radius r for order m and axial wavenumber kz,
  // with the radial triples in scaled form (`exponents`). Where the plain
  // values fail and the scaled ones are used, the plain error is kept in
  // `fallback` (if it holds none yet), for the caller to report should the
  // scaled computation fail in the end.
  static Result<Side> build(const material::Material& layer, double k0, double kz, std::int32_t m, double r,
                            bool innermost, bool embedding, Exponents& exponents, std::optional<Error>& fallback);
  // Multiplies the triple of column c by 2^shift[c] (exact in range).
  void shift(const Exponents& shift) noexcept;

  // With `failed` set where a column loses its row 1 to the cutoff and its
  // near-cutoff form fails (the column is NaN).
  small::Mat4 matrix(std::int32_t m, double kz, bool* failed = nullptr) const noexcept;
  // floor(log2) of the smaller and of the larger of rows 0 and 1 of column
  // c, in the scale of its stored triple, and whether its row 1 cancels
  // (takes the near-cutoff form): next to a cutoff at a tiny x the rows of
  // that column are x^2 of f', and row 0 of the other is x^2 of its row 1,
  // below what the stored scale holds. They are formed from a copy of the
  // triple brought near 2^500 (normal down to |x| ~ 2^-540); very negative
  // where they underflow even so or fail.
  struct RowSizes {
    int smallest = 0, largest = 0;
    bool cancelling = false;
  };
  RowSizes row_sizes(std::int32_t m, double kz, int c) const noexcept;
  // Whether the derivatives hold: not where the rows of a core's or shell's
  // (not `medium`) column at a tiny x span more than 2^kSpread
  // (cutoff_row.hpp).
  bool derivatives_hold(std::int32_t m, double kz, bool medium) const noexcept;
  // The directional derivative of matrix(); a core or shell (not `medium`)
  // next to its cutoff drops the parts that only rescale its columns
  // (cutoff_row.hpp), which leaves the block's derivative unchanged.
  small::Mat4 derivative(std::int32_t m, const SideTangent& t, double kz, double r, bool medium) const noexcept;
  // The derivatives along each of `t` into `out` (of the same size), sharing
  // what does not depend on the tangent.
  void derivatives(std::int32_t m, std::span<const SideTangent> t, double kz, double r, bool medium,
                   std::span<small::Mat4> out) const noexcept;

  // k_0, k_1, Z, k_rho,0, k_rho,1, x_0, x_1, then the present triples in the
  // order h0 regular, h0 outgoing, h1 regular, h1 outgoing: 304 bytes, 208
  // for the core.
  void write_state(quorix_core::saved::Writer& w) const;
  static Result<Side> read_state(quorix_core::saved::Reader& r, bool innermost);
};

// The principal root of q = k^2 - kz^2 with the signed-zero cases of the
// transverse wavenumber: a -0 imaginary part on the negative axis gives the
// negative imaginary root.
cplx transverse_root(cplx q) noexcept;

// The transverse wavenumber of a passive medium (Im k >= 0, a -0 counting as
// lossless) outside the core, from the principal root `root` of
// k^2 - kz^2: negated where Im root < 0, so that H1_m(k_rho r) decays away
// from the axis in an absorbing medium. In the embedding medium a real root
// takes the limit of a small loss as well, Re k_rho of the sign of Re k (a
// negative-index medium carries its energy against its phase), else the
// block would be that of waves coming in. In a shell both roots describe
// the same field, but with Im x << 0 J_m and H1_m grow alike and the side
// matrix is nearly singular; a real x is kept. Where Re k >= 0 and
// Im k >= 0 the root is returned as it is, and so is a gain medium's
// (Im k < 0).
cplx passive_root(cplx k, cplx root, bool embedding) noexcept;

}  // namespace quorix_core::coeffs::mie_cyl
