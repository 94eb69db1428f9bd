#include "core/smatrix/port.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/numerics/passive_root.hpp"
#include "core/pw/polarization.hpp"

namespace quorix_core::smatrix::interface {
namespace {

using numerics::cplx;
using numerics::jet::Jet;

// kz = +-sqrt(k^2 - q1^2 - q2^2), the passive root of the medium; with
// derivatives (k dk - q1 dq1 - q2 dq2) / kz = d conj(kz) / (2 |kz|^2).
template <std::size_t K>
Result<Jet<K>> axial(const Jet<K>& k, const std::array<Jet<K>, 2>& q) {
  Jet<K> kz;
  const cplx square = k.value * k.value - q[0].value * q[0].value - q[1].value * q[1].value;
  kz.value = numerics::complex_sqrt(square);
  if constexpr (K > 0) {
    if (kz.value.real() == 0.0 && kz.value.imag() == 0.0) return Error::invalid_input(kThreshold);
    const double norm2 = kz.value.real() * kz.value.real() + kz.value.imag() * kz.value.imag();
    for (std::size_t i = 0; i < K; ++i) {
      const cplx d = 2.0 * k.value * k.derivatives[i] - 2.0 * q[0].value * q[0].derivatives[i] -
                     2.0 * q[1].value * q[1].derivatives[i];
      kz.derivatives[i] = d * std::conj(kz.value) / (2.0 * norm2);
    }
  }
  return numerics::passive_root(k.value, kz);
}

// Equal with equal signs of zero parts: the same wave vector bit for bit.
bool identical(cplx a, cplx b) {
  return a == b && std::signbit(a.real()) == std::signbit(b.real()) && std::signbit(a.imag()) == std::signbit(b.imag());
}

// A helicity-h mode of wavenumber k solves i v x E = h k E, so its
// polarisation takes k itself as the norm of v: cos(theta) = v_z / k,
// sin(theta) = k_rho / k. The plane-wave polarisation e_h(v) takes the
// principal root sqrt(v.v), which is -k for Re k < 0; there N changes sign
// with the norm and M does not, so the mode's vector is (N_k + h M) / sqrt 2 =
// -e_{-h}(v), and H keeps the factor of helicity h.
bool reversed_helicity(cplx k) noexcept { return k.real() < 0.0; }

template <class V>
V negated(const V& e) {
  return {-e[0], -e[1], -e[2]};
}

// A lossless medium with Re k < 0 is the limit k + i0 of a lossy one, whose
// v_x^2 + v_y^2 (normal x or y, an evanescent kz) lies just below the
// negative real axis: k_rho = -i sqrt|.|. Exactly on the axis the principal
// root gives +i sqrt|.|, which turns phi by pi and N and M with it: the mode
// changes sign.
template <class V>
bool across_cut(cplx k, const V& v) {
  if (k.imag() != 0.0) return false;
  const cplx t = numerics::mul(v[0].value, v[0].value) + numerics::mul(v[1].value, v[1].value);
  return t.imag() == 0.0 && t.real() < 0.0;
}

// The helicity polarisation e_pol(v) read for helicity p of a medium with
// wavenumber k, and whether it is negated (see `reversed_helicity`).
struct Reading {
  std::uint8_t pol;
  bool negate;
};

template <class V>
Reading reading(cplx k, const V& v, std::uint8_t p) {
  if (!reversed_helicity(k)) return {p, false};
  return {static_cast<std::uint8_t>(1 - p), !across_cut(k, v)};
}

template <std::size_t K>
Result<pw::polarization::JetVector<K>> polarisation(const pw::polarization::JetVector<K>& v, std::uint8_t p, cplx k) {
  const Reading r = reading(k, v, p);
  pw::polarization::JetVector<K> e;
  if constexpr (K == 0) {
    QX_TRY_ASSIGN(const auto x, pw::polarization::polarization_jet({v[0].value, v[1].value, v[2].value}, r.pol, true));
    e = {Jet<0>::constant(x[0]), Jet<0>::constant(x[1]), Jet<0>::constant(x[2])};
  } else {
    QX_TRY_ASSIGN(e, pw::polarization::polarization_from_inputs<K>(v, r.pol));
  }
  return r.negate ? negated(e) : e;
}

// Both helicities of one wave vector v shared by equal wavenumbers k.
template <class E, class V>
std::array<E, 2> helicities(const std::array<E, 2>& pair, cplx k, const V& v) {
  std::array<E, 2> out;
  for (std::uint8_t p = 0; p < 2; ++p) {
    const Reading r = reading(k, v, p);
    out[p] = r.negate ? negated(pair[r.pol]) : pair[r.pol];
  }
  return out;
}

// Normal z and q off the axis: the derivative parts of the port jets in
// closed form. In the frame (c, s) = q / |q| a helicity mode's tangential field
// is E = (N + h M) / sqrt 2 with N = -cos(theta) (c, s), M = i (s, -c),
// cos(theta) = +-kz / k and h = 2 p - 1; only cos(theta) moves with k_p, and
// (c, s) turn with q. False where the general route decides (q on the axis, an
// exact threshold, a frame it rejects). Values are those of the formula.
bool normal_z_jets(const std::array<cplx, 2>& ks, cplx z, const std::array<double, 2>& q, bool still,
                   PortMatrix<5>& out) {
  using numerics::mul;
  using numerics::ratio;
  if (q[0] == 0.0 && q[1] == 0.0) return false;
  const double r = pw::polarization::kHalfRoot2;
  const cplx i{0.0, 1.0};
  const cplx f0 = ratio(i, z);
  const std::array<cplx, 2> factor{f0, -f0};
  // cos(theta) per direction (up, down) with its derivatives along (k_p, q1,
  // q2), and the turn of (c, s); equal wavenumbers share them.
  struct Geometry {
    cplx c, sn;
    std::array<cplx, 3> dc, ds;
    std::array<std::array<cplx, 4>, 2> cos_theta;  // value, then derivatives
  };
  auto geometry = [&](cplx k, Geometry& g) {
    const cplx kz = numerics::passive_root(k, numerics::complex_sqrt(k * k - q[0] * q[0] - q[1] * q[1]));
    if (kz.real() == 0.0 && kz.imag() == 0.0) return false;
    const auto frame = pw::polarization::wavenumbers({q[0], q[1], kz});
    if (!frame) return false;
    const cplx norm = reversed_helicity(k) ? -frame->k : frame->k, rho = frame->k_rho;
    g.c = frame->cos_phi;
    g.sn = frame->sin_phi;
    const double move = still ? 0.0 : 1.0;
    const std::array<double, 3> dq1{0.0, move, 0.0}, dq2{0.0, 0.0, move};
    const cplx ss = ratio(mul(g.sn, g.sn), rho), cs = ratio(mul(g.c, g.sn), rho), cc = ratio(mul(g.c, g.c), rho);
    std::array<cplx, 3> dkz, dnorm;
    for (int d = 0; d < 3; ++d) {
      dkz[d] = ratio((d == 0 ? k : cplx{}) - q[0] * dq1[d] - q[1] * dq2[d], kz);
      dnorm[d] = ratio(q[0] * dq1[d] + q[1] * dq2[d] + mul(kz, dkz[d]), norm);
      g.dc[d] = ss * dq1[d] - cs * dq2[d];
      g.ds[d] = cc * dq2[d] - cs * dq1[d];
    }
    for (int down = 0; down < 2; ++down) {
      const double sigma = down ? -1.0 : 1.0;
      auto& t = g.cos_theta[down];
      t[0] = ratio(sigma * kz, norm);
      for (int d = 0; d < 3; ++d) t[d + 1] = ratio(sigma * dkz[d] - mul(t[0], dnorm[d]), norm);
    }
    return true;
  };
  std::array<Geometry, 2> geo;
  if (!geometry(ks[0], geo[0])) return false;
  if (identical(ks[0], ks[1])) {
    geo[1] = geo[0];
  } else if (!geometry(ks[1], geo[1])) {
    return false;
  }
  for (std::size_t p = 0; p < 2; ++p) {
    const Geometry& g = geo[p];
    const cplx c = g.c, sn = g.sn;
    const double h = p == 1 ? 1.0 : -1.0;
    auto hi = [h](cplx x) { return cplx{-h * x.imag(), h * x.real()}; };  // h i x
    for (int down = 0; down < 2; ++down) {
      const auto& t = g.cos_theta[down];
      const cplx ex = r * (-mul(t[0], c) + hi(sn)), ey = r * (-mul(t[0], sn) - hi(c));
      Jet<5>* col = &out[4 * (2 * down + p)];
      for (int row = 0; row < 4; ++row) col[row] = Jet<5>{};
      col[0].value = ex;
      col[1].value = ey;
      col[2].value = mul(factor[p], ex);
      col[3].value = mul(factor[p], ey);
      col[2].derivatives[2] = -ratio(col[2].value, z);
      col[3].derivatives[2] = -ratio(col[3].value, z);
      constexpr std::array<std::size_t, 3> slot{0, 3, 4};
      for (int d = 0; d < 3; ++d) {
        const cplx dex = r * (-mul(t[d + 1], c) - mul(t[0], g.dc[d]) + hi(g.ds[d]));
        const cplx dey = r * (-mul(t[d + 1], sn) - mul(t[0], g.ds[d]) - hi(g.dc[d]));
        const std::size_t at = d == 0 ? p : slot[d];
        col[0].derivatives[at] = dex;
        col[1].derivatives[at] = dey;
        col[2].derivatives[at] = mul(factor[p], dex);
        col[3].derivatives[at] = mul(factor[p], dey);
      }
    }
  }
  return true;
}

}  // namespace

template <std::size_t K>
Result<PortMatrix<K>> port_boundary(const std::array<Jet<K>, 2>& ks, const std::array<Jet<K>, 2>& q,
                                    std::uint64_t axis, const Jet<K>& z) {
  const std::uint64_t a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
  const std::array<Jet<K>, 2> factor{Jet<K>::constant(cplx{0.0, 1.0}) / z, Jet<K>::constant(cplx{-0.0, -1.0}) / z};
  PortMatrix<K> out;
  auto wave_vector = [&](const Jet<K>& kz, int down) {
    pw::polarization::JetVector<K> v;
    v[axis] = down ? -kz : kz;
    v[a1] = q[0];
    v[a2] = q[1];
    return v;
  };
  auto fill = [&](int down, std::uint8_t p, const pw::polarization::JetVector<K>& e) {
    Jet<K>* col = &out[4 * (2 * down + p)];
    col[0] = e[a1];
    col[1] = e[a2];
    col[2] = factor[p] * e[a1];
    col[3] = factor[p] * e[a2];
  };
  if constexpr (K == 0) {
    // Equal wavenumbers (an achiral medium): both helicities share one polar
    // frame per direction.
    QX_TRY_ASSIGN(const Jet<K> kz, axial<K>(ks[0], q));
    QX_TRY_ASSIGN(const Jet<K> kz1, axial<K>(ks[1], q));
    if (identical(kz.value, kz1.value)) {
      for (int down = 0; down < 2; ++down) {
        const auto v = wave_vector(kz, down);
        QX_TRY_ASSIGN(const auto pair, pw::polarization::helicity_pair({v[0].value, v[1].value, v[2].value}));
        const auto e = helicities(pair, ks[0].value, v);
        for (std::uint8_t p = 0; p < 2; ++p)
          fill(down, p, {Jet<0>::constant(e[p][0]), Jet<0>::constant(e[p][1]), Jet<0>::constant(e[p][2])});
      }
      return out;
    }
  }
  for (std::uint8_t p = 0; p < 2; ++p) {
    QX_TRY_ASSIGN(const Jet<K> kz, axial<K>(ks[p], q));
    for (int down = 0; down < 2; ++down) {
      QX_TRY_ASSIGN(const auto e, polarisation<K>(wave_vector(kz, down), p, ks[p].value));
      fill(down, p, e);
    }
  }
  return out;
}

template Result<PortMatrix<0>> port_boundary<0>(const std::array<Jet<0>, 2>&, const std::array<Jet<0>, 2>&,
                                                std::uint64_t, const Jet<0>&);
template Result<PortMatrix<1>> port_boundary<1>(const std::array<Jet<1>, 2>&, const std::array<Jet<1>, 2>&,
                                                std::uint64_t, const Jet<1>&);
template Result<PortMatrix<5>> port_boundary<5>(const std::array<Jet<5>, 2>&, const std::array<Jet<5>, 2>&,
                                                std::uint64_t, const Jet<5>&);
template Result<PortMatrix<8>> port_boundary<8>(const std::array<Jet<8>, 2>&, const std::array<Jet<8>, 2>&,
                                                std::uint64_t, const Jet<8>&);
Result<PortMatrix<5>> port_jets(cplx k0, cplx k1, cplx z, const std::array<double, 2>& q, std::uint64_t axis,
                                bool still) {
  // A helicity's modes depend on its own wavenumber and q only: each is taken
  // along (k_p, q1, q2) and placed among the five directions (k0, k1, z, q1,
  // q2); z enters through H = (+-i / z) E. Equal wavenumbers share one polar
  // frame per direction.
  if (axis == 2) {
    PortMatrix<5> out;
    if (normal_z_jets({k0, k1}, z, q, still, out)) return out;
  }
  using J3 = Jet<3>;
  const std::uint64_t a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
  const std::array<J3, 2> qj{still ? J3::constant(q[0]) : J3::variable(q[0], 1),
                             still ? J3::constant(q[1]) : J3::variable(q[1], 2)};
  const std::array<cplx, 2> ks{k0, k1};
  std::array<std::array<pw::polarization::JetVector<3>, 2>, 2> e;  // [helicity][down]
  auto wave_vector = [&](const J3& kz, int down) {
    pw::polarization::JetVector<3> v;
    v[axis] = down ? -kz : kz;
    v[a1] = qj[0];
    v[a2] = qj[1];
    return v;
  };
  if (identical(k0, k1)) {
    QX_TRY_ASSIGN(const J3 kz, axial<3>(J3::variable(k0, 0), qj));
    for (int down = 0; down < 2; ++down) {
      const auto v = wave_vector(kz, down);
      QX_TRY_ASSIGN(const auto pair, pw::polarization::helicity_pair_from_inputs<3>(v));
      const auto both = helicities(pair, k0, v);
      e[0][down] = both[0];
      e[1][down] = both[1];
    }
  } else {
    for (std::uint8_t p = 0; p < 2; ++p) {
      QX_TRY_ASSIGN(const J3 kz, axial<3>(J3::variable(ks[p], 0), qj));
      for (int down = 0; down < 2; ++down) {
        QX_TRY_ASSIGN(e[p][down], polarisation<3>(wave_vector(kz, down), p, ks[p]));
      }
    }
  }
  const Jet<5> zj = Jet<5>::variable(z, 2);
  const std::array<Jet<5>, 2> factor{Jet<5>::constant(cplx{0.0, 1.0}) / zj, Jet<5>::constant(cplx{-0.0, -1.0}) / zj};
  auto place = [](const J3& x, std::size_t p) {
    Jet<5> j = Jet<5>::constant(x.value);
    j.derivatives[p] = x.derivatives[0];
    j.derivatives[3] = x.derivatives[1];
    j.derivatives[4] = x.derivatives[2];
    return j;
  };
  PortMatrix<5> out;
  for (int down = 0; down < 2; ++down)
    for (std::size_t p = 0; p < 2; ++p) {
      Jet<5>* col = &out[4 * (2 * down + p)];
      col[0] = place(e[p][down][a1], p);
      col[1] = place(e[p][down][a2], p);
      col[2] = factor[p] * col[0];
      col[3] = factor[p] * col[1];
    }
  return out;
}

}  // namespace quorix_core::smatrix::interface
