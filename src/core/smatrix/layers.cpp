#include "core/smatrix/layers.hpp"

#include <cmath>
#include <optional>

#include "core/numerics/complex.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/numerics/passive_root.hpp"
#include "core/smatrix/phase.hpp"

namespace quorix_core::smatrix::layers {
namespace {

using numerics::jet::Jet;

constexpr cplx kI{0.0, 1.0};

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// The axial wavenumber, the passive root of the layer medium.
cplx axial(cplx k, const QPair& q) {
  return numerics::passive_root(k, numerics::complex_sqrt(k * k - q[0] * q[0] - q[1] * q[1]));
}

// Φ A, A Φ and Φ A Φ for 2 x 2 blocks and diagonal Φ.
Matrix left(const std::array<cplx, 2>& f, const Matrix& a) {
  Matrix m = a;
  for (int r = 0; r < 2; ++r) m.row(r) *= f[r];
  return m;
}
Matrix right(const Matrix& a, const std::array<cplx, 2>& f) {
  Matrix m = a;
  for (int s = 0; s < 2; ++s) m.col(s) *= f[s];
  return m;
}

// The same products on fixed-size blocks.
compose::Block2 f_left(const std::array<cplx, 2>& f, const compose::Block2& a) {
  compose::Block2 m = a;
  for (int r = 0; r < 2; ++r) m.row(r) *= f[r];
  return m;
}
compose::Block2 f_right(const compose::Block2& a, const std::array<cplx, 2>& f) {
  compose::Block2 m = a;
  for (int s = 0; s < 2; ++s) m.col(s) *= f[s];
  return m;
}

// The four 2 x 2 blocks of a column-major 4 x 4 interface matrix.
compose::SMatrix2 fixed_blocks(const interface::Matrix4& s4) {
  compose::SMatrix2 s;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 2; ++r) s[2 * i + j](r, c) = s4[(2 * i + r) + 4 * (2 * j + c)];
  return s;
}

compose::SMatrix2 to_fixed(const SMatrix& s) {
  return {compose::Block2(s[0]), compose::Block2(s[1]), compose::Block2(s[2]), compose::Block2(s[3])};
}
SMatrix to_general(const compose::SMatrix2& s) { return {Matrix(s[0]), Matrix(s[1]), Matrix(s[2]), Matrix(s[3])}; }

// A medium's port jets with what they were taken for: the interfaces below
// and above the medium share them.
struct PortJets {
  std::array<cplx, 3> medium{};  // k0, k1, z
  QPair q{};
  std::uint64_t axis = 0;
  bool still = false;
  interface::PortMatrix<5> jets;
};

// Two slots for a stack walked top-down: `upper` is the slot holding the lower
// port jets of the interface above (-1 before the first), the other is free.
struct JetSlots {
  std::array<PortJets, 2> slot;
  int upper = -1;
};

Status take_jets(const std::array<cplx, 3>& medium, const QPair& q, std::uint64_t axis, bool still, PortJets& out) {
  QX_TRY_ASSIGN(out.jets, interface::port_jets(medium[0], medium[1], medium[2], q, axis, still));
  out.medium = medium;
  out.q = q;
  out.axis = axis;
  out.still = still;
  return {};
}

// The cotangents of one interface of a stack walked top-down: the interface
// above's lower port jets serve as this one's upper port when they match.
Result<interface::InterfaceResidual::Cotangent> interface_pullback(const interface::InterfaceResidual& r,
                                                                   const compose::SMatrix2& c, JetSlots& slots) {
  for (const compose::Block2& b : c)
    for (int k = 0; k < 4; ++k)
      if (!finite(b(k % 2, k / 2))) return Error::invalid_input("S matrices require four finite, equally sized nonempty square blocks");
  if (!r.differentiable) return Error::invalid_input(interface::kThreshold);
  const bool still = r.fixed_q || (r.axis == 2 && r.q[0] == 0.0 && r.q[1] == 0.0);
  const std::array<cplx, 3> m0{r.ks[0], r.ks[1], r.zs[0]}, m1{r.ks[2], r.ks[3], r.zs[1]};
  const int lower = slots.upper == 0 ? 1 : 0;
  QX_TRY(take_jets(m0, r.q, r.axis, still, slots.slot[lower]));
  const int upper = 1 - lower;
  const PortJets& cached = slots.slot[upper];
  if (slots.upper != upper || cached.medium != m1 || cached.q != r.q || cached.axis != r.axis || cached.still != still) {
    slots.upper = -1;
    QX_TRY(take_jets(m1, r.q, r.axis, still, slots.slot[upper]));
  }
  interface::Matrix4 w;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int cc = 0; cc < 2; ++cc)
        for (int rr = 0; rr < 2; ++rr) w[(2 * i + rr) + 4 * (2 * j + cc)] = c[2 * i + j](rr, cc);
  auto out = r.pullback_from_ports(w, slots.slot[lower].jets, slots.slot[upper].jets);
  slots.upper = lower;
  return out;
}

std::array<cplx, 2> conj(const std::array<cplx, 2>& f) { return {std::conj(f[0]), std::conj(f[1])}; }

// Near a surface mode of a face, the face's coefficients reach 1/delta and
// the star product of the faces of a layer cancels them: M = I - L01 U10
// reaches 1/delta^2, and the product loses about 2^-52 / delta^2 in some
// blocks. The same product of the stack turned upside down, F(U) * F(L) with
// F swapping blocks 00 <-> 11 and 01 <-> 10, is F(L * U) exactly, but it
// eliminates from the other side (N = I - U10 L01) and cancels in other sums
// (X1 = L00 + L01 Y1 where the first cancels in Y2 = U10 X2 + U11), so the
// two differ by what rounding lost. Both are taken where
// max|L01| max|U10| >= 1024. Below, the sums cancel no more than a few times
// that factor (U10 X2 = Y2 - U11 with |U11| <= |N| |Y2|, and M rounds by
// 2^-52 |L01| |U10|): a loss under about 1e-12. Where a column of S (the
// response to one incident mode of unit amplitude) differs between the two
// by more than 1e-10 of max(its largest entry, 1), or by NaN, or the second
// fails, the stack is refused.
constexpr double kLossThreshold = 1e-10;

bool may_cancel(const compose::Block2& l01, const compose::Block2& u10) {
  double a = 0.0, b = 0.0;
  for (int k = 0; k < 4; ++k) {
    a = std::fmax(a, std::norm(l01(k % 2, k / 2)));
    b = std::fmax(b, std::norm(u10(k % 2, k / 2)));
  }
  return a * b >= 0x1p20;  // squared norms: max|L01| max|U10| >= 2^10
}

compose::SMatrix2 upside_down(const compose::SMatrix2& s) { return {s[3], s[2], s[1], s[0]}; }

Status check_loss(const compose::SMatrix2& l, const compose::SMatrix2& u, const compose::SMatrix2& s) {
  compose::AddRecord2 unused;
  const auto turned = compose::add_fixed(upside_down(u), upside_down(l), unused);
  if (!turned) return Error::not_converged(kSurfaceMode);
  const compose::SMatrix2 other = upside_down(*turned);
  for (int side = 0; side < 2; ++side) {
    for (int c = 0; c < 2; ++c) {
      double value = 1.0;
      for (int b : {side, side + 2}) value = std::fmax(value, s[b].col(c).cwiseAbs().maxCoeff());
      for (int b : {side, side + 2}) {
        for (int r = 0; r < 2; ++r) {
          if (!(std::abs(s[b](r, c) - other[b](r, c)) <= kLossThreshold * value))
            return Error::not_converged(kSurfaceMode);
        }
      }
    }
  }
  return {};
}

// At the light line of an interior layer (kz_m = 0 for helicity m) the
// layer's up- and down-going modes of that helicity have the same tangential
// fields. Each face on its own is fine, but the star product of the stack
// below the layer with the face above it has L01, U10 -> -1 and U00 -> 0 in
// that mode: M = I - L01 U10 -> 0 and S00 = U00 M^-1 ... is 0/0. Near it M is
// of order alpha = |kz_m| / |k_m| and the values lose about u / alpha per face
// (u = 2^-53), summed over the stack; the derivatives divide by kz_m again
// (port and phase tangents) and by M, and lose about u / alpha^3 per layer.
// Estimates taken: 4 u / alpha per face (two per layer) and u / alpha^3 per
// layer, each summed over the helicities and layers. Against mpmath transfer
// matrices of 150 random stacks (chiral, lossy, zero-thickness layers) with
// channels from 1e-1 to 1 ulp of each layer's light line, the measured loss
// stayed below 0.67 of the value estimate and 0.85 of the derivative one
// (normal z); 0.06 to 0.11 for a 50-layer mirror 1 ulp and 1e-9 from its
// layers' light line (1.8e-7 and 1.1e-10 lost). Half-spaces at grazing are
// continuous and are not counted.
constexpr double kUnitRoundoff = 0x1p-53;
constexpr double kLightLineValueLoss = 1e-10;
constexpr double kLightLineDerivativeLoss = 1e-6;

double light_line_alpha(cplx k, cplx kz) { return std::abs(kz) / std::abs(k); }

double light_line_value_loss(const KPair& k, const std::array<cplx, 2>& kz) {
  double loss = 0.0;
  for (int m = 0; m < 2; ++m) loss += 8.0 * kUnitRoundoff / light_line_alpha(k[m], kz[m]);
  return loss;
}

// The derivatives of a channel, refused where its layers' light lines would
// make them lose more than 1e-6 (decided from the recorded kz and ks).
Status light_line_derivatives(const Channel& ch, const std::vector<KPair>& ks) {
  double loss = 0.0;
  for (std::uint64_t j = 0; j < ch.steps.size(); ++j) {
    for (int m = 0; m < 2; ++m) {
      const double alpha = light_line_alpha(ks[j + 1][m], ch.steps[j].kz[m]);
      loss += kUnitRoundoff / (alpha * alpha * alpha);
    }
  }
  if (!(loss <= kLightLineDerivativeLoss)) return Error::not_converged(kLightLineDerivative);
  return {};
}

Result<Channel> channel_record(std::uint64_t media) {
  Channel c;
  try {
    c.steps.reserve(media - 2);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(media - 2, sizeof(Step));
  }
  return c;
}

}  // namespace

std::pair<SMatrix, std::array<Matrix, 3>> propagate(SMatrix s, const std::array<cplx, 2>& phase) {
  SMatrix p{left(phase, s[0]), right(left(phase, s[1]), phase), s[2], right(s[3], phase)};
  return {std::move(p), {std::move(s[0]), std::move(s[1]), std::move(s[3])}};
}

Result<std::pair<std::vector<SMatrix>, LayerStackResidual>> layer_stack(std::vector<KPair> ks,
                                                                        const std::vector<cplx>& zs,
                                                                        std::vector<QPair> q,
                                                                        const std::vector<double>& thickness,
                                                                        std::uint64_t axis, bool fixed_q) {
  const std::uint64_t media = ks.size();
  bool ok = media >= 2 && thickness.size() == media - 2 && zs.size() == media && !q.empty();
  for (double d : thickness) ok = ok && std::isfinite(d) && d >= 0.0;
  if (!ok) {
    return Error::invalid_input(
        "layers require at least two media, matching impedances, nonempty transverse channels and nonnegative "
        "interior thicknesses");
  }
  using compose::Block2;
  using compose::SMatrix2;
  auto one = [&](std::uint64_t c) -> Result<std::pair<SMatrix, Channel>> {
    const QPair& qc = q[c];
    const auto qj = std::array<Jet<0>, 2>{Jet<0>::constant(qc[0]), Jet<0>::constant(qc[1])};
    QX_TRY_ASSIGN(Channel record, channel_record(media));
    // The interface between media j and j + 1; each medium's port matrix is
    // computed once, when an interface needs it, and serves the interfaces
    // below and above it. Achiral pairs with normal z need none.
    interface::PortMatrix<0> lower, upper;
    std::uint64_t upper_medium = media;  // the medium whose port matrix `upper` holds
    auto port = [&](std::uint64_t m) {
      return interface::port_boundary<0>({Jet<0>::constant(ks[m][0]), Jet<0>::constant(ks[m][1])}, qj, axis,
                                         Jet<0>::constant(zs[m]));
    };
    // Achiral media with normal z, each prepared once for this q.
    std::optional<interface::AchiralMedium> below, above;
    auto achiral = [&](std::uint64_t m) -> std::optional<interface::AchiralMedium> {
      if (axis != 2 || ks[m][0] != ks[m][1]) return std::nullopt;
      return interface::achiral_medium(ks[m][0], zs[m], qc);
    };
    auto next = [&](std::uint64_t j, interface::InterfaceResidual& out) -> Status {
      const std::array<cplx, 4> kj{ks[j][0], ks[j][1], ks[j + 1][0], ks[j + 1][1]};
      const std::array<cplx, 2> zj{zs[j], zs[j + 1]};
      QX_TRY(interface::check_inputs(kj, zj, qc, axis));
      below = j == 0 ? achiral(0) : above;
      above = achiral(j + 1);
      if (below && above && interface::achiral_normal_z(kj, zj, qc, fixed_q, *below, *above, out)) return {};
      if (upper_medium == j) {
        lower = upper;
      } else {
        QX_TRY_ASSIGN(lower, port(j));
      }
      QX_TRY_ASSIGN(upper, port(j + 1));
      upper_medium = j + 1;
      QX_TRY_ASSIGN(out, interface::from_ports(kj, zj, qc, axis, fixed_q, lower, upper));
      return {};
    };
    QX_TRY(next(0, record.bottom));
    SMatrix2 s = fixed_blocks(record.bottom.s4);
    double light_line = 0.0;  // the values' loss at the light lines of the layers so far
    for (std::uint64_t j = 0; j + 2 < media; ++j) {
      Step& step = record.steps.emplace_back();  // reserved: built in place
      for (int m = 0; m < 2; ++m) {
        step.kz[m] = above ? above->kz : axial(ks[j + 1][m], qc);
        // An achiral medium's helicities share their phase.
        step.phase[m] = m == 1 && above ? step.phase[0] : phase_exp_i(step.kz[m] * thickness[j]);
      }
      // ks[j + 1] is checked by the interface below the layer.
      light_line += light_line_value_loss(ks[j + 1], step.kz);
      if (!(light_line <= kLightLineValueLoss)) return Error::not_converged(kLightLine);
      const auto& f = step.phase;
      step.kept = {s[0], s[1], s[3]};
      s[0] = f_left(f, s[0]);
      s[1] = f_right(f_left(f, s[1]), f);
      s[3] = f_right(s[3], f);
      QX_TRY(next(j + 1, step.top));
      const SMatrix2 top = fixed_blocks(step.top.s4);
      // Close to a surface mode M may be singular to its rounding, which the
      // product tests first: the same refusal as the loss check's.
      const bool cancels = may_cancel(s[1], top[2]);
      QX_TRY_ASSIGN(const SMatrix2 stacked, compose::add_fixed(s, top, step.add, cancels ? kSurfaceMode : nullptr));
      if (cancels) QX_TRY(check_loss(s, top, stacked));
      s = stacked;
    }
    return std::pair{to_general(s), std::move(record)};
  };
  QX_TRY_ASSIGN(auto results, numerics::parallel::try_map(q.size(), q.size() > 1, one));
  std::vector<SMatrix> out;
  LayerStackResidual res;
  out.reserve(results.size());
  res.channels.reserve(results.size());
  for (auto& r : results) {
    out.push_back(std::move(r.first));
    res.channels.push_back(std::move(r.second));
  }
  res.ks = std::move(ks);
  res.q = std::move(q);
  res.thickness = thickness;
  res.fixed_q = fixed_q;
  return std::pair{std::move(out), std::move(res)};
}

LayerStackGradient LayerStackGradient::zeros(std::uint64_t media) {
  return {std::vector<KPair>(media, KPair{}), std::vector<cplx>(media), std::vector<double>(media - 2, 0.0)};
}

void LayerStackGradient::merge(const LayerStackGradient& o) {
  for (std::size_t i = 0; i < ks.size(); ++i) {
    ks[i][0] += o.ks[i][0];
    ks[i][1] += o.ks[i][1];
    zs[i] += o.zs[i];
  }
  for (std::size_t i = 0; i < thickness.size(); ++i) thickness[i] += o.thickness[i];
}

void LayerStackGradient::add_interface(std::uint64_t j, QPair& slot, const interface::InterfaceResidual::Cotangent& c) {
  ks[j][0] += c.ks[0];
  ks[j][1] += c.ks[1];
  ks[j + 1][0] += c.ks[2];
  ks[j + 1][1] += c.ks[3];
  zs[j] += c.zs[0];
  zs[j + 1] += c.zs[1];
  slot[0] += c.q[0];
  slot[1] += c.q[1];
}

Result<std::vector<SMatrix>> LayerStackResidual::pushforward(const std::vector<KPair>& dks,
                                                             const std::vector<cplx>& dzs,
                                                             const std::vector<QPair>& dq,
                                                             const std::vector<double>& dthickness) const {
  const std::uint64_t media = ks.size();
  bool ok = dks.size() == media && dzs.size() == media && dq.size() == q.size() && dthickness.size() == media - 2;
  for (const KPair& p : dks) ok = ok && finite(p[0]) && finite(p[1]);
  for (const cplx& z : dzs) ok = ok && finite(z);
  for (const QPair& p : dq) ok = ok && std::isfinite(p[0]) && std::isfinite(p[1]);
  for (double d : dthickness) ok = ok && std::isfinite(d);
  if (!ok) return Error::invalid_input("invalid layer-stack tangents");
  auto one = [&](std::uint64_t c) -> Result<SMatrix> {
    const Channel& ch = channels[c];
    QX_TRY(light_line_derivatives(ch, ks));
    const QPair& qc = q[c];
    const QPair dqc = fixed_q ? QPair{0.0, 0.0} : dq[c];
    QX_TRY_ASSIGN(const SMatrix bottom, ch.bottom.pushforward({dks[0][0], dks[0][1], dks[1][0], dks[1][1]},
                                                              {dzs[0], dzs[1]}, dqc));
    compose::SMatrix2 ds = to_fixed(bottom);
    for (std::uint64_t j = 0; j < ch.steps.size(); ++j) {
      const Step& st = ch.steps[j];
      const double d = thickness[j];
      std::array<cplx, 2> dphase;
      for (int m = 0; m < 2; ++m) {
        const cplx k = ks[j + 1][m];
        const cplx dkz = (k * dks[j + 1][m] - (qc[0] * dqc[0] + qc[1] * dqc[1])) / st.kz[m];
        dphase[m] = kI * st.phase[m] * (dkz * d + st.kz[m] * dthickness[j]);
      }
      const auto& f = st.phase;
      const auto& [s00, s01, s11] = st.kept;
      const compose::SMatrix2 dp{
          f_left(dphase, s00) + f_left(f, ds[0]),
          f_right(f_left(dphase, s01), f) + f_right(f_left(f, ds[1]), f) + f_right(f_left(f, s01), dphase), ds[2],
          f_right(ds[3], f) + f_right(s11, dphase)};
      QX_TRY_ASSIGN(const SMatrix dt, st.top.pushforward({dks[j + 1][0], dks[j + 1][1], dks[j + 2][0], dks[j + 2][1]},
                                                         {dzs[j + 1], dzs[j + 2]}, dqc));
      QX_TRY_ASSIGN(ds, st.add.pushforward(dp, to_fixed(dt)));
    }
    return to_general(ds);
  };
  return numerics::parallel::try_map(q.size(), q.size() > 1, one);
}

Result<LayerStackCotangent> LayerStackResidual::pullback(std::vector<SMatrix> cotangent) const {
  const std::uint64_t media = ks.size(), count = q.size();
  bool ok = cotangent.size() == count;
  for (const SMatrix& s : cotangent)
    for (const Matrix& b : s) ok = ok && b.rows() == 2 && b.cols() == 2 && numerics::memory::all_finite(b);
  if (!ok) return Error::invalid_input("invalid compact layer-stack cotangent");
  std::vector<QPair> slots(count, QPair{0.0, 0.0});

  auto channel = [&](LayerStackGradient& g, std::uint64_t c) -> Status {
    const Channel& ch = channels[c];
    QX_TRY(light_line_derivatives(ch, ks));
    const QPair& qc = q[c];
    QPair& slot = slots[c];
    compose::SMatrix2 sbar = to_fixed(cotangent[c]);
    JetSlots above;
    for (std::uint64_t j = ch.steps.size(); j-- > 0;) {
      const Step& st = ch.steps[j];
      QX_TRY_ASSIGN(const auto lu, st.add.pullback(sbar));
      const auto& [lbar, ubar] = lu;
      QX_TRY_ASSIGN(const auto top, interface_pullback(st.top, ubar, above));
      g.add_interface(j + 1, slot, top);
      const auto& f = st.phase;
      const auto& [s00, s01, s11] = st.kept;
      std::array<cplx, 2> fbar{};
      for (int m = 0; m < 2; ++m) {
        for (int s = 0; s < 2; ++s) fbar[m] += std::conj(s00(m, s)) * lbar[0](m, s);
        for (int s = 0; s < 2; ++s) fbar[m] += std::conj(s01(m, s) * f[s]) * lbar[1](m, s);
        for (int r = 0; r < 2; ++r) fbar[m] += std::conj(f[r] * s01(r, m)) * lbar[1](r, m);
        for (int r = 0; r < 2; ++r) fbar[m] += std::conj(s11(r, m)) * lbar[3](r, m);
      }
      const auto cf = conj(f);
      sbar = {f_left(cf, lbar[0]), f_right(f_left(cf, lbar[1]), cf), lbar[2], f_right(lbar[3], cf)};
      const double d = thickness[j];
      for (int m = 0; m < 2; ++m) {
        const cplx kz = st.kz[m], k = ks[j + 1][m];
        const cplx w = std::conj(f[m]) * fbar[m];
        g.thickness[j] += std::imag(std::conj(kz) * w);
        const cplx kzbar = -kI * d * w;
        const double n2 = std::norm(kz);
        g.ks[j + 1][m] += std::conj(k) * kz * kzbar / n2;
        if (!fixed_q) {
          const double r = std::real(kz * kzbar) / n2;
          slot[0] -= qc[0] * r;
          slot[1] -= qc[1] * r;
        }
      }
    }
    QX_TRY_ASSIGN(const auto bottom, interface_pullback(ch.bottom, sbar, above));
    g.add_interface(0, slot, bottom);
    return {};
  };

  // Chunks of max(1, ceil(C / 64)) channels: the sums over channels do not
  // depend on the thread count.
  const std::uint64_t width = std::max<std::uint64_t>(1, (count + 63) / 64);
  std::vector<std::uint64_t> starts;
  for (std::uint64_t c = 0; c < count; c += width) starts.push_back(c);
  QX_TRY_ASSIGN(
      LayerStackGradient g,
      numerics::parallel::try_fold_ordered(
          std::move(starts), true, [&] { return LayerStackGradient::zeros(media); },
          [&](LayerStackGradient acc, std::uint64_t start) -> Result<LayerStackGradient> {
            for (std::uint64_t c = start; c < std::min(count, start + width); ++c) QX_TRY(channel(acc, c));
            return acc;
          },
          [](LayerStackGradient a, LayerStackGradient b) -> Result<LayerStackGradient> {
            a.merge(b);
            return a;
          }));
  return LayerStackCotangent{std::move(g.ks), std::move(g.zs), std::move(slots), std::move(g.thickness)};
}

}  // namespace quorix_core::smatrix::layers
