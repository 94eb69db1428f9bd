#include "core/special/bessel/kernel.hpp"

#include <cmath>
#include <numbers>

#include "core/numerics/complex.hpp"
#include "core/special/bessel/series.hpp"
#include "platform/bessel/cbessel.hpp"

namespace quorix_core::special::bessel {
namespace {

using numerics::mul;
using numerics::ratio;

constexpr double pi = std::numbers::pi;

Error library_error(cbessel::Status st) { return Error::special_function(cbessel::message(st)); }

Result<cplx> library_j(double order, cplx z) {
  cplx v;
  const auto st = cbessel::besselj(order, z, v);
  if (st != cbessel::Status::ok) return library_error(st);
  return v;
}

Result<cplx> library_y(double order, cplx z) {
  cplx v;
  const auto st = cbessel::bessely(order, z, v);
  if (st != cbessel::Status::ok) return library_error(st);
  return v;
}

Result<cplx> library_hankel(int kind, double order, cplx z) {
  cplx v;
  const auto st = cbessel::hankel(kind, order, z, v);
  if (st != cbessel::Status::ok) return library_error(st);
  return v;
}

// Negative order of J or Y: C_{-a} from C_a (and the other kind), DLMF 10.2.3
// and 10.4.1. first_kind selects J.
Result<cplx> reflected(bool first_kind, double mu, cplx z) {
  const double a = std::fabs(mu);
  if (a == std::trunc(a) && a < 0x1p63) {
    const auto ai = static_cast<std::int64_t>(a);
    QX_TRY_ASSIGN(const cplx v, first_kind ? library_j(a, z) : library_y(a, z));
    return (ai & 1) ? -v : v;
  }
  QX_TRY_ASSIGN(const cplx j, library_j(a, z));
  QX_TRY_ASSIGN(const cplx y, library_y(a, z));
  const double c = cos_pi(a), s = sin_pi(a);
  if (first_kind) return j * c - y * s;  // J_{-a} = cos(a pi) J_a - sin(a pi) Y_a
  return j * s + y * c;                  // Y_{-a} = sin(a pi) J_a + cos(a pi) Y_a
}

bool finite(cplx v) { return numerics::is_finite(v); }

// A non-negative integer order of the range the recurrences serve.
bool integer_order(double order) { return order >= 0.0 && order <= 1e5 && order == std::trunc(order); }

}  // namespace

double cos_pi(double a) noexcept {
  const double r = std::fmod(a, 2.0);
  if (r == 0.0) return 1.0;
  if (r == 0.5 || r == 1.5) return 0.0;
  if (r == 1.0) return -1.0;
  if (r < 0.5) return std::cos(pi * r);
  if (r < 1.0) return -std::cos(pi * (1.0 - r));
  if (r < 1.5) return -std::cos(pi * (r - 1.0));
  return std::cos(pi * (2.0 - r));
}

double sin_pi(double a) noexcept {
  const double r = std::fmod(a, 2.0);
  if (r == 0.0 || r == 1.0) return 0.0;
  if (r == 0.5) return 1.0;
  if (r == 1.5) return -1.0;
  if (r < 0.5) return std::sin(pi * r);
  if (r < 1.0) return std::sin(pi * (1.0 - r));
  if (r < 1.5) return -std::sin(pi * (r - 1.0));
  return -std::sin(pi * (2.0 - r));
}

cplx spherical_factor(cplx z) noexcept {
  // q = pi / (2z) from w = 2z and d = |w|^2; a -0 imaginary part on the
  // negative axis makes the principal root -i sqrt(|q|), the value from above.
  double wx = 2.0 * z.real(), wy = 2.0 * z.imag();
  double d = wx * wx + wy * wy;
  // For |z| below about 7e-155, d is subnormal (digits lost) or zero (an
  // infinite factor where s is finite): there w is scaled by 2^600 exactly,
  // so that q = 2^600 q', and the root is sqrt(q') 2^300. z = 0 stays NaN.
  double back = 1.0;
  if (d < 0x1p-1022 && (wx != 0.0 || wy != 0.0)) {
    wx = std::scalbn(wx, 600);
    wy = std::scalbn(wy, 600);
    d = wx * wx + wy * wy;
    back = 0x1p300;
  }
  double qi = 0.0 - (wy * pi) / d;
  if (z.real() < 0.0 && z.imag() == 0.0) qi = -0.0;
  const cplx s = numerics::complex_sqrt({(wx * pi) / d, qi});
  return {s.real() * back, s.imag() * back};
}

Result<cplx> bessel_raw(BesselKind kind, bool spherical, double order, cplx z) {
  cplx v;
  if (spherical && integer_order(order)) {
    cbessel::Status st;
    if (cbessel::spherical_pair(static_cast<cbessel::Kind>(kind), static_cast<std::int64_t>(order), z, 1, &v, st)) {
      if (st != cbessel::Status::ok) return library_error(st);
      return v;
    }
  }
  const double mu = spherical ? order + 0.5 : order;
  switch (kind) {
    case BesselKind::J: {
      QX_TRY_ASSIGN(v, mu >= 0.0 ? library_j(mu, z) : reflected(true, mu, z));
      break;
    }
    case BesselKind::Y: {
      QX_TRY_ASSIGN(v, mu >= 0.0 ? library_y(mu, z) : reflected(false, mu, z));
      break;
    }
    case BesselKind::H1:
    case BesselKind::H2: {
      QX_TRY_ASSIGN(v, library_hankel(kind == BesselKind::H1 ? 1 : 2, mu, z));
      break;
    }
  }
  if (spherical) v = mul(v, spherical_factor(z));
  return v;
}

Result<std::vector<cplx>> sequence(BesselKind kind, std::uint64_t count, double order, cplx z) {
  std::vector<cplx> out(static_cast<std::size_t>(count));
  const auto st = cbessel::sequence(static_cast<cbessel::Kind>(kind), order, z,
                                    static_cast<std::size_t>(count), out.data());
  if (st != cbessel::Status::ok) return library_error(st);
  return out;
}

Result<std::pair<cplx, cplx>> spherical_pair(BesselKind kind, double order, cplx z) {
  cplx a, b;
  if (integer_order(order)) {
    cplx v[2];
    cbessel::Status st;
    if (cbessel::spherical_pair(static_cast<cbessel::Kind>(kind), static_cast<std::int64_t>(order), z, 2, v, st)) {
      if (st != cbessel::Status::ok) return library_error(st);
      return std::pair{v[0], v[1]};
    }
  }
  // One run of two orders; J and Y of negative orders reflect each order by itself.
  if (kind == BesselKind::H1 || kind == BesselKind::H2 || order + 0.5 >= 0.0) {
    QX_TRY_ASSIGN(const auto values, sequence(kind, 2, order + 0.5, z));
    if (values.size() != 2) return Error::special_function("invalid Bessel sequence length");
    a = values[0];
    b = values[1];
  } else {
    QX_TRY_ASSIGN(a, bessel_raw(kind, false, order + 0.5, z));
    QX_TRY_ASSIGN(b, bessel_raw(kind, false, (order + 1.0) + 0.5, z));
  }
  const cplx s = spherical_factor(z);
  return std::pair{mul(a, s), mul(b, s)};
}

Result<std::pair<cplx, cplx>> hankel_below(std::int32_t n, cplx z) {
  const double first = n == 0 ? 0.0 : static_cast<double>(static_cast<std::int64_t>(n) - 1);
  QX_TRY_ASSIGN(const auto values, sequence(BesselKind::H1, 2, first, z));
  if (values.size() != 2) return Error::special_function("invalid Bessel sequence length");
  if (n == 0) return std::pair{-values[1], values[0]};  // H1_{-1} = -H1_1
  return std::pair{values[0], values[1]};
}

namespace {

// |z| < 0.5, where the sixteen-term regular series reach full precision
// (the cheap box test first).
bool series_argument(cplx z) {
  return std::fabs(z.real()) < 0.5 && std::fabs(z.imag()) < 0.5 && std::hypot(z.real(), z.imag()) < 0.5;
}

Result<cplx> evaluate(BesselKind kind, bool spherical, std::uint8_t derivative, double nu, cplx z) {
  // Small-argument spherical J of integer order: the regular series, also at z = 0.
  if (spherical && kind == BesselKind::J && series_argument(z) && nu == std::trunc(nu) && nu >= 0.0 &&
      nu <= 256.0) {
    const RadialTriple t = regular_spherical_series(static_cast<std::uint32_t>(nu), z);
    return derivative == 0 ? t.value : derivative == 1 ? t.first : t.second;
  }
  if (derivative == 0) return bessel_raw(kind, spherical, nu, z);
  if (spherical && kind == BesselKind::Y && nu == -1.0 && series_argument(z) && z != 0.0) {
    // y_{-1} = j_0 (DLMF 10.47.15). Near 0 the form nu f / z - f_{nu+1} below
    // cancels two terms of size 1/|z| to leave -z/3 (a loss of about 6/|z|^2);
    // f_{nu-1} - (nu + 1) f / z = y_{-2} = -j_1 does not cancel, and the
    // regular series of j_0 gives it with the second derivative. At z = 0 a
    // Y function fails, as its value does.
    const RadialTriple t = regular_spherical_series(0, z);
    return derivative == 1 ? t.first : t.second;
  }
  if (spherical) {
    // f'_nu = nu f_nu / z - f_{nu+1}, and the spherical Bessel equation
    // f'' = nu(nu+1) f / z^2 - 2 f' / z - f (DLMF 10.51.2, 10.47.1).
    QX_TRY_ASSIGN(const auto pair, spherical_pair(kind, nu, z));
    const auto [a, b] = pair;
    const cplx d1 = nu * ratio(a, z) - b;
    if (derivative == 1) return d1;
    return (nu * (nu + 1.0)) * ratio(ratio(a, z), z) - 2.0 * ratio(d1, z) - a;
  }
  if ((kind == BesselKind::J || kind == BesselKind::Y) && nu - derivative < 0.0) {
    // C' = (C_{nu-1} - C_{nu+1})/2, C'' = (C_{nu-2} - 2C_nu + C_{nu+2})/4 (10.6.7);
    // orders below zero reflect each order by itself.
    if (derivative == 1) {
      if (nu == 0.0) {
        QX_TRY_ASSIGN(const cplx c1, bessel_raw(kind, false, 1.0, z));
        return -c1;
      }
      QX_TRY_ASSIGN(const cplx lo, bessel_raw(kind, false, nu - 1.0, z));
      QX_TRY_ASSIGN(const cplx hi, bessel_raw(kind, false, nu + 1.0, z));
      return (lo - hi) * 0.5;
    }
    QX_TRY_ASSIGN(const cplx lo, bessel_raw(kind, false, nu - 2.0, z));
    QX_TRY_ASSIGN(const cplx mid, bessel_raw(kind, false, nu, z));
    QX_TRY_ASSIGN(const cplx hi, bessel_raw(kind, false, nu + 2.0, z));
    return (lo - 2.0 * mid + hi) * 0.25;
  }
  if (derivative == 1 && nu == 0.0) {
    QX_TRY_ASSIGN(const cplx c1, bessel_raw(kind, false, 1.0, z));
    return -c1;
  }
  // The three or five orders around nu from one sequence.
  const double d = derivative;
  QX_TRY_ASSIGN(const auto v, sequence(kind, 2u * derivative + 1u, nu - d, z));
  if (v.size() == 3) return (v[0] - v[2]) * 0.5;
  if (v.size() == 5) return (v[0] - 2.0 * v[2] + v[4]) * 0.25;
  return Error::special_function("invalid Hankel sequence length");
}

}  // namespace

bool hankel1_pair(const double order[2], const cplx z[2], cplx out[2]) noexcept {
  // The fast path takes finite z and integer orders only, where bessel() adds
  // nothing to the library's value (no subnormal order, a finite result).
  return cbessel::hankel1_pair(order, z, out);
}

bool besselj_pair(const double order[2], const cplx z[2], cplx out[2]) noexcept {
  return cbessel::besselj_pair(order, z, out);  // as hankel1_pair
}

int besselj_pair_path(double order, cplx z) noexcept { return cbessel::besselj_pair_path(order, z); }

bool bessel_run(BesselKind kind, bool spherical, std::uint8_t derivative, double order, cplx z,
                std::size_t count, cplx* out) noexcept {
  if (count == 0 || count > kRunMax || derivative > 1 || !finite(z) || z == 0.0) return false;
  // Orders from 0 (or 1 for the cylindrical derivatives, which reach nu - 1)
  // up to where single values stay well inside the recurrence range.
  const bool cyl_d = derivative == 1 && !spherical;
  if (!(order >= (cyl_d ? 1.0 : 0.0) || order == 0.0) || order > 1000.0) return false;
  if (order != 0.0 && order < 0x1p-1022) return false;
  if (spherical && kind == BesselKind::J && std::hypot(z.real(), z.imag()) < 0.5) return false;
  // Orders first .. first + m - 1 of C (or of the spherical f: C at + 1/2).
  const bool from_zero = cyl_d && order == 0.0;
  const double first = cyl_d && !from_zero ? order - 1.0 : order;
  const std::size_t m = count + (derivative == 0 ? 0 : spherical || from_zero ? 1 : 2);
  cplx c[kRunMax + 2];
  if (cbessel::sequence(static_cast<cbessel::Kind>(kind), spherical ? first + 0.5 : first, z, m, c) !=
      cbessel::Status::ok)
    return false;
  if (spherical) {
    const cplx s = spherical_factor(z);
    for (std::size_t k = 0; k < m; ++k) c[k] = mul(c[k], s);
  }
  for (std::size_t k = 0; k < count; ++k) {
    cplx v;
    if (derivative == 0) {
      v = c[k];
    } else if (spherical) {  // f'_nu = nu f_nu / z - f_{nu+1}
      v = (order + static_cast<double>(k)) * ratio(c[k], z) - c[k + 1];
    } else if (from_zero) {  // C'_0 = -C_1, C'_nu = (C_{nu-1} - C_{nu+1})/2
      v = k == 0 ? -c[1] : (c[k - 1] - c[k + 1]) * 0.5;
    } else {
      v = (c[k] - c[k + 2]) * 0.5;
    }
    if (!finite(v)) return false;
    out[k] = v;
  }
  return true;
}

Result<cplx> bessel(BesselKind kind, bool spherical, std::uint8_t derivative, double order, cplx z) {
  if (!std::isfinite(order) || !numerics::is_finite(z) || derivative > 2)
    return Error::invalid_input("finite order/argument and derivative 0, 1 or 2 required");
  // A subnormal order is +0 (a zero keeps its sign).
  if (order != 0.0 && std::fabs(order) < 0x1p-1022) order = 0.0;
  QX_TRY_ASSIGN(const cplx v, evaluate(kind, spherical, derivative, order, z));
  if (!finite(v)) return Error::special_function("non-finite Bessel result");
  return v;
}

}  // namespace quorix_core::special::bessel
