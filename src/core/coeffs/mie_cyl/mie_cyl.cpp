#include "core/coeffs/mie_cyl/mie_cyl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/coeffs/column_shifts.hpp"
#include "core/coeffs/isolated_layers.hpp"
#include "core/coeffs/linear_range.hpp"
#include "core/coeffs/mie_cyl/cutoff_row.hpp"
#include "core/coeffs/reflection_form.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::coeffs::mie_cyl {

namespace {

using numerics::div;
using numerics::mul;
using small::adjoint_product;
using small::product;
using small::product_adjoint;

// The 3 x 3 minor of m without row `row` and column `col`.
cplx minor(const Mat4& m, int row, int col) noexcept {
  int r[3], c[3];
  for (int i = 0, k = 0; i < 4; ++i)
    if (i != row) r[k++] = i;
  for (int j = 0, k = 0; j < 4; ++j)
    if (j != col) c[k++] = j;
  auto e = [&](int i, int j) { return m(r[i], c[j]); };
  return mul(e(0, 0), mul(e(1, 1), e(2, 2)) - mul(e(1, 2), e(2, 1))) -
         mul(e(0, 1), mul(e(1, 0), e(2, 2)) - mul(e(1, 2), e(2, 0))) +
         mul(e(0, 2), mul(e(1, 0), e(2, 1)) - mul(e(1, 1), e(2, 0)));
}

// Power-of-two exponents e_c that bring each column's largest part near 1 (0
// for a zero or non-finite column). Scaling column c by 2^-e_c is exact, and
// every term of a determinant or cofactor takes the same product of scales,
// so an inverse of the scaled matrix, unscaled row by row, rounds exactly as
// the plain formula wherever that one neither over- nor underflows; at high
// orders on thin layers (|H_m| near 1e163 and |J_m| near 1e-164, whose
// products leave the double range) it stays finite.
template <std::size_t N>
std::array<int, N> column_exponents(const small::Matrix<N, N>& m) noexcept {
  std::array<int, N> e{};
  for (std::size_t c = 0; c < N; ++c) {
    double s = 0.0;
    for (std::size_t r = 0; r < N; ++r) s = std::fmax(s, std::fmax(std::fabs(m(r, c).real()), std::fabs(m(r, c).imag())));
    if (s > 0.0 && std::isfinite(s)) e[c] = std::ilogb(s);
  }
  return e;
}

cplx scaled(cplx z, int e) noexcept { return {std::ldexp(z.real(), e), std::ldexp(z.imag(), e)}; }

template <std::size_t N>
small::Matrix<N, N> scale_columns(small::Matrix<N, N> m, const std::array<int, N>& e) noexcept {
  for (std::size_t c = 0; c < N; ++c)
    for (std::size_t r = 0; r < N; ++r) m(r, c) = scaled(m(r, c), -e[c]);
  return m;
}

// (m D)^-1 = D^-1 m^-1 with D = diag(2^-e_c): m^-1 is the inverse of the
// scaled matrix with row c scaled by 2^-e_c.
template <std::size_t N>
small::Matrix<N, N> unscale_rows(small::Matrix<N, N> inv, const std::array<int, N>& e) noexcept {
  for (std::size_t c = 0; c < N; ++c)
    for (std::size_t r = 0; r < N; ++r) inv(r, c) = scaled(inv(r, c), -e[r]);
  return inv;
}

// Adjugate over the determinant (expanded along the first column), of the
// column-scaled matrix.
Result<Mat4> inverse(const Mat4& unscaled) {
  const std::array<int, 4> e = column_exponents(unscaled);
  const Mat4 m = scale_columns(unscaled, e);
  Mat4 cof;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const cplx v = minor(m, i, j);
      cof(i, j) = (i + j) % 2 == 0 ? v : -v;
    }
  cplx det = 0.0;
  for (int i = 0; i < 4; ++i) det += mul(m(i, 0), cof(i, 0));
  if (det.real() == 0.0 && det.imag() == 0.0) return Error::singular();
  Mat4 inv;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) inv(j, i) = div(cof(i, j), det);
  return unscale_rows(inv, e);
}

// [[A11, -A01], [-A10, A00]] / det A, column-scaled.
Result<Mat2> block_inverse(const Mat2& unscaled) {
  const std::array<int, 2> e = column_exponents(unscaled);
  const Mat2 a = scale_columns(unscaled, e);
  const cplx det = mul(a(0, 0), a(1, 1)) - mul(a(0, 1), a(1, 0));
  if (det.real() == 0.0 && det.imag() == 0.0) return Error::singular();
  Mat2 inv;
  inv(0, 0) = div(a(1, 1), det);
  inv(1, 0) = div(-a(1, 0), det);
  inv(0, 1) = div(-a(0, 1), det);
  inv(1, 1) = div(a(0, 0), det);
  return unscale_rows(inv, e);
}

bool finite(cplx z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

using scaled::in_range;

// floor(log2) of the larger of a column's value and derivative, exponent included.
int column_size(const Side& s, const Exponents& e, int c) noexcept {
  const RadialTriple& t = c < 2 ? s.regular[c] : s.outgoing[c - 2];
  return e[c] + std::max(scaled::log2_size(t.value), scaled::log2_size(t.first));
}

Exponents difference(const Exponents& a, const Exponents& b) noexcept {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]};
}

// Scales 2^sigma of each layer's coefficients by column c = h + 2 kind: P
// carries the true coefficients times 2^sigma, and each side stores its
// triples divided by its layer's scales, so that X_i = M_out^-1 M_in of the
// stored sides is S_(i+1) X_i S_i^-1. A layer's triples at its inner and
// outer radius share one scale, which centres their exponents once either
// leaves the range; the core's scales act on P's columns only. One scale
// for all four waves of the medium leaves B A^-1 as it is; where its regular
// and outgoing values are too far apart for that (a thin cylinder at high
// order), they get one scale each and the block is rescaled at the end.
//
// Short of that distance the one scale leaves the medium's regular values
// near 2^-(distance/2), so that the rows of M_out^-1 that give the regular
// coefficients reach 2^(distance/2), and a shell whose stored values are
// large at the outer radius (its regular wave grown across it) overflows
// X_(b-1) to infinity, and A to NaN (radii 0.0166, 0.3285, k0 = 0.7 from
// order 99 on). The recursions then run again with split scales
// (MediumScales::split).
using SideExponents = std::span<const std::array<Exponents, 2>>;  // inner, outer side

enum class MediumScales { shared, split };

// The binary exponents of the medium's four columns at the outer radius.
std::array<int, 4> medium_sizes(const Side& medium, const Exponents& e) noexcept {
  std::array<int, 4> size{};
  for (int c = 0; c < 4; ++c) size[c] = column_size(medium, e, c);
  return size;
}

// Whether the medium's scales are one shared scale out of range, which
// MediumScales::split changes.
bool shared_medium_scale(const std::array<int, 4>& size) noexcept {
  if (std::all_of(size.begin(), size.end(), in_range)) return false;
  const auto [low, high] = std::minmax_element(size.begin(), size.end());
  return *high - *low <= 2 * 900;
}

std::vector<Exponents> layer_scales(std::span<const Boundary> bds, SideExponents e, MediumScales medium) {
  const std::size_t b = bds.size();
  std::vector<Exponents> sigma(b + 1, Exponents{});
  for (int h = 0; h < 2; ++h) {
    const int k = column_size(bds[0].inner, e[0][0], h);
    sigma[0][h] = in_range(k) ? 0 : k;
  }
  for (std::size_t k = 1; k < b; ++k) {
    for (int c = 0; c < 4; ++c) {
      const int lo = column_size(bds[k - 1].outer, e[k - 1][1], c), hi = column_size(bds[k].inner, e[k][0], c);
      sigma[k][c] = in_range(lo) && in_range(hi) ? 0 : lo / 2 + hi / 2;
    }
  }
  const std::array<int, 4> size = medium_sizes(bds[b - 1].outer, e[b - 1][1]);
  if (std::all_of(size.begin(), size.end(), in_range)) return sigma;
  if (medium == MediumScales::shared && shared_medium_scale(size)) {
    const auto [low, high] = std::minmax_element(size.begin(), size.end());
    sigma[b].fill(*low / 2 + *high / 2);
  } else {
    const int reg = std::max(size[0], size[1]), out = std::max(size[2], size[3]);
    sigma[b] = {reg, reg, out, out};
  }
  return sigma;
}

// Next to the cutoff of a core or shell at a tiny x (cutoff_row.hpp) the rows
// of the column whose row 1 cancels are x^2 of its f' (x^(|m|+1) for J_m),
// and row 0 of the other column is x^2 of its row 1. The scale of the values
// may leave them below the range (at |x| ~ 1e-125, |m| = 2, below the double
// range): the block loses the cancelling column, and the derivatives, which
// drop each column's rescaling, lose the other's small rows. Such a column's
// layer scale is lowered, only as far as keeps f and f' within 2^kCoreLimit
// as column_shifts keeps the core (f'', of order f'/x, may leave the range:
// only the plain derivatives, away from the cutoff, take it):
// - the cancelling column's rows, where below 2^-kRange, towards 1, so that
//   its coefficients meet the others'; where they stay below 2^-kRange the
//   column cannot be formed and the cutoff is refused;
// - the other's smallest rows, where below 2^-kLowestRows, up to that, so
//   that its coefficients shrink no more than that needs; where they stay
//   below, the derivatives refuse (Side::derivatives_hold).
// A shell of m = 0 has no cancelling column, and its small rows (E_z of
// H_0, x^2 log x of its E_phi) serve only the derivatives: its scales stay
// (lowered, they shrink H_0's coefficients against J_0's and move the
// block). A shell with a cancelling column is refused where a column's rows
// span more than 2^kSpread: the transfers then lose the cancelling column's
// coefficients against another's small rows. The block does not depend on
// the scales of a core's or shell's columns. `ceiling` takes, for each lifted column of the core, the largest
// shift of column_shifts that keeps its rows where the lift put them.
Status lift_cutoff_columns(std::span<const Boundary> bds, SideExponents e, std::int32_t m, double kz,
                           std::vector<Exponents>& sigma, std::array<int, 2>& ceiling) {
  using scaled::kRange;
  ceiling.fill(std::numeric_limits<int>::max());
  for (std::size_t j = 0; j < bds.size(); ++j) {
    // Layer j at r_(j-1) (none for the core) and at r_j, the smaller x first.
    const std::array<const Side*, 2> sides{j == 0 ? nullptr : &bds[j - 1].outer, &bds[j].inner};
    const std::array<const Exponents*, 2> exps{j == 0 ? nullptr : &e[j - 1][1], &e[j][0]};
    const Side& side = *sides[1];
    std::array<std::array<int, 4>, 2> spread{};  // largest - smallest rows, by radius and column
    bool shell_cancelling = false;
    for (int c = 0; c < (side.innermost ? 2 : 4); ++c) {
      const int h = c % 2;
      if (!cutoff::near(side.k[h], side.kr[h]) || !cutoff::tiny(sides[sides[0] ? 0 : 1]->x[h])) continue;
      constexpr int kNone = std::numeric_limits<int>::max();
      int smallest = kNone, largest_lo = kNone, largest_hi = -kNone, top = -kNone;
      bool cancelling = false;
      for (int k = 0; k < 2; ++k) {
        if (!sides[k]) continue;
        const int exponent = (*exps[k])[c];
        const Side::RowSizes rows = sides[k]->row_sizes(m, kz, c);
        smallest = std::min(smallest, exponent + rows.smallest);
        largest_lo = std::min(largest_lo, exponent + rows.largest);
        largest_hi = std::max(largest_hi, exponent + rows.largest);
        cancelling = cancelling || rows.cancelling;
        spread[k][c] = rows.largest - rows.smallest;
        top = std::max(top, column_size(*sides[k], *exps[k], c));
      }
      shell_cancelling = shell_cancelling || (j > 0 && cancelling);
      const int floor = cancelling ? kRange : cutoff::kLowestRows;
      int& scale = sigma[j][c];
      if (smallest - scale >= -floor || (j > 0 && m == 0)) continue;
      const int lowered = cancelling ? largest_lo / 2 + largest_hi / 2 : smallest + floor;
      scale = std::min(scale, std::max(lowered, top - scaled::kCoreLimit));
      if (largest_lo - scale < -floor) return cutoff::refused();
      if (j == 0) ceiling[c] = smallest - scale + floor;
    }
    if (shell_cancelling) {
      for (const std::array<int, 4>& s : spread)
        if (*std::max_element(s.begin(), s.end()) > cutoff::kSpread) return cutoff::refused();
    }
  }
  return {};
}

// The sides, inverses and transfers of boundaries first ... b - 1 with layer
// `first` as the core (its inner side at boundary `first` taken as holding
// regular waves only), the sides scaled by the layer scales; returns the
// medium's scales.
Result<Exponents> transfers(MieCylResidual& r, std::span<const std::array<Side, 2>> all_sides,
                            SideExponents all_exponents, std::size_t first, MediumScales medium) {
  const std::span<Boundary> kept = std::span(r.boundaries).subspan(first);
  const std::span<const std::array<Side, 2>> sides = all_sides.subspan(first);
  const SideExponents exponents = all_exponents.subspan(first);
  const std::size_t b = kept.size();
  const std::int32_t m = r.m;
  const double kz = r.kz;
  for (std::size_t i = 0; i < b; ++i) {
    kept[i].inner = sides[i][0];
    kept[i].outer = sides[i][1];
  }
  if (first > 0) {
    kept[0].inner.innermost = true;
    kept[0].inner.outgoing = {};
  }
  std::vector<Exponents> sigma = layer_scales(kept, exponents, medium);
  std::array<int, 2> ceiling{};
  QX_TRY(lift_cutoff_columns(kept, exponents, m, kz, sigma, ceiling));
  for (std::size_t i = 0; i < b; ++i) {
    Boundary& bd = kept[i];
    bd.inner.shift(difference(exponents[i][0], sigma[i]));
    bd.outer.shift(difference(exponents[i][1], sigma[i + 1]));
    // A column whose row 1 cancels at the cutoff and whose near-cutoff form
    // fails counts as at the cutoff.
    bool failed = false;
    const Mat4 outer = bd.outer.matrix(m, kz, &failed), inner = bd.inner.matrix(m, kz, &failed);
    if (failed) return cutoff::refused();
    QX_TRY_ASSIGN(bd.inverse, inverse(outer));
    bd.transfer = product(bd.inverse, inner);
  }
  // With every scale 1 the values are those of the unscaled recursion.
  const bool scaled_layers = std::any_of(sigma.begin(), sigma.end(), scaled::any_shift);
  const std::array<int, 2> core_size{column_size(kept[0].inner, Exponents{}, 0),
                                      column_size(kept[0].inner, Exponents{}, 1)};
  std::array<int, 2> shift =
      scaled_layers
          ? scaled::column_shifts(b, [&](std::size_t i) -> const Mat4& { return kept[i].transfer; }, core_size)
          : std::array<int, 2>{};
  for (int t = 0; t < 2; ++t) shift[t] = std::min(shift[t], ceiling[t]);
  if (shift[0] != 0 || shift[1] != 0) {
    Boundary& core = kept[0];
    core.inner.shift({-shift[0], -shift[1], 0, 0});
    core.transfer = product(core.inverse, core.inner.matrix(m, kz));
  }
  return sigma[b];
}

// A^-1 and T of P = [A; B], with the medium's scales.
Status solve_block(MieCylResidual& r, const Mat42& p, const Exponents& medium) {
  QX_TRY_ASSIGN(r.a_inverse, block_inverse(small::rows_of(p, 0)));
  r.block = product(small::rows_of(p, 2), r.a_inverse);
  const int ratio = medium[0] - medium[2];
  if (ratio != 0) {
    // The medium's regular and outgoing waves carry different scales, so
    // the block is 2^ratio times B A^-1. That happens only where they are
    // too far apart for one scale, and then the block rounds to zero or to
    // nothing normal: it is kept as it rounds, with zero derivatives (A^-1
    // stored as zero).
    for (cplx& z : r.block.v) {
      z = scaled::scale2(z, ratio);
      if (!(scaled::log2_size(z) < -1000)) return Error::singular();
    }
    r.a_inverse = Mat2{};
  }
  for (const cplx& z : r.block.v) {
    if (!finite(z)) return Error::singular();
  }
  return {};
}

const Mat4& transfer_of(const Boundary& bd) noexcept { return bd.transfer; }

// The recursion over boundaries first ... b - 1 with layer `first` as the
// core: fills their sides, inverses, transfers and P's, and A^-1 and T. The
// plain chain, or where it fails (with `reflect_failure`) or a chiral shell
// loses the block to rounding, the reflection form (reflection_form.hpp);
// where that fails, the plain chain's result stands.
Status recursion(MieCylResidual& r, std::span<const std::array<Side, 2>> all_sides, SideExponents all_exponents,
                 std::span<const Material> materials, std::size_t first, bool reflect_failure,
                 MediumScales scales) {
  QX_TRY_ASSIGN(const Exponents medium, transfers(r, all_sides, all_exponents, first, scales));
  const std::span<Boundary> kept = std::span(r.boundaries).subspan(first);
  return reflection::choose_chain(
      kept, transfer_of, block_inverse, [&](const Mat42& p) { return solve_block(r, p, medium); }, r.a_inverse,
      r.block, reflection::chiral_shell(materials, first), reflect_failure);
}

// The residual of the recursion that starts at layer `first`, in the layout
// of the whole cylinder: the interfaces inside it keep their wavenumbers,
// impedances and arguments and store zero radial triples, inverses,
// transfers and P's, so that the derivatives carry nothing through them and
// give their radii and layers zero cotangents; the new core's side keeps the
// layout of a side with outgoing waves, stored as zero, as its layer holds
// regular waves only.
void drop_inner_layers(MieCylResidual& r, std::size_t first) noexcept {
  for (std::size_t i = 0; i < first; ++i) {
    Boundary& bd = r.boundaries[i];
    for (Side* s : {&bd.inner, &bd.outer}) {
      s->regular = {};
      s->outgoing = {};
    }
    bd.inverse = {};
    bd.transfer = {};
    bd.before = {};
  }
  r.boundaries[first].inner.innermost = false;
}

// The renormalisation of the reflection form after boundary i, where the
// chain applied one.
std::optional<reflection::Renormalisation> renormalisation(std::span<const Boundary> bds, std::size_t i) {
  if (i + 1 >= bds.size()) return std::nullopt;
  return reflection::applied(bds[i].transfer, bds[i].before, bds[i + 1].before, block_inverse);
}

// The binary exponent of interface i's values of column c (isolated_layers.hpp).
int column_size(std::span<const std::array<Side, 2>> sides, SideExponents e, std::size_t i, int side,
                int c) noexcept {
  return column_size(sides[i][side], e[i][side], c);
}

// Whether every side's derivatives hold (Side::derivatives_hold). A block
// that rounds to zero, or is kept as it rounds (A^-1 stored as zero), has
// derivatives below the range whatever its rows.
bool derivatives_hold(const MieCylResidual& r) noexcept {
  auto zero = [](const Mat2& a) { return std::all_of(a.v.begin(), a.v.end(), numerics::is_zero); };
  if (zero(r.block) || zero(r.a_inverse)) return true;
  for (std::size_t i = 0; i < r.boundaries.size(); ++i) {
    const Boundary& b = r.boundaries[i];
    if (!b.inner.derivatives_hold(r.m, r.kz, false) ||
        !b.outer.derivatives_hold(r.m, r.kz, i + 1 == r.boundaries.size()))
      return false;
  }
  return true;
}

// The parts of a gradient (linear_range.hpp).
struct GradientParts {
  template <class G>
  auto operator()(G& g) const noexcept {
    using scaled::reals;
    auto& l = g.layers;
    return std::array{reals(&g.kz, 1), reals(&g.k0, 1), reals(l.radii.data(), l.radii.size()),
                      reals(l.epsilon.data(), l.epsilon.size()), reals(l.mu.data(), l.mu.size()),
                      reals(l.kappa.data(), l.kappa.size())};
  }
};

}  // namespace

Result<MieCylResidual> mie_cyl(double kz, std::int32_t m, double k0, std::span<const double> radii,
                               std::span<const Material> materials) {
  QX_TRY(material::validate_layers(radii, materials));
  if (!std::isfinite(kz) || !(std::isfinite(k0) && k0 > 0.0) || std::llabs(static_cast<long long>(m)) > 128)
    return Error::invalid_input("require finite kz, positive k0 and |m| <= 128");

  MieCylResidual r;
  r.m = m;
  r.kz = kz;
  r.k0 = k0;
  const std::size_t b = radii.size();
  r.boundaries.resize(b);
  std::vector<std::array<Side, 2>> sides(b);           // inner, outer side
  std::vector<std::array<Exponents, 2>> exponents(b);  // of their radial triples
  // The first plain radial error, reported if the scaled values fail too.
  std::optional<Error> fallback;
  for (std::size_t i = 0; i < b; ++i) {
    QX_TRY_ASSIGN(sides[i][0],
                  Side::build(materials[i], k0, kz, m, radii[i], i == 0, false, exponents[i][0], fallback));
    QX_TRY_ASSIGN(sides[i][1], Side::build(materials[i + 1], k0, kz, m, radii[i], false, i + 1 == b,
                                           exponents[i][1], fallback));
  }
  // Only where the whole recursion fails do isolated inner layers go
  // (isolated_layers.hpp): every block it computes stays as it is. Where
  // that fails too, the reflection form of the whole recursion is tried;
  // and where these fail with one scale for the medium's four waves, they
  // run again with split scales (layer_scales).
  if (Status full = recursion(r, sides, exponents, materials, 0, false, MediumScales::shared); !full) {
    const std::size_t first = scaled::isolating_layer(
        b, [&](std::size_t i, int side, int c) { return column_size(sides, exponents, i, side, c); });
    const bool split = shared_medium_scale(medium_sizes(sides[b - 1][1], exponents[b - 1][1]));
    auto retried = [&](MediumScales scales) {
      return scaled::retried(
          first, [&](std::size_t from) { return recursion(r, sides, exponents, materials, from, true, scales); },
          [&](std::size_t from) { drop_inner_layers(r, from); });
    };
    // A layer too close to its cutoff is refused as such, not by the plain
    // radial error its tiny argument raised (the recursion's only InvalidInput).
    if (!retried(MediumScales::shared) && !(split && retried(MediumScales::split)))
      return fallback && full.error().tag() != ErrorTag::InvalidInput ? std::move(*fallback)
                                                                      : std::move(full).error();
  }
  r.radii.assign(radii.begin(), radii.end());
  r.materials.assign(materials.begin(), materials.end());
  return r;
}

Result<Mat2> MieCylResidual::pushforward(std::span<const double> dradii, std::span<const Material> dmaterials,
                                         double dkz, double dk0) const {
  bool valid = dradii.size() == radii.size() && dmaterials.size() == materials.size();
  for (std::size_t i = 0; valid && i < dradii.size(); ++i) valid = std::isfinite(dradii[i]);
  for (std::size_t j = 0; valid && j < dmaterials.size(); ++j) {
    const Material& t = dmaterials[j];
    valid = finite(t.epsilon) && finite(t.mu) && finite(t.kappa);
  }
  if (!valid) return Error::invalid_input("layer tangents must be finite and match the recorded inputs");
  if (!std::isfinite(dkz) || !std::isfinite(dk0)) return Error::invalid_input("wavenumber tangents must be finite");
  if (!derivatives_hold(*this)) return cutoff::refused();

  std::vector<material::MaterialTangent> dlayer(materials.size());
  for (std::size_t j = 0; j < materials.size(); ++j) dlayer[j] = materials[j].pushforward(dmaterials[j]);
  // The tangent times f (linear_range.hpp).
  auto evaluate = [&](double f) {
    const double rel = dk0 * f / k0;
    auto tangent = [&](const Side& s, std::size_t j, std::size_t i) {
      const material::MaterialTangent& t = dlayer[j];
      SideTangent out;
      out.k = {k0 * ((t.index - t.kappa) * f) + s.k[0] * rel, k0 * ((t.index + t.kappa) * f) + s.k[1] * rel};
      out.kz = dkz * f;
      out.r = dradii[i] * f;
      out.impedance = t.impedance * f;
      return out;
    };
    Mat42 dp;
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
      const Boundary& b = boundaries[i];
      const bool medium = i + 1 == boundaries.size();
      const Mat4 din = b.inner.derivative(m, tangent(b.inner, i, i), kz, radii[i], false);
      const Mat4 dout = b.outer.derivative(m, tangent(b.outer, i + 1, i), kz, radii[i], medium);
      const Mat4 dx = product(b.inverse, din - product(dout, b.transfer));
      dp = product(dx, b.before) + product(b.transfer, dp);
      if (const auto n = renormalisation(boundaries, i)) dp = reflection::tangent(*n, dp);
    }
    const Mat2 x = small::rows_of(dp, 2) - product(block, small::rows_of(dp, 0));
    return product(x, a_inverse);
  };
  return scaled::linear_in_range(evaluate, scaled::BlockParts{});
}

Result<MieCylGradient> MieCylResidual::pullback(const Mat2& cotangent) const {
  for (const cplx& z : cotangent.v) {
    if (!finite(z)) return Error::invalid_input("cotangent must be finite");
  }
  if (!derivatives_hold(*this)) return cutoff::refused();
  // The cotangent times fc and each direction of the inputs times fd
  // (linear_range.hpp).
  auto evaluate = [&](double fc, double fd) {
    Mat2 scaled_cotangent = cotangent;
    for (cplx& z : scaled_cotangent.v) z *= fc;
    MieCylGradient g;
    g.layers = material::LayerGradient::zeros(radii.size());
    const Mat2 w = product_adjoint(scaled_cotangent, a_inverse);
    Mat2 abar = adjoint_product(block, w);
    for (cplx& z : abar.v) z = -z;
    Mat42 pbar = small::stacked(abar, w);

    for (std::size_t i = boundaries.size(); i-- > 0;) {
      const Boundary& b = boundaries[i];
      if (const auto n = renormalisation(boundaries, i)) pbar = reflection::cotangent(*n, pbar);
      const Mat4 xbar = product_adjoint(pbar, b.before);
      const Mat4 in_bar = adjoint_product(b.inverse, xbar);
      Mat4 out_bar = product_adjoint(in_bar, b.transfer);
      for (cplx& z : out_bar.v) z = -z;
      for (int side = 0; side < 2; ++side) {
        const Side& s = side == 0 ? b.inner : b.outer;
        const Mat4& bar = side == 0 ? in_bar : out_bar;
        const std::size_t j = i + static_cast<std::size_t>(side);
        const Material& mat = materials[j];
        const cplx n = mat.index(), z = mat.impedance();
        // The side's directions: radius, kz, k0, epsilon, mu, kappa
        std::array<SideTangent, 6> t{};
        t[0].r = 1.0;
        t[1].kz = 1.0;
        t[2].k = {n - mat.kappa, n + mat.kappa};
        const cplx de = k0 * div(mat.mu, 2.0 * n);
        t[3].k = {de, de};
        t[3].impedance = div(-z, 2.0 * mat.epsilon);
        const cplx dm = k0 * div(mat.epsilon, 2.0 * n);
        t[4].k = {dm, dm};
        t[4].impedance = div(z, 2.0 * mat.mu);
        t[5].k = {-k0, k0};
        for (SideTangent& d : t) {
          for (cplx* v : {&d.k[0], &d.k[1], &d.kz, &d.r, &d.impedance}) *v *= fd;
        }
        std::array<Mat4, 6> dm_side;
        s.derivatives(m, t, kz, radii[i], side == 1 && i + 1 == boundaries.size(), dm_side);
        auto c = [&](int k) { return small::pairing(dm_side[k], bar); };
        g.layers.radii[i] += c(0).real();
        g.kz += c(1).real();
        g.k0 += c(2).real();
        g.layers.epsilon[j] += c(3);
        g.layers.mu[j] += c(4);
        g.layers.kappa[j] += c(5);
      }
      pbar = adjoint_product(b.transfer, pbar);
    }
    return g;
  };
  return scaled::bilinear_in_range(evaluate, GradientParts{});
}

}  // namespace quorix_core::coeffs::mie_cyl
