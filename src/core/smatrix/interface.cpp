#include "core/smatrix/interface.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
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
    auto [a, b] = matching([&](int i) { return p0[i].value; }, [&](int i) { return p1[i].value; });
    QX_TRY_ASSIGN(res.inverse, inverse(a));
    res.s4 = identical ? identity4() : product(res.inverse, b);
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
  Matrix4 abar;
  for (int i = 0; i < 16; ++i) abar[i] = -ys[i];
  // Directions (ks[0..3], zs[0..1], q1, q2) as parts of the two ports' own
  // (k0, k1, z, q1, q2); -1 where a port does not depend on one.
  constexpr std::array<int, 8> lower{0, 1, -1, -1, 2, -1, 3, 4}, upper{-1, -1, 0, 1, -1, 2, 3, 4};
  auto part = [](const PortMatrix<5>& p, int d, int i) { return d < 0 ? cplx{} : p[i].derivatives[d]; };
  std::array<cplx, 8> out{};
  for (std::size_t d = 0; d < 8; ++d) {
    auto [da, db] = matching([&](int i) { return part(p0, lower[d], i); }, [&](int i) { return part(p1, upper[d], i); });
    for (int i = 0; i < 16; ++i) out[d] += abar[i] * std::conj(da[i]) + y[i] * std::conj(db[i]);
  }
  return Cotangent{{out[0], out[1], out[2], out[3]}, {out[4], out[5]}, {out[6].real(), out[7].real()}};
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
