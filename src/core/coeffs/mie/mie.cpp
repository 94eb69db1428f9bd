#include "core/coeffs/mie/mie.hpp"

#include <cmath>
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/coeffs/column_shifts.hpp"
#include "core/coeffs/isolated_layers.hpp"
#include "core/coeffs/linear_range.hpp"
#include "core/coeffs/reflection_form.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::coeffs::mie {

namespace {

using numerics::div;
using numerics::mul;
using small::adjoint_product;
using small::product;
using small::product_adjoint;

constexpr double kMaxFinite = std::numeric_limits<double>::max();

bool same(cplx a, cplx b) noexcept { return a.real() == b.real() && a.imag() == b.imag(); }
bool bounded(cplx z) noexcept { return std::fabs(z.real()) <= kMaxFinite && std::fabs(z.imag()) <= kMaxFinite; }
cplx scaled(cplx z, double s) noexcept { return {z.real() / s, z.imag() / s}; }

// Riccati values at the helicity pair (z0, z1) of one layer; an achiral layer
// (z1 == z0) evaluates them once.
Status riccati_pair(std::uint32_t l, cplx z0, cplx z1, ScaledRiccati& r0, ScaledRiccati& r1,
                    std::optional<Error>& fallback) {
  QX_TRY_ASSIGN(r0, ScaledRiccati::at(l, z0, fallback));
  if (same(z0, z1)) {
    r1 = r0;
  } else {
    QX_TRY_ASSIGN(r1, ScaledRiccati::at(l, z1, fallback));
  }
  return {};
}

using scaled::in_range;
using scaled::kRange;

// The shift s of a layer's wave scale for two stored exponents e1 + s and
// e2 - s: none while both are in range, else the one that makes them equal.
int balance(int e1, int e2) noexcept { return in_range(e1) && in_range(e2) ? 0 : (e2 - e1) / 2; }

// Scales 2^sigma of the coefficients of layer k (regular 0, 1, outgoing 0, 1):
// the layer's true coefficients times 2^sigma are what P carries. Interface
// i maps the inner layer's scaled coefficients to the outer layer's by
// S_(i+1) M_i S_i^-1, which is interface_matrix of the values stored here:
// the inner helicity-t set with j / S_i[t] and h / S_i[t + 2], the outer
// helicity-s set with h S_(i+1)[s] and j S_(i+1)[s + 2] (the Wronskian rows
// of the outer layer pair regular coefficients with h, outgoing ones with j).
// All scales are powers of two, so the products round exactly as unscaled
// ones wherever those stay in range; the medium's scale is one number for
// all four waves, which leaves B A^-1 unchanged, and the core's scales act
// on P's columns only.
using LayerScales = std::array<int, 4>;

using RiccatiSets = std::span<const std::array<ScaledRiccati, 4>>;

std::vector<LayerScales> layer_scales(RiccatiSets sets) {
  const std::size_t b = sets.size();
  std::vector<LayerScales> sigma(b + 1, LayerScales{});
  for (int t = 0; t < 2; ++t) {
    const ScaledRiccati& core = sets[0][t];
    sigma[0][t] = in_range(core.j_size()) ? 0 : core.j_size();
    sigma[0][t + 2] = in_range(core.h_size()) ? 0 : core.h_size();
  }
  for (std::size_t k = 1; k < b; ++k) {
    for (int t = 0; t < 2; ++t) {
      const ScaledRiccati& a = sets[k - 1][2 + t];  // at the layer's inner radius
      const ScaledRiccati& c = sets[k][t];          // at its outer radius
      sigma[k][t] = balance(a.h_size(), c.j_size());
      sigma[k][t + 2] = balance(a.j_size(), c.h_size());
    }
  }
  bool medium_in_range = true;
  int h_top = std::numeric_limits<int>::min(), j_top = std::numeric_limits<int>::min();
  for (int s = 0; s < 2; ++s) {
    const ScaledRiccati& m = sets[b - 1][2 + s];
    medium_in_range = medium_in_range && in_range(m.j_size()) && in_range(m.h_size());
    h_top = std::max(h_top, m.h_size());
    j_top = std::max(j_top, m.j_size());
  }
  // Out of range the medium's h and j are centred, with h kept in range: at
  // a small argument and high degree h is far above j, and B (hence the
  // block) is then as small as it is.
  if (!medium_in_range) sigma[b].fill(std::min(-(h_top / 2 + j_top / 2), kRange - h_top));
  return sigma;
}

// The boundary's stored values for the layer scales.
void store_scaled(Boundary& bd, const std::array<ScaledRiccati, 4>& set, const LayerScales& inner,
                  const LayerScales& outer) noexcept {
  for (int t = 0; t < 2; ++t) {
    bd.riccati[t] = set[t].shifted(-inner[t], -inner[t + 2]);
    bd.riccati[2 + t] = set[2 + t].shifted(outer[t + 2], outer[t]);
  }
}

// A^-1 by the adjugate, with A scaled by its largest part s and the
// determinant by its largest part q, so that the products neither overflow
// nor underflow: A^-1_00 = (A'_11 / q) / (det' / q) / s, etc.
Result<Mat2> scaled_inverse(const Mat2& a) {
  double s = 0.0;
  for (const cplx& z : a.v) s = std::fmax(std::fmax(s, std::fabs(z.real())), std::fabs(z.imag()));
  if (std::isinf(s) || s == 0.0) return Error::singular();
  Mat2 as;
  for (std::size_t i = 0; i < 4; ++i) as.v[i] = scaled(a.v[i], s);
  const cplx det = mul(as(0, 0), as(1, 1)) - mul(as(0, 1), as(1, 0));
  if (det.real() == 0.0 && det.imag() == 0.0) return Error::singular();
  const double q = std::fmax(std::fabs(det.real()), std::fabs(det.imag()));
  const cplx dq = scaled(det, q);
  auto entry = [&](cplx numerator) { return scaled(div(scaled(numerator, q), dq), s); };
  Mat2 inv;
  inv(0, 0) = entry(as(1, 1));
  inv(1, 0) = entry(-as(1, 0));
  inv(0, 1) = entry(-as(0, 1));
  inv(1, 1) = entry(as(0, 0));
  return inv;
}

// The tangent of (A, B) = P mapped to dM = (dB - M dA) A^-1.
Mat2 block_tangent(const MieResidual& r, const Mat42& dp) noexcept {
  const Mat2 x = small::rows_of(dp, 2) - product(r.block, small::rows_of(dp, 0));
  return product(x, r.inverse);
}

// The stored values and matrices of boundaries first ... b - 1 (`kept`,
// with their Riccati sets), layer `first` taken as the core.
void interface_matrices(std::span<Boundary> kept, RiccatiSets sets) {
  const std::size_t b = kept.size();
  std::vector<LayerScales> sigma = layer_scales(sets);
  for (std::size_t i = 0; i < b; ++i) {
    Boundary& bd = kept[i];
    store_scaled(bd, sets[i], sigma[i], sigma[i + 1]);
    bd.matrix = interface_matrix(bd.riccati, bd.arguments, bd.impedances, i == 0);
  }
  // With every scale 1 the values are those of the unscaled recursion.
  const bool scaled_layers = std::any_of(sigma.begin(), sigma.end(), scaled::any_shift);
  const std::array<int, 2> core_size{sets[0][0].j_size() - sigma[0][0], sets[0][1].j_size() - sigma[0][1]};
  const std::array<int, 2> shift =
      scaled_layers ? scaled::column_shifts(b, [&](std::size_t i) -> const Mat4& { return kept[i].matrix; }, core_size)
                    : std::array<int, 2>{};
  if (shift[0] != 0 || shift[1] != 0) {
    Boundary& core = kept[0];
    sigma[0][0] += shift[0];
    sigma[0][1] += shift[1];
    store_scaled(core, sets[0], sigma[0], sigma[1]);
    core.matrix = interface_matrix(core.riccati, core.arguments, core.impedances, true);
  }
}

// A^-1 and M of P = [A; B].
Status solve_block(MieResidual& r, const Mat42& p) {
  QX_TRY_ASSIGN(r.inverse, scaled_inverse(small::rows_of(p, 0)));
  r.block = product(small::rows_of(p, 2), r.inverse);
  for (const cplx& z : r.block.v) {
    if (!bounded(z)) return Error::singular();
  }
  return {};
}

const Mat4& matrix_of(const Boundary& bd) noexcept { return bd.matrix; }

// The recursion over boundaries first ... b - 1 with layer `first` as the
// core: fills their stored values, matrices and P's, and A^-1 and M. The
// plain chain, or where it fails (with `reflect_failure`) or a chiral shell
// loses the block to rounding, the reflection form (reflection_form.hpp);
// where that fails, the plain chain's result stands.
Status recursion(MieResidual& r, RiccatiSets all_sets, std::span<const Material> materials, std::size_t first,
                 bool reflect_failure) {
  const std::span<Boundary> kept = std::span(r.boundaries).subspan(first);
  interface_matrices(kept, all_sets.subspan(first));
  return reflection::choose_chain(
      kept, matrix_of, scaled_inverse, [&](const Mat42& p) { return solve_block(r, p); }, r.inverse, r.block,
      reflection::chiral_shell(materials, first), reflect_failure);
}

// The renormalisation of the reflection form after boundary i, where the
// chain applied one.
std::optional<reflection::Renormalisation> renormalisation(std::span<const Boundary> bds, std::size_t i) {
  if (i + 1 >= bds.size()) return std::nullopt;
  return reflection::applied(bds[i].matrix, bds[i].before, bds[i + 1].before, scaled_inverse);
}

// The binary exponent of interface i's values of column c (isolated_layers.hpp).
int column_size(RiccatiSets sets, std::size_t i, int side, int c) noexcept {
  const ScaledRiccati& s = sets[i][2 * side + c % 2];
  return c < 2 ? s.j_size() : s.h_size();
}

// The residual of the recursion that starts at layer `first`, in the layout
// of the whole sphere: the interfaces inside it keep their arguments and
// impedances and store zero radial values, matrices and P's, so that the
// derivatives (which treat boundary 0 alone as the core) carry nothing
// through them and give their sizes and layers zero cotangents; the new
// core's own outgoing values are stored as zero, as its layer holds regular
// waves only, so that its columns 2 and 3 vanish there as well.
void drop_inner_layers(MieResidual& r, std::size_t first) noexcept {
  for (std::size_t i = 0; i < first; ++i) {
    Boundary& bd = r.boundaries[i];
    bd.riccati = {};
    bd.matrix = {};
    bd.before = {};
  }
  for (int t = 0; t < 2; ++t) {
    Riccati& core = r.boundaries[first].riccati[t];
    core.h = core.hd = core.h_z = core.hd_z = 0.0;
  }
}

// The parts of a gradient (linear_range.hpp).
struct GradientParts {
  template <class G>
  auto operator()(G& g) const noexcept {
    using scaled::reals;
    return std::array{reals(g.sizes.data(), g.sizes.size()), reals(g.epsilon.data(), g.epsilon.size()),
                      reals(g.mu.data(), g.mu.size()), reals(g.kappa.data(), g.kappa.size())};
  }
};

}  // namespace

MieGradient MieGradient::zeros(std::size_t interfaces) {
  return {std::vector<double>(interfaces, 0.0), std::vector<cplx>(interfaces + 1),
          std::vector<cplx>(interfaces + 1), std::vector<cplx>(interfaces + 1)};
}

Status check_counts(std::uint32_t l, std::uint64_t sizes, std::uint64_t materials) {
  if (l < 1 || l > 128) return Error::invalid_input("require 1 <= l <= 128");
  return material::validate_counts(sizes, materials);
}

Result<MieResidual> mie(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials) {
  QX_TRY(check_counts(l, sizes.size(), materials.size()));
  QX_TRY(material::validate_layers(sizes, materials));

  MieResidual r;
  const std::size_t b = sizes.size();
  r.boundaries.resize(b);
  std::vector<std::array<ScaledRiccati, 4>> sets(b);
  // The first plain radial error, reported if the scaled values fail too.
  std::optional<Error> fallback;
  for (std::size_t i = 0; i < b; ++i) {
    const double x = sizes[i];
    const Material& in = materials[i];
    const Material& out = materials[i + 1];
    Boundary& bd = r.boundaries[i];
    const cplx n_in = in.index(), n_out = out.index();
    bd.impedances = {in.impedance(), out.impedance()};
    bd.arguments = {(n_in - in.kappa) * x, (n_in + in.kappa) * x, (n_out - out.kappa) * x, (n_out + out.kappa) * x};
    QX_TRY(riccati_pair(l, bd.arguments[0], bd.arguments[1], sets[i][0], sets[i][1], fallback));
    QX_TRY(riccati_pair(l, bd.arguments[2], bd.arguments[3], sets[i][2], sets[i][3], fallback));
  }
  // Only where the whole recursion fails do isolated inner layers go: every
  // block it computes stays as it is. Where that fails too, the reflection
  // form of the whole recursion is tried.
  if (Status full = recursion(r, sets, materials, 0, false); !full) {
    const std::size_t first = scaled::isolating_layer(
        b, [&](std::size_t i, int side, int c) { return column_size(sets, i, side, c); });
    const bool held = scaled::retried(
        first, [&](std::size_t from) { return recursion(r, sets, materials, from, true); },
        [&](std::size_t from) { drop_inner_layers(r, from); });
    if (!held) return fallback ? std::move(*fallback) : std::move(full).error();
  }
  r.sizes.assign(sizes.begin(), sizes.end());
  r.materials.assign(materials.begin(), materials.end());
  return r;
}

Result<Mat2> MieResidual::pushforward(std::span<const double> dsizes, std::span<const Material> dmaterials) const {
  bool valid = dsizes.size() == sizes.size() && dmaterials.size() == materials.size();
  for (std::size_t i = 0; valid && i < dsizes.size(); ++i) valid = std::isfinite(dsizes[i]);
  for (std::size_t j = 0; valid && j < dmaterials.size(); ++j) {
    const Material& t = dmaterials[j];
    valid = numerics::is_finite(t.epsilon) && numerics::is_finite(t.mu) && numerics::is_finite(t.kappa);
  }
  if (!valid) return Error::invalid_input("layer tangents must be finite and match the recorded inputs");

  std::vector<material::MaterialTangent> dlayer(materials.size());
  for (std::size_t j = 0; j < materials.size(); ++j) dlayer[j] = materials[j].pushforward(dmaterials[j]);

  // The tangent times f (linear_range.hpp).
  auto evaluate = [&](double f) {
    Mat42 dp;
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
      const Boundary& b = boundaries[i];
      const double x = sizes[i];
      const double rel = dsizes[i] * f / x;
      const material::MaterialTangent& ti = dlayer[i];
      const material::MaterialTangent& to = dlayer[i + 1];
      const Arguments dz = {b.arguments[0] * rel + ((ti.index - ti.kappa) * f) * x,
                            b.arguments[1] * rel + ((ti.index + ti.kappa) * f) * x,
                            b.arguments[2] * rel + ((to.index - to.kappa) * f) * x,
                            b.arguments[3] * rel + ((to.index + to.kappa) * f) * x};
      const Impedances dimp = {ti.impedance * f, to.impedance * f};
      const auto [m, dm] = interface(b.riccati, b.arguments, b.impedances, dz, dimp, i == 0);
      dp = product(dm, b.before) + product(m, dp);
      if (const auto n = renormalisation(boundaries, i)) dp = reflection::tangent(*n, dp);
    }
    return block_tangent(*this, dp);
  };
  return scaled::linear_in_range(evaluate, scaled::BlockParts{});
}

Result<MieGradient> MieResidual::pullback(const Mat2& cotangent) const {
  for (const cplx& z : cotangent.v) {
    if (!numerics::is_finite(z)) return Error::invalid_input("cotangents must be finite");
  }
  // The cotangent times fc and each direction of the inputs times fd
  // (linear_range.hpp).
  auto evaluate = [&](double fc, double fd) {
    Mat2 scaled_cotangent = cotangent;
    for (cplx& z : scaled_cotangent.v) z *= fc;
    MieGradient g = MieGradient::zeros(sizes.size());
    // M = B A^-1: B-bar = M-bar A^-H, A-bar = -M^H B-bar.
    const Mat2 xbar = product_adjoint(scaled_cotangent, inverse);
    Mat2 abar = adjoint_product(block, xbar);
    for (cplx& z : abar.v) z = -z;
    Mat42 pbar = small::stacked(abar, xbar);

    constexpr Arguments kNone{};
    for (std::size_t i = boundaries.size(); i-- > 0;) {
      const Boundary& b = boundaries[i];
      const double x = sizes[i];
      if (const auto n = renormalisation(boundaries, i)) pbar = reflection::cotangent(*n, pbar);
      const Mat4 mbar = product_adjoint(pbar, b.before);
      auto pair_with = [&](Arguments dz, Impedances dimp) {
        for (cplx& z : dz) z *= fd;
        for (cplx& z : dimp) z *= fd;
        return small::pairing(interface(b.riccati, b.arguments, b.impedances, dz, dimp, i == 0).second, mbar);
      };

      const Arguments dsize = {b.arguments[0] / x, b.arguments[1] / x, b.arguments[2] / x, b.arguments[3] / x};
      g.sizes[i] = pair_with(dsize, {}).real();

      for (int side = 0; side < 2; ++side) {
        const std::size_t j = i + static_cast<std::size_t>(side);
        const Material& mat = materials[j];
        const cplx n = mat.index(), z = mat.impedance();
        // The layer's two arguments and its impedance slot in the interface.
        auto tangent = [&](cplx d0, cplx d1, cplx dz) {
          Arguments da = kNone;
          Impedances di{};
          da[2 * side] = d0;
          da[2 * side + 1] = d1;
          di[side] = dz;
          return pair_with(da, di);
        };
        const cplx de = div(x * mat.mu, 2.0 * n);
        const cplx dm = div(x * mat.epsilon, 2.0 * n);
        g.epsilon[j] += tangent(de, de, div(-z, 2.0 * mat.epsilon));
        g.mu[j] += tangent(dm, dm, div(z, 2.0 * mat.mu));
        g.kappa[j] += tangent(-x, x, 0.0);
      }
      pbar = adjoint_product(b.matrix, pbar);
    }
    return g;
  };
  return scaled::bilinear_in_range(evaluate, GradientParts{});
}

}  // namespace quorix_core::coeffs::mie
