/*
 * Builds the 4 x 4 interface matrix of interface.hpp from stored Riccati values, and alongside it
 * its directional derivative by the product rule. For each outer helicity s and inner helicity t,
 * one prefactor F multiplies two brackets that pair the outer values with the inner regular (c =
 * 0) or outgoing (c = 1) set. interface() computes M by the same steps as interface_matrix and
 * adds dF and the bracket derivatives beside it.
 */
#include "core/coeffs/mie/interface.hpp"

#include "core/numerics/complex.hpp"

namespace quorix_core::coeffs::mie {

namespace {

using numerics::div;
using numerics::mul;
using small::Mat4;

constexpr cplx kMinusHalfI{0.0, -0.5};

// Inner values (f, fd) of kind c and their z-derivatives.
struct InnerValues {
  cplx f, fd, f_z, fd_z;
};

InnerValues inner_values(const Riccati& in, int c) noexcept {
  if (c == 0) return {in.j, in.jd, in.j_z, in.jd_z};
  return {in.h, in.hd, in.h_z, in.hd_z};
}

// F = z^2 (-i/2)(rho + sigma)
cplx prefactor(cplx z, cplx rho, double sigma) noexcept {
  return mul(mul(mul(z, z), kMinusHalfI), rho + sigma);
}

// The brackets (hd f - sigma h fd, jd f - sigma j fd) of an outer value set.
std::pair<cplx, cplx> brackets(const Riccati& out, const InnerValues& in, double sigma) noexcept {
  return {mul(out.hd, in.f) - sigma * mul(out.h, in.fd), mul(out.jd, in.f) - sigma * mul(out.j, in.fd)};
}

}  // namespace

Mat4 interface_matrix(const RiccatiSet& riccati, const Arguments& z, const Impedances& impedances,
                      bool core) noexcept {
  const cplx rho = div(impedances[1], impedances[0]);
  Mat4 m;
  for (int s = 0; s < 2; ++s) {
    const Riccati& out = riccati[2 + s];
    for (int t = 0; t < 2; ++t) {
      const double sigma = s == t ? 1.0 : -1.0;
      const cplx f = prefactor(z[2 + s], rho, sigma);
      // At the core only the regular columns (c = 0) are filled, so the inner outgoing values are
      // never read there.
      for (int c = 0; c < (core ? 1 : 2); ++c) {
        const auto [x1, x2] = brackets(out, inner_values(riccati[t], c), sigma);
        m(s, t + 2 * c) = mul(f, x1);
        m(s + 2, t + 2 * c) = -mul(f, x2);
      }
    }
  }
  return m;
}

std::pair<Mat4, Mat4> interface(const RiccatiSet& riccati, const Arguments& z, const Impedances& impedances,
                                const Arguments& dz, const Impedances& dimpedances, bool core) noexcept {
  const cplx rho = div(impedances[1], impedances[0]);
  // Quotient rule for rho = Z_out / Z_in: drho = (dZ_out - rho dZ_in) / Z_in, reusing rho.
  const cplx drho = div(dimpedances[1] - mul(rho, dimpedances[0]), impedances[0]);
  Mat4 m, dm;
  for (int s = 0; s < 2; ++s) {
    const Riccati& out = riccati[2 + s];
    const cplx zo = z[2 + s], dzo = dz[2 + s];
    for (int t = 0; t < 2; ++t) {
      const double sigma = s == t ? 1.0 : -1.0;
      const cplx f = prefactor(zo, rho, sigma);
      // dF = d(z^2)(-i/2)(rho + sigma) + z^2 (-i/2) drho, with d(z^2) = 2 z dz.
      const cplx df = mul(mul(mul(2.0 * zo, dzo), kMinusHalfI), rho + sigma) + mul(mul(mul(zo, zo), kMinusHalfI), drho);
      const cplx dzi = dz[t];
      for (int c = 0; c < (core ? 1 : 2); ++c) {
        const InnerValues in = inner_values(riccati[t], c);
        const auto [x1, x2] = brackets(out, in, sigma);
        // Each value's differential is its z-derivative times the tangent of its own argument:
        // inner values by dzi = dz[t], outer values by dzo.
        const cplx dx1 = mul(out.hd, mul(dzi, in.f_z)) + mul(mul(dzo, out.hd_z), in.f) -
                         sigma * (mul(out.h, mul(dzi, in.fd_z)) + mul(mul(dzo, out.h_z), in.fd));
        const cplx dx2 = mul(out.jd, mul(dzi, in.f_z)) + mul(mul(dzo, out.jd_z), in.f) -
                         sigma * (mul(out.j, mul(dzi, in.fd_z)) + mul(mul(dzo, out.j_z), in.fd));
        m(s, t + 2 * c) = mul(f, x1);
        m(s + 2, t + 2 * c) = -mul(f, x2);
        // Product rule: d(F x) = dF x + F dx, with the minus sign of the outgoing rows applied to
        // both terms.
        dm(s, t + 2 * c) = mul(df, x1) + mul(f, dx1);
        dm(s + 2, t + 2 * c) = -(mul(df, x2) + mul(f, dx2));
      }
    }
  }
  return {m, dm};
}

}  // namespace quorix_core::coeffs::mie
