/*
 * Computes the 2 × 2-block S-matrix of a planar boundary in closed form, and its derivatives by
 * forward-mode jets. fresnel evaluates closed_form on constant Jet<0> values and returns the
 * residual, which holds only the ten inputs. pushforward reruns closed_form with Jet<1>, seeded by
 * one tangent per input. pullback reruns it with Jet<10>, one derivative slot per input, then
 * contracts the cotangent with the conjugated partials. Both directions of incidence share one
 * reciprocal denominator, and the saved state is the ten inputs in flatten order.
 */
#include "core/smatrix/fresnel.hpp"

#include <cmath>

#include "core/numerics/jet.hpp"
#include "core/saved/state.hpp"

namespace quorix_core::smatrix::interface {
namespace {

using numerics::jet::Jet;

constexpr const char* kGrazing = "Fresnel derivative is undefined for this grazing-channel limit";

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
bool is_zero(cplx z) { return z.real() == 0.0 && z.imag() == 0.0; }

// The ten inputs in the order ks row-major, kzs row-major, z0, z1.
std::array<cplx, 10> flatten(const Pairs& ks, const Pairs& kzs, const std::array<cplx, 2>& zs) {
  // pullback's output index d follows this order, and from_state unflattens it the same way.
  return {ks[0][0], ks[0][1], ks[1][0], ks[1][1], kzs[0][0], kzs[0][1], kzs[1][0], kzs[1][1], zs[0], zs[1]};
}

template <std::size_t K>
using Block = std::array<Jet<K>, 4>;  // column-major 2 x 2

// T and R for incidence from medium "a" into medium "b", with 1/D given:
//   s_m = κa_m kb_m + κb_m ka_m, s_p likewise; c1 = κb_p ka_m − κa_m kb_p, c2 = κb_m ka_p − κa_p kb_m;
//   N = [[(zb + za) κa_m kb_m s_p, −(zb − za) κa_p kb_m c1], [−(zb − za) κa_m kb_p c2, (zb + za) κa_p kb_p s_m]];
//   T = 4 zb N / D, R = 2 Q N / D − I with Q = [[zb + za, za − zb], [za − zb, zb + za]].
template <std::size_t K>
std::pair<Block<K>, Block<K>> incidence(const Jet<K>* ka, const Jet<K>* kb, const Jet<K>* qa, const Jet<K>* qb,
                                        const Jet<K>& za, const Jet<K>& zb, const Jet<K>& inv_d) {
  const Jet<K> sm = qa[0] * kb[0] + qb[0] * ka[0], sp = qa[1] * kb[1] + qb[1] * ka[1];
  const Jet<K> c1 = qb[1] * ka[0] - qa[0] * kb[1], c2 = qb[0] * ka[1] - qa[1] * kb[0];
  // plus and minus stand for zb + za and zb − za in the formula above.
  const Jet<K> plus = zb + za, minus = zb - za;
  // Column-major: (m,m), (p,m), (m,p), (p,p).
  const Block<K> n{plus * qa[0] * kb[0] * sp, -(minus * qa[0] * kb[1] * c2), -(minus * qa[1] * kb[0] * c1),
                   plus * qa[1] * kb[1] * sm};
  Block<K> t, r;
  // T = 4 zb N / D, entry by entry.
  const Jet<K> four_zb = zb * cplx{4.0, 0.0};
  for (int e = 0; e < 4; ++e) t[e] = four_zb * n[e] * inv_d;
  const Jet<K> opp = za - zb;
  // For each column, R's rows are 2 (Q N)/D. Here Q's diagonal is plus and its off-diagonal is opp
  // = za − zb.
  for (int col = 0; col < 2; ++col) {
    const Jet<K>& n0 = n[2 * col];
    const Jet<K>& n1 = n[2 * col + 1];
    r[2 * col] = (plus * n0 + opp * n1) * cplx{2.0, 0.0} * inv_d;
    r[2 * col + 1] = (opp * n0 + plus * n1) * cplx{2.0, 0.0} * inv_d;
  }
  r[0].value -= 1.0;
  r[3].value -= 1.0;
  return {t, r};
}

// The sixteen entries, block by block (T, R', R, T'), each column-major.
template <std::size_t K>
std::array<Block<K>, 4> closed_form(const std::array<Jet<K>, 10>& x) {
  // k0/k1 are the wavenumbers of media 0/1 and q0/q1 the axial ones, each with helicity m at [0]
  // and p at [1].
  const Jet<K>* k0 = &x[0];
  const Jet<K>* k1 = &x[2];
  const Jet<K>* q0 = &x[4];
  const Jet<K>* q1 = &x[6];
  const Jet<K>& z0 = x[8];
  const Jet<K>& z1 = x[9];
  const Jet<K> sm = q0[0] * k1[0] + q1[0] * k0[0], sp = q0[1] * k1[1] + q1[1] * k0[1];
  const Jet<K> c1 = q1[1] * k0[0] - q0[0] * k1[1], c2 = q1[0] * k0[1] - q0[1] * k1[0];
  const Jet<K> plus = z1 + z0, minus = z1 - z0;
  // D is unchanged when the media swap: s_m and s_p are symmetric, c1 and c2 turn into −c2 and
  // −c1, and minus changes sign but enters squared. This is why one inv_d serves both calls.
  const Jet<K> d = plus * plus * sm * sp - minus * minus * c1 * c2;
  const Jet<K> inv_d = Jet<K>::constant(cplx{1.0, 0.0}) / d;
  auto [t, r] = incidence<K>(k0, k1, q0, q1, z0, z1, inv_d);
  // With the media swapped, incidence returns T' from 1 into 0 and R', the reflection back into
  // medium 1.
  auto [t2, r2] = incidence<K>(k1, k0, q1, q0, z1, z0, inv_d);
  return {t, r2, r, t2};
}

template <std::size_t K>
bool all_finite(const std::array<Block<K>, 4>& b) {
  // Checks every value and derivative part, via Jet::finite, across all sixteen entries.
  for (const auto& block : b)
    for (const auto& e : block)
      if (!e.finite()) return false;
  return true;
}

SMatrix to_smatrix(const std::array<Block<1>, 4>& b, bool derivative) {
  SMatrix s;
  for (int k = 0; k < 4; ++k) {
    s[k] = Matrix(2, 2);
    // Takes derivative slot 0 when derivative is set, else the value.
    for (int e = 0; e < 4; ++e) s[k].data()[e] = derivative ? b[k][e].derivatives[0] : b[k][e].value;
  }
  return s;
}

}  // namespace

Result<std::pair<SMatrix, FresnelResidual>> fresnel(const Pairs& ks, const Pairs& kzs, const std::array<cplx, 2>& zs) {
  const std::array<cplx, 10> x = flatten(ks, kzs, zs);
  // Non-finite inputs are rejected before any arithmetic.
  for (const cplx& v : x)
    if (!finite(v)) return Error::invalid_input("Fresnel inputs must be finite");
  FresnelResidual res{ks, kzs, zs};
  // When both media are the same and one axial wavenumber is exactly zero, s_m = 2 κ_m k_m or s_p
  // vanishes. Then D = plus² s_m s_p = 0, so the identity is returned instead of the closed form.
  const bool identical = ks[0] == ks[1] && kzs[0] == kzs[1] && zs[0] == zs[1];
  if (identical && !is_zero(zs[0]) && !is_zero(ks[0][0]) && !is_zero(ks[0][1]) &&
      (is_zero(kzs[0][0]) || is_zero(kzs[0][1]))) {
    // The residual still holds these inputs. pushforward and pullback rebuild from them and report
    // kGrazing if the result is not finite.
    return std::pair{identity(2), res};
  }
  std::array<Jet<0>, 10> in;
  // Constant jets carry no derivative slots, so only values are computed.
  for (int i = 0; i < 10; ++i) in[i] = Jet<0>::constant(x[i]);
  const auto blocks = closed_form<0>(in);
  SMatrix s;
  for (int k = 0; k < 4; ++k) {
    s[k] = Matrix(2, 2);
    for (int e = 0; e < 4; ++e) s[k].data()[e] = blocks[k][e].value;
  }
  // A failed dimension check on the assembled blocks is reported as singular.
  if (!dimension(s)) return Error::singular();
  return std::pair{std::move(s), res};
}

Result<SMatrix> FresnelResidual::pushforward(const Pairs& dks, const Pairs& dkzs, const std::array<cplx, 2>& dzs) const {
  const std::array<cplx, 10> dx = flatten(dks, dkzs, dzs);
  for (const cplx& v : dx)
    if (!finite(v)) return Error::invalid_input("Fresnel tangents must be finite");
  const std::array<cplx, 10> x = flatten(ks, kzs, zs);
  std::array<Jet<1>, 10> in;
  // Each input carries its tangent in slot 0, so slot 0 of every output entry is the directional
  // derivative.
  for (int i = 0; i < 10; ++i) in[i] = Jet<1>{x[i], {dx[i]}};
  const auto blocks = closed_form<1>(in);
  if (!all_finite(blocks)) return Error::invalid_input(kGrazing);
  return to_smatrix(blocks, true);
}

Result<std::array<cplx, 10>> FresnelResidual::pullback(const SMatrix& c) const {
  QX_TRY_ASSIGN(const std::uint64_t n, dimension(c));
  if (n != 2) return Error::invalid_input("Fresnel cotangent blocks must be 2 by 2");
  const std::array<cplx, 10> x = flatten(ks, kzs, zs);
  std::array<Jet<10>, 10> in;
  // variable seeds slot i, so derivatives[d] of each entry is its partial along input d.
  for (std::size_t i = 0; i < 10; ++i) in[i] = Jet<10>::variable(x[i], i);
  const auto blocks = closed_form<10>(in);
  if (!all_finite(blocks)) return Error::invalid_input(kGrazing);
  std::array<cplx, 10> out{};
  for (int k = 0; k < 4; ++k)
    for (int e = 0; e < 4; ++e)
      for (int d = 0; d < 10; ++d) out[d] += c[k].data()[e] * std::conj(blocks[k][e].derivatives[d]);
  return out;
}

Result<quorix_core::saved::Bytes> FresnelResidual::save_state() const {
  // kStateSize 160 is ten complex values at 16 bytes each.
  return quorix_core::saved::save_exact(kStateSize, [&](quorix_core::saved::Writer& w) {
    for (const cplx& v : flatten(ks, kzs, zs)) w.complex(v);
  });
}

Result<FresnelResidual> FresnelResidual::from_state(quorix_core::saved::ByteView bytes) {
  // Any length other than 160 bytes is rejected before reading.
  if (bytes.size() != kStateSize) return quorix_core::saved::invalid();
  quorix_core::saved::Reader in(bytes);
  std::array<cplx, 10> x;
  for (cplx& v : x) {
    QX_TRY_ASSIGN(v, quorix_core::saved::read_complex(in));
  }
  QX_TRY(std::move(in).finish());
  // Inverts flatten: x[0..3] is ks, x[4..7] is kzs, x[8..9] is zs.
  return FresnelResidual{{{{x[0], x[1]}, {x[2], x[3]}}}, {{{x[4], x[5]}, {x[6], x[7]}}}, {x[8], x[9]}};
}

}  // namespace quorix_core::smatrix::interface
