#include "core/smatrix/interface.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
#include "core/numerics/passive_root.hpp"
#include "core/pw/polarization.hpp"
#include "core/saved/state.hpp"
#include "core/smatrix/port.hpp"

namespace quorix_core::smatrix::interface {
namespace {

using numerics::jet::Jet;

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
bool is_zero(cplx z) { return z.real() == 0.0 && z.imag() == 0.0; }

Matrix4 identity4() {
  Matrix4 m{};
  for (int i = 0; i < 4; ++i) m[5 * i] = 1.0;
  return m;
}

Matrix4 product(const Matrix4& a, const Matrix4& b) {
  Matrix4 c{};
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 4; ++i) c[i + 4 * j] += numerics::mul(a[i + 4 * k], b[k + 4 * j]);
  return c;
}

Matrix4 adjoint(const Matrix4& a) {
  Matrix4 t;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) t[j + 4 * i] = std::conj(a[i + 4 * j]);
  return t;
}

// The matching pair (A, B) of two port matrices, entry by entry (values or
// derivative parts alike): a column of P1 or P0 with its sign.
template <class Get0, class Get1>
std::pair<Matrix4, Matrix4> matching(Get0&& p0, Get1&& p1) {
  Matrix4 a, b;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      a[r + 4 * c] = c < 2 ? p1(r + 4 * c) : -p0(r + 4 * c);
      b[r + 4 * c] = c < 2 ? p0(r + 4 * c) : -p1(r + 4 * c);
    }
  return {a, b};
}

// A^-1 by LU with partial pivoting (pivot: largest |Re| + |Im|, first on
// ties; an exactly zero pivot leaves its column as it is), then A X = I with
// the pivots' reciprocals (a true division where |pivot|^2 is not normal).
Result<Matrix4> inverse(Matrix4 a) {
  std::array<cplx, 4> reciprocals{};
  std::array<std::pair<int, int>, 4> swaps{};
  int nswaps = 0;
  auto at = [&](int r, int c) -> cplx& { return a[r + 4 * c]; };
  auto size = [](cplx z) { return std::abs(z.real()) + std::abs(z.imag()); };
  for (int j = 0; j < 4; ++j) {
    int pivot = j;
    double best = size(at(j, j));
    for (int r = j + 1; r < 4; ++r)
      if (size(at(r, j)) > best) {
        best = size(at(r, j));
        pivot = r;
      }
    const cplx p = at(pivot, j);
    if (is_zero(p)) continue;
    if (pivot != j) {
      swaps[nswaps++] = {j, pivot};
      for (int c = 0; c < 4; ++c) std::swap(at(j, c), at(pivot, c));
    }
    const cplx reciprocal = std::conj(p) / (p.real() * p.real() + p.imag() * p.imag());
    const double norm = p.real() * p.real() + p.imag() * p.imag();
    if (norm >= 0x1p-1022 && norm <= 0x1p1023) reciprocals[j] = reciprocal;
    for (int r = j + 1; r < 4; ++r) {
      at(r, j) = numerics::mul(at(r, j), reciprocal);
      for (int c = j + 1; c < 4; ++c) at(r, c) -= numerics::mul(at(r, j), at(j, c));
    }
  }
  for (int j = 0; j < 4; ++j)
    if (is_zero(at(j, j))) return Error::singular();
  Matrix4 x = identity4();
  for (int s = 0; s < nswaps; ++s)
    for (int c = 0; c < 4; ++c) std::swap(x[swaps[s].first + 4 * c], x[swaps[s].second + 4 * c]);
  for (int c = 0; c < 4; ++c) {
    cplx* col = &x[4 * c];
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < i; ++k) col[i] -= numerics::mul(at(i, k), col[k]);
    for (int i = 3; i >= 0; --i) {
      for (int k = i + 1; k < 4; ++k) col[i] -= numerics::mul(at(i, k), col[k]);
      if (is_zero(reciprocals[i])) {
        col[i] /= at(i, i);
      } else {
        col[i] = numerics::mul(col[i], reciprocals[i]);
      }
    }
  }
  return x;
}

// Achiral media on both sides (one wavenumber per medium). In the frame
// (rho, phi) of q the tangential fields split into p (E_rho, H_phi) and
// s (E_phi, H_rho): a helicity column is H_phi p + E_phi s with the parity
// modes p = (e, 0, 0, 1) and s = (0, 1, h, 0) (rows E_rho, E_phi, H_rho,
// H_phi), e = z kz / k and h = -kz / (k z) going up, both negated going down.
// With R the rotation of the rows to that frame and C the 2 x 2 helicity
// columns in (p, s), A = R^-1 A_par diag(C1up, C0down) where A_par holds two
// 2 x 2 systems, so A^-1 = diag(C1up^-1, C0down^-1) A_par^-1 R and
// S4 = diag(C1up^-1, C0down^-1) F diag(C0up, C1down) with F the Fresnel
// matrix of the parity modes. The determinants are sums for passive media
// (no cancellation).
using M2 = std::array<cplx, 4>;  // row-major 2 x 2

struct ParityFrame {
  double c = 1.0, s = 0.0;  // q / |q|; (1, 0) at q = 0, as the polarisation frame on the axis
  std::array<cplx, 2> e, h;  // per medium, going up
};

bool in_range(double v) { return v >= 1e-150 && v <= 1e150; }

// False where the general solve must decide: wavenumbers outside the range
// the polarisation frame handles unscaled, or a null wave vector.
bool parity_medium(cplx k, cplx z, const std::array<double, 2>& q, AchiralMedium& out) {
  using numerics::mul;
  using numerics::ratio;
  const double q2 = q[0] * q[0] + q[1] * q[1];
  if (!in_range(std::fmax(std::fabs(k.real()), std::fabs(k.imag()))) || !(q2 == 0.0 || in_range(std::sqrt(q2))))
    return false;
  // The axial wavenumber as the port matrices take it.
  const cplx kz = numerics::passive_root(k, numerics::complex_sqrt(k * k - q[0] * q[0] - q[1] * q[1]));
  if (is_zero(mul(kz, kz) + q2)) return false;
  const cplx r = ratio(kz, k);
  out = {kz, mul(z, r), ratio(r, z)};
  return true;
}

bool parity_frame(const std::array<double, 2>& q, const AchiralMedium& lower, const AchiralMedium& upper,
                  ParityFrame& f) {
  const double qn = std::hypot(q[0], q[1]);
  if (qn > 0.0) {
    f.c = q[0] / qn;
    f.s = q[1] / qn;
  }
  f.e = {lower.e, upper.e};
  f.h = {lower.h, upper.h};
  return true;
}

bool parity_frame(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs, const std::array<double, 2>& q,
                  ParityFrame& f) {
  AchiralMedium lower, upper;
  return parity_medium(ks[0], zs[0], q, lower) && parity_medium(ks[2], zs[1], q, upper) &&
         parity_frame(q, lower, upper, f);
}

bool inverse2(const M2& m, M2& out) {
  using numerics::mul;
  const cplx det = mul(m[0], m[3]) - mul(m[1], m[2]);
  if (is_zero(det)) return false;
  const cplx r = numerics::ratio(1.0, det);
  out = {mul(m[3], r), -mul(m[1], r), -mul(m[2], r), mul(m[0], r)};
  return true;
}

// A_par^-1 and F per parity. p: rows (E_rho, H_phi), columns (1 up, 0 down);
// s: rows (E_phi, H_rho). False where a determinant vanishes.
struct ParityBlocks {
  M2 mp, ms, fp, fs;
};

bool parity_blocks(const ParityFrame& f, ParityBlocks& b) {
  using numerics::mul;
  const auto& e = f.e;
  const auto& h = f.h;
  const cplx det_p = -e[0] - e[1], det_s = -h[1] - h[0];
  if (is_zero(det_p) || is_zero(det_s)) return false;
  const cplx rp = numerics::ratio(1.0, det_p), rs = numerics::ratio(1.0, det_s);
  auto& [mp, ms, fp, fs] = b;
  mp = {-rp, -mul(e[0], rp), -rp, mul(e[1], rp)};
  ms = {-mul(h[0], rs), rs, mul(h[1], rs), rs};
  // F = A_par^-1 B_par: B_p = [[e0, e1], [1, -1]], B_s = [[1, -1], [-h0, -h1]].
  fp = {mul(mp[0], e[0]) + mp[1], mul(mp[0], e[1]) - mp[1], mul(mp[2], e[0]) + mp[3], mul(mp[2], e[1]) - mp[3]};
  fs = {ms[0] - mul(ms[1], h[0]), -ms[0] - mul(ms[1], h[1]), ms[2] - mul(ms[3], h[0]), -ms[2] - mul(ms[3], h[1])};
  return true;
}

// `cinv` = (C1up^-1, C0down^-1), `cols` = (C0up, C1down). False where a
// determinant vanishes or a value is not finite.
bool parity_solve(const ParityFrame& f, const std::array<M2, 2>& cinv, const std::array<M2, 2>& cols, Matrix4& inv,
                  Matrix4& s4) {
  using numerics::mul;
  ParityBlocks b;
  if (!parity_blocks(f, b)) return false;
  const auto& [mp, ms, fp, fs] = b;
  const double c = f.c, s = f.s;
  for (int i = 0; i < 2; ++i) {
    // Rows p and s of A_par^-1 R for unknown block i, columns (E1, E2, H1, H2).
    const std::array<cplx, 4> rp_row{c * mp[2 * i], s * mp[2 * i], -s * mp[2 * i + 1], c * mp[2 * i + 1]};
    const std::array<cplx, 4> rs_row{-s * ms[2 * i], c * ms[2 * i], c * ms[2 * i + 1], s * ms[2 * i + 1]};
    const M2& ci = cinv[i];
    for (int hh = 0; hh < 2; ++hh)
      for (int col = 0; col < 4; ++col)
        inv[(2 * i + hh) + 4 * col] = mul(ci[2 * hh], rp_row[col]) + mul(ci[2 * hh + 1], rs_row[col]);
    for (int j = 0; j < 2; ++j) {
      const cplx dp = fp[2 * i + j], ds = fs[2 * i + j];
      const M2& cj = cols[j];
      // (C_i^-1 diag(dp, ds)) C_j
      const M2 left{mul(ci[0], dp), mul(ci[1], ds), mul(ci[2], dp), mul(ci[3], ds)};
      for (int r = 0; r < 2; ++r)
        for (int cc = 0; cc < 2; ++cc)
          s4[(2 * i + r) + 4 * (2 * j + cc)] = mul(left[2 * r], cj[cc]) + mul(left[2 * r + 1], cj[2 + cc]);
    }
  }
  for (int k = 0; k < 16; ++k)
    if (!finite(inv[k]) || !finite(s4[k])) return false;
  return true;
}

// Any normal: C from the port matrices' columns rotated to (rho, phi).
bool achiral_from_ports(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs, const std::array<double, 2>& q,
                        const PortMatrix<0>& p0, const PortMatrix<0>& p1, Matrix4& inv, Matrix4& s4) {
  ParityFrame f;
  if (!parity_frame(ks, zs, q, f)) return false;
  auto parity_columns = [&](const PortMatrix<0>& p, int down) {
    M2 m;
    for (int h = 0; h < 2; ++h) {
      const Jet<0>* col = &p[4 * (2 * down + h)];
      m[h] = -f.s * col[2].value + f.c * col[3].value;      // H_phi
      m[2 + h] = -f.s * col[0].value + f.c * col[1].value;  // E_phi
    }
    return m;
  };
  std::array<M2, 2> cinv;
  const std::array<M2, 2> cols{parity_columns(p0, 0), parity_columns(p1, 1)};
  if (!inverse2(parity_columns(p1, 0), cinv[0]) || !inverse2(parity_columns(p0, 1), cinv[1])) return false;
  return parity_solve(f, cinv, cols, inv, s4);
}

// Normal z: the polarisation frame is the frame of q, so a helicity vector is
// (N -+ M) / sqrt 2 with M = -i phi and N in the (rho, z) plane: E_phi is
// +-i / sqrt 2 and H_phi = +-(i / z) E_phi, whatever the direction. Hence
// C = [[w, w], [i r, -i r]] with w = -r / z, C^-1 = [[v, -i r], [v, i r]] with
// v = -r z (r = 1 / sqrt 2), and each block of S4 is
// [[P + S, P - S], [P - S, P + S]] / 2 with P = (z_i / z_j) F_p, S = F_s.
bool achiral_normal_z(const ParityFrame& f, const std::array<cplx, 2>& zs, Matrix4& inv, Matrix4& s4) {
  using numerics::mul;
  ParityBlocks b;
  if (!parity_blocks(f, b)) return false;
  const auto& [mp, ms, fp, fs] = b;
  const double c = f.c, s = f.s, r = pw::polarization::kHalfRoot2;
  const std::array<cplx, 4> scale{numerics::ratio(zs[1], zs[0]), 1.0, 1.0, numerics::ratio(zs[0], zs[1])};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      const cplx p = mul(scale[2 * i + j], fp[2 * i + j]), t = fs[2 * i + j];
      const cplx sum = 0.5 * (p + t), difference = 0.5 * (p - t);
      s4[(2 * i) + 4 * (2 * j)] = sum;
      s4[(2 * i) + 4 * (2 * j + 1)] = difference;
      s4[(2 * i + 1) + 4 * (2 * j)] = difference;
      s4[(2 * i + 1) + 4 * (2 * j + 1)] = sum;
    }
    // Rows of A^-1 for unknown block i (medium 1 up, medium 0 down):
    // v (row p of A_par^-1 R) -+ i r (row s of A_par^-1 R).
    const cplx z = zs[1 - i];
    const cplx vp0 = -r * mul(z, mp[2 * i]), vp1 = -r * mul(z, mp[2 * i + 1]);
    const cplx t0{-r * ms[2 * i].imag(), r * ms[2 * i].real()}, t1{-r * ms[2 * i + 1].imag(), r * ms[2 * i + 1].real()};
    const std::array<cplx, 4> a{c * vp0, s * vp0, -s * vp1, c * vp1}, d{-s * t0, c * t0, c * t1, s * t1};
    for (int col = 0; col < 4; ++col) {
      inv[2 * i + 4 * col] = a[col] - d[col];
      inv[2 * i + 1 + 4 * col] = a[col] + d[col];
    }
  }
  for (int k = 0; k < 16; ++k)
    if (!finite(inv[k]) || !finite(s4[k])) return false;
  return true;
}


SMatrix blocks(const Matrix4& s4) {
  SMatrix s;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      Matrix b(2, 2);
      for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 2; ++r) b(r, c) = s4[(2 * i + r) + 4 * (2 * j + c)];
      s[2 * i + j] = std::move(b);
    }
  return s;
}

template <std::size_t K>
std::array<Jet<K>, 2> pair(cplx a, cplx b) {
  return {Jet<K>::constant(a), Jet<K>::constant(b)};
}

}  // namespace

Status check_inputs(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs, const std::array<double, 2>& q,
                    std::uint64_t axis) {
  bool ok = axis <= 2 && std::isfinite(q[0]) && std::isfinite(q[1]);
  for (const cplx& k : ks) ok = ok && finite(k) && !is_zero(k);
  for (const cplx& z : zs) ok = ok && finite(z) && !is_zero(z);
  if (!ok) {
    return Error::invalid_input(
        "interface requires finite transverse components, nonzero finite wavenumbers/impedances, and a Cartesian "
        "normal");
  }
  return {};
}

std::optional<AchiralMedium> achiral_medium(cplx k, cplx z, const std::array<double, 2>& q) {
  AchiralMedium m;
  if (!parity_medium(k, z, q, m)) return std::nullopt;
  return m;
}

bool achiral_normal_z(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs, const std::array<double, 2>& q,
                      bool fixed_q, const AchiralMedium& lower, const AchiralMedium& upper, InterfaceResidual& out) {
  const bool identical = ks[0] == ks[2] && ks[1] == ks[3] && zs[0] == zs[1];
  if (identical || ks[0] != ks[1] || ks[2] != ks[3]) return false;
  ParityFrame f;
  parity_frame(q, lower, upper, f);
  if (!achiral_normal_z(f, zs, out.inverse, out.s4)) return false;
  out.ks = ks;
  out.zs = zs;
  out.q = q;
  out.axis = 2;
  out.fixed_q = fixed_q;
  out.differentiable = true;
  return true;
}

std::optional<InterfaceResidual> achiral_normal_z(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs,
                                                 const std::array<double, 2>& q, bool fixed_q) {
  if (ks[0] != ks[1] || ks[2] != ks[3]) return std::nullopt;
  const auto lower = achiral_medium(ks[0], zs[0], q);
  const auto upper = achiral_medium(ks[2], zs[1], q);
  std::optional<InterfaceResidual> res{std::in_place};
  if (!lower || !upper || !achiral_normal_z(ks, zs, q, fixed_q, *lower, *upper, *res)) return std::nullopt;
  return res;
}

Result<InterfaceResidual> from_ports(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs,
                                     const std::array<double, 2>& q, std::uint64_t axis, bool fixed_q,
                                     const PortMatrix<0>& p0, const PortMatrix<0>& p1) {
  InterfaceResidual res;
  res.ks = ks;
  res.zs = zs;
  res.q = q;
  res.axis = axis;
  res.fixed_q = fixed_q;
  const bool identical = ks[0] == ks[2] && ks[1] == ks[3] && zs[0] == zs[1];
  bool threshold = false;
  if (identical) {
    for (int p = 0; p < 2 && !threshold; ++p) {
      const double re = ks[p].real(), im = ks[p].imag();
      threshold = 2.0 * re * im == 0.0 && re * re - im * im - q[0] * q[0] - q[1] * q[1] == 0.0;
    }
  }
  if (threshold) {
    res.s4 = identity4();
  } else {
    const bool achiral = !identical && ks[0] == ks[1] && ks[2] == ks[3];
    ParityFrame f;
    const bool closed = achiral && (axis == 2 ? parity_frame(ks, zs, q, f) && achiral_normal_z(f, zs, res.inverse, res.s4)
                                              : achiral_from_ports(ks, zs, q, p0, p1, res.inverse, res.s4));
    if (!closed) {
      auto [a, b] = matching([&](int i) { return p0[i].value; }, [&](int i) { return p1[i].value; });
      QX_TRY_ASSIGN(res.inverse, inverse(a));
      res.s4 = identical ? identity4() : product(res.inverse, b);
    }
    res.differentiable = true;
  }
  for (const cplx& v : res.s4)
    if (!finite(v)) return Error::singular();
  return res;
}

Result<std::pair<SMatrix, InterfaceResidual>> interface(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs,
                                                        const std::array<double, 2>& q, std::uint64_t axis,
                                                        bool fixed_q) {
  QX_TRY(check_inputs(ks, zs, q, axis));
  if (axis == 2) {
    if (auto res = achiral_normal_z(ks, zs, q, fixed_q)) return std::pair{blocks(res->s4), *res};
  }
  const auto qj = pair<0>(q[0], q[1]);
  QX_TRY_ASSIGN(const PortMatrix<0> p0, port_boundary<0>(pair<0>(ks[0], ks[1]), qj, axis, Jet<0>::constant(zs[0])));
  QX_TRY_ASSIGN(const PortMatrix<0> p1, port_boundary<0>(pair<0>(ks[2], ks[3]), qj, axis, Jet<0>::constant(zs[1])));
  QX_TRY_ASSIGN(InterfaceResidual res, from_ports(ks, zs, q, axis, fixed_q, p0, p1));
  return std::pair{blocks(res.s4), res};
}

Result<SMatrix> InterfaceResidual::pushforward(const std::array<cplx, 4>& dks, const std::array<cplx, 2>& dzs,
                                               const std::array<double, 2>& dq_in) const {
  bool ok = std::isfinite(dq_in[0]) && std::isfinite(dq_in[1]);
  for (const cplx& v : dks) ok = ok && finite(v);
  for (const cplx& v : dzs) ok = ok && finite(v);
  if (!ok) return Error::invalid_input("interface tangents must be finite");
  if (!differentiable) return Error::invalid_input(kThreshold);
  const bool still = fixed_q || (axis == 2 && q[0] == 0.0 && q[1] == 0.0);
  const std::array<double, 2> dq = still ? std::array<double, 2>{0.0, 0.0} : dq_in;
  const std::array<Jet<1>, 2> qj{Jet<1>{q[0], {dq[0]}}, Jet<1>{q[1], {dq[1]}}};
  QX_TRY_ASSIGN(const PortMatrix<1> p0, port_boundary<1>({Jet<1>{ks[0], {dks[0]}}, Jet<1>{ks[1], {dks[1]}}}, qj, axis,
                                                        Jet<1>{zs[0], {dzs[0]}}));
  QX_TRY_ASSIGN(const PortMatrix<1> p1, port_boundary<1>({Jet<1>{ks[2], {dks[2]}}, Jet<1>{ks[3], {dks[3]}}}, qj, axis,
                                                        Jet<1>{zs[1], {dzs[1]}}));
  auto [da, db] = matching([&](int i) { return p0[i].derivatives[0]; }, [&](int i) { return p1[i].derivatives[0]; });
  const Matrix4 das = product(da, s4);
  Matrix4 rhs;
  for (int i = 0; i < 16; ++i) rhs[i] = db[i] - das[i];
  SMatrix ds = blocks(product(inverse, rhs));
  QX_TRY(dimension(ds));
  return ds;
}

Result<InterfaceResidual::Cotangent> InterfaceResidual::pullback(const SMatrix& c) const {
  QX_TRY_ASSIGN(const std::uint64_t n, dimension(c));
  if (n != 2) return Error::invalid_input("interface cotangent blocks must be 2 by 2");
  if (!differentiable) return Error::invalid_input(kThreshold);
  Matrix4 w;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int cc = 0; cc < 2; ++cc)
        for (int r = 0; r < 2; ++r) w[(2 * i + r) + 4 * (2 * j + cc)] = c[2 * i + j](r, cc);
  const bool still = fixed_q || (axis == 2 && q[0] == 0.0 && q[1] == 0.0);
  QX_TRY_ASSIGN(const PortMatrix<5> p0, port_jets(ks[0], ks[1], zs[0], q, axis, still));
  QX_TRY_ASSIGN(const PortMatrix<5> p1, port_jets(ks[2], ks[3], zs[1], q, axis, still));
  return pullback_from_ports(w, p0, p1);
}

Result<InterfaceResidual::Cotangent> InterfaceResidual::pullback_from_ports(const Matrix4& w, const PortMatrix<5>& p0,
                                                                           const PortMatrix<5>& p1) const {
  if (!differentiable) return Error::invalid_input(kThreshold);
  const Matrix4 y = product(adjoint(inverse), w);
  const Matrix4 ys = product(y, adjoint(s4));
  // With Abar = -Y S^H, the cotangent of a port entry is what multiplies it in
  // A and B: the lower port stands in B's first two columns and (negated) in
  // A's last two, the upper one the other way round.
  Matrix4 g0, g1;
  for (int i = 0; i < 16; ++i) {
    const bool left = i < 8;
    g0[i] = left ? y[i] : ys[i];
    g1[i] = left ? -ys[i] : -y[i];
  }
  // Each port along its own (k0, k1, z, q1, q2). A helicity's wavenumber
  // moves only its own columns (0 and 2, or 1 and 3), z only the H rows.
  auto along = [](const Matrix4& g, const PortMatrix<5>& p) {
    std::array<cplx, 5> out{};
    auto add = [&](std::size_t d, int i) { out[d] += numerics::mul(g[i], std::conj(p[i].derivatives[d])); };
    for (int col = 0; col < 4; ++col)
      for (int row = 0; row < 4; ++row) {
        const int i = row + 4 * col;
        add(col % 2, i);
        if (row >= 2) add(2, i);
        add(3, i);
        add(4, i);
      }
    return out;
  };
  const auto lower = along(g0, p0), upper = along(g1, p1);
  return Cotangent{{lower[0], lower[1], upper[0], upper[1]},
                   {lower[2], upper[2]},
                   {(lower[3] + upper[3]).real(), (lower[4] + upper[4]).real()}};
}

// ks (4 complex) | zs (2 complex) | q (2 f64) | axis u64 | fixed_q u8 | differentiable u8 | A^-1 | S4
void InterfaceResidual::write_state(quorix_core::saved::Writer& w) const {
  for (const cplx& v : ks) w.complex(v);
  for (const cplx& v : zs) w.complex(v);
  for (double v : q) w.f64(v);
  w.usize(axis);
  w.flag(fixed_q);
  w.flag(differentiable);
  for (const cplx& v : inverse) w.complex(v);
  for (const cplx& v : s4) w.complex(v);
}

Result<quorix_core::saved::Bytes> InterfaceResidual::save_state() const {
  return quorix_core::saved::save_exact(kStateSize, [&](quorix_core::saved::Writer& w) { write_state(w); });
}

Result<InterfaceResidual> InterfaceResidual::read_state(quorix_core::saved::Reader& in) {
  using quorix_core::saved::invalid;
  using quorix_core::saved::read_complex;
  InterfaceResidual r;
  for (cplx& v : r.ks) {
    QX_TRY_ASSIGN(v, read_complex(in));
  }
  for (cplx& v : r.zs) {
    QX_TRY_ASSIGN(v, read_complex(in));
  }
  for (double& v : r.q) {
    QX_TRY_ASSIGN(v, quorix_core::saved::read_f64(in));
  }
  QX_TRY_ASSIGN(r.axis, in.usize());
  QX_TRY_ASSIGN(const std::uint8_t fixed, in.byte());
  QX_TRY_ASSIGN(const std::uint8_t diff, in.byte());
  if (r.axis > 2 || fixed > 1 || diff > 1) return invalid();
  r.fixed_q = fixed == 1;
  r.differentiable = diff == 1;
  for (cplx& v : r.inverse) {
    QX_TRY_ASSIGN(v, read_complex(in));
  }
  if (!r.differentiable) r.inverse = {};
  for (cplx& v : r.s4) {
    QX_TRY_ASSIGN(v, read_complex(in));
  }
  return r;
}

Result<InterfaceResidual> InterfaceResidual::from_state(quorix_core::saved::ByteView bytes) {
  if (bytes.size() != kStateSize) return quorix_core::saved::invalid();
  quorix_core::saved::Reader in(bytes);
  QX_TRY_ASSIGN(InterfaceResidual r, read_state(in));
  QX_TRY(std::move(in).finish());
  return r;
}

}  // namespace quorix_core::smatrix::interface
