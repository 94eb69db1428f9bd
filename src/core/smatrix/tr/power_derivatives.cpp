// Pushforward and pullback of the power matrix through the amplitude
// products, the coherent field sums, the fluxes and the port fields.
#include <cmath>

#include "core/linalg/product.hpp"
#include "core/numerics/jet.hpp"
#include "core/smatrix/port.hpp"
#include "core/smatrix/tr/power.hpp"

namespace quorix_core::smatrix::tr {
namespace {

using numerics::jet::Jet;
using linalg::Form;
using linalg::product_views;

// Column-major view of an Eigen matrix, with unit row stride and the row count as leading
// dimension.
View view(const Matrix& m) {
  return {m.data(), static_cast<std::uint64_t>(m.rows()), static_cast<std::uint64_t>(m.cols()), 1,
          static_cast<std::int64_t>(m.rows())};
}

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// 1/2 Re(dEa conj(Hb) + Ea conj(dHb) - dEb conj(Ha) - Eb conj(dHa)).
double dflux(const Fields& x, const Fields& dx) {
  return 0.5 * (dx[0] * std::conj(x[3]) + x[0] * std::conj(dx[3]) - dx[1] * std::conj(x[2]) -
                x[1] * std::conj(dx[2]))
                   .real();
}

// Cotangent of flux(X) with respect to X.
Fields pattern(const Fields& x) { return {0.5 * x[3], -0.5 * x[2], -0.5 * x[1], 0.5 * x[0]}; }

// Port fields of one medium in the directions of the jets, written into the
// medium's half of the values and of each derivative record.
template <std::size_t K>
Status medium_jets(const TrPorts& p, std::size_t m, const std::array<Jet<K>, 2>& ks, const Jet<K>& z,
                   const std::array<Jet<K>, 2>& q, PortFields& values, std::array<PortFields, K>& tangents) {
  // port_boundary returns the 16 jets of one medium. Their values fill that medium's half of
  // values, and derivative k of each fills tangents[k]. The other half is left untouched, so one
  // call per medium completes the record.
  QX_TRY_ASSIGN(const interface::PortMatrix<K> f, interface::port_boundary<K>(ks, q, p.axis, z));
  for (std::size_t i = 0; i < 16; ++i) {
    values[16 * m + i] = f[i].value;
    for (std::size_t k = 0; k < K; ++k) tangents[k][16 * m + i] = f[i].derivatives[k];
  }
  return {};
}

}  // namespace

// Forward-mode tangent of the power matrix. The amplitude tangents are dt = dS_t a + S_t da and dr
// likewise. The port fields and their tangent along the single given direction are formed per
// group, then the coherent sums and their tangents per column. Finally the flux differentials are
// combined by the quotient rule.
Result<PowerMatrix> TrResidual::pushforward(const SMatrix& ds, const Matrix& da, const std::array<cplx, 4>& dks,
                                            const std::array<cplx, 2>& dzs,
                                            const std::vector<std::array<double, 2>>& dq) const {
  QX_TRY_ASSIGN(const std::uint64_t m, dimension(ds));
  const std::uint64_t n = ports.modes.size();
  if (m != n) return Error::invalid_input("power matrix tangent shape mismatch");
  const Eigen::Index columns = incident.cols();
  // da must match the incident shape and dq must hold one pair per group; every tangent entry must
  // be finite.
  bool ok = static_cast<std::uint64_t>(da.rows()) == n && da.cols() == columns && dq.size() == ports.q.size();
  for (Eigen::Index i = 0; ok && i < da.size(); ++i) ok = finite(da.data()[i]);
  for (const cplx& z : dks) ok = ok && finite(z);
  for (const cplx& z : dzs) ok = ok && finite(z);
  for (const auto& g : dq) ok = ok && std::isfinite(g[0]) && std::isfinite(g[1]);
  if (!ok) return Error::invalid_input("power tangents must be finite and match inputs");
  const std::size_t d = ports.direction;
  const double s = d == 0 ? 1.0 : -1.0;
  // The tangent block list is indexed so that 3 d gives the transmission block and 2 - d the
  // reflection block: ds[0] and ds[2] for d = 0, ds[3] and ds[1] for d = 1.
  Matrix dt = product_views(view(ds[3 * d]), view(incident));
  dt += product_views(transmission.view(), view(da));
  Matrix dr = product_views(view(ds[2 - d]), view(incident));
  dr += product_views(reflection.view(), view(da));
  // If no medium parameter moves and a group's q tangent is zero, that group's fields are the
  // forward ones with zero tangent, and the port boundary is not evaluated again.
  bool media_zero = true;
  for (const cplx& z : dks) media_zero = media_zero && z.real() == 0.0 && z.imag() == 0.0;
  for (const cplx& z : dzs) media_zero = media_zero && z.real() == 0.0 && z.imag() == 0.0;
  const std::size_t groups = ports.q.size();
  std::vector<PortFields> fields(groups), dfields(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    // With fixed_q set, dq is ignored here, although its size was still checked above.
    const double dqa = fixed_q ? 0.0 : dq[g][0], dqb = fixed_q ? 0.0 : dq[g][1];
    if (media_zero && dqa == 0.0 && dqb == 0.0) {
      fields[g] = forward.boundaries[g];
      dfields[g] = {};
      continue;
    }
    // First-order jets hold the forward parameters as values and the supplied tangents as their
    // single derivative.
    const std::array<Jet<1>, 2> q{Jet<1>{cplx(ports.q[g][0], 0.0), {cplx(dqa, 0.0)}},
                                  Jet<1>{cplx(ports.q[g][1], 0.0), {cplx(dqb, 0.0)}}};
    std::array<PortFields, 1> tangent{};
    for (std::size_t med = 0; med < 2; ++med) {
      const std::array<Jet<1>, 2> k{Jet<1>{ports.ks[med][0], {dks[2 * med]}},
                                    Jet<1>{ports.ks[med][1], {dks[2 * med + 1]}}};
      // Each call fills one medium's half of fields[g] and tangent[0].
      QX_TRY(medium_jets<1>(ports, med, k, Jet<1>{ports.zs[med], {dzs[med]}}, q, fields[g], tangent));
    }
    dfields[g] = tangent[0];
    // to_parity is linear, so the same basis change applies to values and tangents.
    if (!ports.helicity) {
      to_parity(fields[g]);
      to_parity(dfields[g]);
    }
  }
  PowerMatrix out = PowerMatrix::Zero(2, columns);
  std::vector<std::array<Fields, 6>> sums(groups);  // I, dI, T, dT, R, dR
  for (Eigen::Index j = 0; j < columns; ++j) {
    for (auto& g : sums) g = {};
    for (std::uint64_t i = 0; i < n; ++i) {
      const Mode md = ports.modes[i];
      const PortFields &F = fields[md.group], &dF = dfields[md.group];
      const cplx a = incident(i, j), t = forward.transmitted(i, j), r = forward.reflected(i, j);
      const cplx dav = da(i, j), dtv = dt(i, j), drv = dr(i, j);
      const std::size_t inc = field_index(1 - d, d, md.polarization), out_ = field_index(d, d, md.polarization),
                        ref = field_index(1 - d, 1 - d, md.polarization);
      auto& x = sums[md.group];
      for (std::size_t c = 0; c < 4; ++c) {
        x[0][c] += a * F[inc + c];
        // Product rule: d(a F) = da F + a dF, and the same holds for the transmitted and reflected
        // terms below.
        x[1][c] += dav * F[inc + c] + a * dF[inc + c];
        x[2][c] += t * F[out_ + c];
        x[3][c] += dtv * F[out_ + c] + t * dF[out_ + c];
        x[4][c] += r * F[ref + c];
        x[5][c] += drv * F[ref + c] + r * dF[ref + c];
      }
    }
    double d_t = 0.0, d_inc = 0.0, d_r = 0.0;
    for (const auto& x : sums) {
      Fields ir, dir;
      for (std::size_t c = 0; c < 4; ++c) {
        ir[c] = x[0][c] + x[4][c];
        dir[c] = x[1][c] + x[5][c];
      }
      d_t += s * dflux(x[2], x[3]);
      // Differentiates the forward incident flux, flux(I + R) - flux(R), term by term.
      d_inc += s * (dflux(ir, dir) - dflux(x[4], x[5]));
      d_r += -s * dflux(x[4], x[5]);
    }
    const double phi = forward.incident_flux[j];
    // Quotient rule for P = phi_t / phi gives dP = (dphi_t - P dphi) / phi, using the stored power
    // and incident flux. The flux is positive because both evaluate and from_state reject any
    // other value.
    out(0, j) = (d_t - forward.powers(0, j) * d_inc) / phi;
    out(1, j) = (d_r - forward.powers(1, j) * d_inc) / phi;
  }
  if (!out.allFinite()) return Error::non_finite("non-finite power derivative");
  return out;
}

// Reverse mode of the same chain. Per column, the cotangents of the three group sums come from the
// flux patterns scaled by quotient-rule weights. They are spread to the amplitudes and the port
// fields through conjugates of each mode's products. The amplitude cotangents are then pulled back
// through the block products, and the port-field cotangents through an eight-direction jet of the
// port boundary.
Result<TrGradient> TrResidual::pullback(const PowerMatrix& g) const {
  const Eigen::Index columns = incident.cols();
  if (g.rows() != 2 || g.cols() != columns || !g.allFinite())
    return Error::invalid_input("power cotangent must be finite and match output");
  const std::uint64_t n = ports.modes.size();
  const std::size_t groups = ports.q.size();
  const std::size_t d = ports.direction;
  const double s = d == 0 ? 1.0 : -1.0;
  const auto ni = static_cast<Eigen::Index>(n);
  Matrix ga = Matrix::Zero(ni, columns), gt = Matrix::Zero(ni, columns), gr = Matrix::Zero(ni, columns);
  std::vector<PortFields> gf(groups, PortFields{});
  std::vector<GroupSums> sums(groups), cot(groups);
  for (Eigen::Index j = 0; j < columns; ++j) {
    const double phi = forward.incident_flux[j];
    // These are the adjoints of P = phi_x / phi, with phi_t = s Σ flux(T), phi_r = -s Σ flux(R)
    // and the incident flux carrying s as well. For s = 1, g = (1, 0), P_t = 0.8 and phi = 2, this
    // gives c_t = 0.5 and c_inc = -0.4.
    const double c_t = s * g(0, j) / phi, c_r = -s * g(1, j) / phi,
                 c_inc = -s * (g(0, j) * forward.powers(0, j) + g(1, j) * forward.powers(1, j)) / phi;
    field_sums(ports, forward.boundaries, view(incident), view(forward.transmitted), view(forward.reflected),
               static_cast<std::uint64_t>(j), sums);
    for (std::size_t k = 0; k < groups; ++k) {
      const auto& [I, T, R] = sums[k];
      Fields ir;
      for (std::size_t c = 0; c < 4; ++c) ir[c] = I[c] + R[c];
      const Fields pir = pattern(ir), pt = pattern(T), pi = pattern(I), pr = pattern(R);
      for (std::size_t c = 0; c < 4; ++c) {
        cot[k][0][c] = c_inc * pir[c];
        cot[k][1][c] = c_t * pt[c];
        // pattern is linear, so the incident term's cotangent for R, pattern(I + R) - pattern(R),
        // reduces to pattern(I).
        cot[k][2][c] = c_inc * pi[c] + c_r * pr[c];
      }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      const Mode md = ports.modes[i];
      const PortFields& F = forward.boundaries[md.group];
      PortFields& G = gf[md.group];
      const std::size_t at[3] = {field_index(1 - d, d, md.polarization), field_index(d, d, md.polarization),
                                 field_index(1 - d, 1 - d, md.polarization)};
      const cplx amp[3] = {incident(i, j), forward.transmitted(i, j), forward.reflected(i, j)};
      cplx gamp[3] = {};
      for (std::size_t w = 0; w < 3; ++w)
        for (std::size_t c = 0; c < 4; ++c) {
          // Each sum term amp * F gives conj(F) * cot to the amplitude and conj(amp) * cot to the
          // port field, which is the adjoint of a complex product.
          gamp[w] += std::conj(F[at[w] + c]) * cot[md.group][w][c];
          G[at[w] + c] += std::conj(amp[w]) * cot[md.group][w][c];
        }
      ga(i, j) += gamp[0];
      gt(i, j) += gamp[1];
      gr(i, j) += gamp[2];
    }
  }
  TrGradient out;
  const Matrix zero = Matrix::Zero(ni, ni);
  out.matrices = {zero, zero, zero, zero};
  // The block cotangents gt a^H and gr a^H go into the slots pushforward reads, and the other two
  // blocks stay zero.
  out.matrices[3 * d] = linalg::product_adjoint_right(gt, incident);
  out.matrices[2 - d] = linalg::product_adjoint_right(gr, incident);
  out.incident = ga;
  // The incident cotangent adds S_t^H gt and S_r^H gr to its direct part ga.
  out.incident += product_views(transmission.view().transposed(), view(gt), Form::LeftConjugated);
  out.incident += product_views(reflection.view().transposed(), view(gr), Form::LeftConjugated);
  out.q.assign(groups, {0.0, 0.0});
  for (std::size_t k = 0; k < groups; ++k) {
    bool any = false;
    for (const cplx& z : gf[k]) any = any || z.real() != 0.0 || z.imag() != 0.0;
    // Groups whose port fields receive no cotangent skip the eight-direction jet evaluation.
    if (!any) continue;
    // Directions: ks[m][0], ks[m][1], zs[m], q_a, q_b.
    const std::array<Jet<8>, 2> q{
        fixed_q ? Jet<8>::constant(cplx(ports.q[k][0], 0.0)) : Jet<8>::variable(cplx(ports.q[k][0], 0.0), 3),
        fixed_q ? Jet<8>::constant(cplx(ports.q[k][1], 0.0)) : Jet<8>::variable(cplx(ports.q[k][1], 0.0), 4)};
    for (std::size_t med = 0; med < 2; ++med) {
      PortFields values{};
      std::array<PortFields, 8> tangents{};
      // Only five of the jet's eight derivative slots are seeded; the rest stay zero and are not
      // read.
      const std::array<Jet<8>, 2> kj{Jet<8>::variable(ports.ks[med][0], 0), Jet<8>::variable(ports.ks[med][1], 1)};
      QX_TRY(medium_jets<8>(ports, med, kj, Jet<8>::variable(ports.zs[med], 2), q, values, tangents));
      std::array<cplx, 5> acc{};
      for (std::size_t dir = 0; dir < 5; ++dir) {
        if (!ports.helicity) to_parity(tangents[dir]);
        // Only this medium's 16 entries are summed, because medium_jets filled only that half.
        for (std::size_t i = 16 * med; i < 16 * med + 16; ++i) acc[dir] += std::conj(tangents[dir][i]) * gf[k][i];
      }
      out.ks[2 * med] += acc[0];
      out.ks[2 * med + 1] += acc[1];
      out.zs[med] += acc[2];
      // q is real, so only the real part of its cotangent is kept. Both media add into the same
      // group's q.
      out.q[k][0] += acc[3].real();
      out.q[k][1] += acc[4].real();
    }
  }
  return out;
}

}  // namespace quorix_core::smatrix::tr
