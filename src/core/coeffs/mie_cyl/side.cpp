#include "core/coeffs/mie_cyl/side.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/coeffs/column_shifts.hpp"
#include "core/coeffs/mie_cyl/cutoff_row.hpp"
#include "core/coeffs/scaled_radial.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/bessel/radial.hpp"

namespace quorix_core::coeffs::mie_cyl {

namespace {

using numerics::div;
using numerics::mul;
using small::Mat4;

double sign_of(int h) noexcept { return h == 0 ? 1.0 : -1.0; }
double norm2(cplx z) noexcept { return z.real() * z.real() + z.imag() * z.imag(); }

// The radial triple of helicity h and kind (0 regular, 1 outgoing).
const RadialTriple& triple(const Side& s, int h, int kind) noexcept {
  return kind == 0 ? s.regular[h] : s.outgoing[h];
}

struct Rows {
  cplx r0, r1;
  std::optional<cutoff::Row> near;  // the parts of r1 next to the cutoff
  bool failed = false;              // r1 cancels and its near-cutoff form fails
};

// Rows 0 and 1 of column (h, kind); rows 2 and 3 follow from them. Row 1
// takes its near-cutoff form (cutoff_row.hpp) where the plain one cancels,
// NaN should that form fail (and the recursion refuses such sides).
Rows near_cutoff(const Side& s, const RadialTriple& t, int h, int kind, std::int32_t m, double kz, cplx r0) {
  Result<cutoff::Row> near = cutoff::row(kind == 1, m, sign_of(h), t.value, s.k[h], s.kr[h], s.x[h], kz);
  if (!near) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {r0, {nan, nan}, std::nullopt, true};
  }
  return {r0, sign_of(h) * near->g + mul(near->a, t.value), *near};
}

inline Rows rows(const Side& s, const RadialTriple& t, int h, int kind, std::int32_t m, double kz) noexcept {
  const cplx r0 = -div(mul(t.value, s.kr[h]), s.k[h]);
  const cplx t1 = sign_of(h) * t.first, t2 = div(t.value * (kz * m), mul(s.k[h], s.x[h]));
  const cplx r1 = t1 - t2;
  if (cutoff::cancels(r0, t1, t2, r1)) [[unlikely]]
    return near_cutoff(s, t, h, kind, m, kz, r0);
  return {r0, r1, std::nullopt};
}

bool finite(const RadialTriple& t) noexcept {
  return numerics::is_finite(t.value) && numerics::is_finite(t.first) && numerics::is_finite(t.second);
}

// Regular values this small have lost digits to underflow (or are zero).
constexpr int kSmallest = -960;
// Nor may the value alone be subnormal: J_m ~ x f'/m at a tiny x (next to a
// cutoff) underflows while f' is still normal.
constexpr int kLowestNormal = std::numeric_limits<double>::min_exponent - 1;

// (J_m, H1_m) triples at x with their exponents; the outgoing one only
// outside the core.
Status radial_pair(std::int32_t m, cplx x, bool innermost, RadialTriple& regular, RadialTriple& outgoing,
                   int& e_regular, int& e_outgoing, std::optional<Error>& fallback) {
  Result<RadialTriple> j = special::bessel::cylindrical_radial(m, false, x);
  Result<RadialTriple> h = innermost ? Result<RadialTriple>(RadialTriple{}) : special::bessel::cylindrical_radial(m, true, x);
  for (Result<RadialTriple>* r : {&j, &h}) {
    if (!*r && r->error().tag() != ErrorTag::SpecialFunction) return std::move(*r).error();
  }
  const bool plain = j && h && finite(*j) && finite(*h) &&
                     std::max(scaled::log2_size(j->value), scaled::log2_size(j->first)) > kSmallest &&
                     scaled::log2_size(j->value) >= kLowestNormal;
  if (!plain) {
    // Where the scaled form fails too, the plain outcome stands.
    Result<scaled::ScaledPair> p = scaled::cylindrical(m, x);
    if (p) {
      regular = p->regular.triple;
      e_regular = p->regular.exponent;
      if (!innermost) {
        outgoing = p->outgoing.triple;
        e_outgoing = p->outgoing.exponent;
      }
      if (!fallback && !j) fallback = std::move(j).error();
      if (!fallback && !h) fallback = std::move(h).error();
      return {};
    }
    if (!j) return std::move(j).error();
    if (!h) return std::move(h).error();
  }
  regular = *j;
  if (!innermost) outgoing = *h;
  return {};
}

}  // namespace

cplx transverse_root(cplx q) noexcept {
  const double a = q.real(), b = q.imag();
  if (b == 0.0) {
    if (std::signbit(a)) {
      const double s = std::sqrt(-a);
      return {0.0, std::signbit(b) ? -s : s};
    }
    return {std::sqrt(a), b};
  }
  if (a == 0.0) {
    const double s = std::sqrt(std::fabs(b) / 2.0);
    return {s, std::copysign(s, b)};
  }
  const double rho = std::hypot(a, b), theta = std::atan2(b, a);
  const double r = std::sqrt(rho);
  return {r * std::cos(theta / 2.0), r * std::sin(theta / 2.0)};
}

cplx passive_root(cplx k, cplx root, bool embedding) noexcept {
  if (k.imag() < 0.0) return root;
  const bool growing = root.imag() < 0.0;
  const bool backward = embedding && root.imag() == 0.0 && k.real() < 0.0 && root.real() > 0.0;
  if (!growing && !backward) return root;
  // A real root keeps +0 as its imaginary part: the limit from the
  // absorbing side.
  return {-root.real(), root.imag() == 0.0 ? 0.0 : -root.imag()};
}

Result<Side> Side::build(const material::Material& layer, double k0, double kz, std::int32_t m, double r,
                         bool innermost, bool embedding, Exponents& exponents, std::optional<Error>& fallback) {
  exponents.fill(0);
  Side s;
  s.innermost = innermost;
  const cplx n = layer.index();
  s.impedance = layer.impedance();
  for (int h = 0; h < 2; ++h) {
    const cplx k = k0 * (h == 0 ? n - layer.kappa : n + layer.kappa);
    s.k[h] = k;
    const double kr = k.real(), ki = k.imag();
    const cplx q(cutoff::transverse_square(kr, ki, kz), 2.0 * kr * ki);
    // The core holds regular waves only, and J_m(-x) = (-1)^m J_m(x) turns
    // its side into the same side with every column times (-1)^(m + 1),
    // which cancels in the block: it keeps the principal root.
    s.kr[h] = innermost ? transverse_root(q) : passive_root(k, transverse_root(q), embedding);
    if (norm2(k) == 0.0 || norm2(s.kr[h]) == 0.0)
      return cutoff::refused();
    s.x[h] = r * s.kr[h];
    QX_TRY(radial_pair(m, s.x[h], innermost, s.regular[h], s.outgoing[h], exponents[h], exponents[h + 2],
                       fallback));
  }
  return s;
}

void Side::shift(const Exponents& e) noexcept {
  for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
    for (int h = 0; h < 2; ++h) {
      RadialTriple& t = kind == 0 ? regular[h] : outgoing[h];
      const int k = e[h + 2 * kind];
      t = {scaled::scale2(t.value, k), scaled::scale2(t.first, k), scaled::scale2(t.second, k)};
    }
  }
}

Mat4 Side::matrix(std::int32_t m, double kz, bool* failed) const noexcept {
  Mat4 out;
  for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
    for (int h = 0; h < 2; ++h) {
      const int c = h + 2 * kind;
      const Rows v = rows(*this, triple(*this, h, kind), h, kind, m, kz);
      if (v.failed && failed) *failed = true;
      out(0, c) = v.r0;
      out(1, c) = v.r1;
      out(2, c) = div(-sign_of(h) * v.r0, impedance);
      out(3, c) = div(-sign_of(h) * v.r1, impedance);
    }
  }
  return out;
}

Side::RowSizes Side::row_sizes(std::int32_t m, double kz, int c) const noexcept {
  constexpr int kHeadroom = 500;
  const int h = c % 2, kind = c / 2;
  const RadialTriple& t = triple(*this, h, kind);
  const int shift = kHeadroom - std::max(scaled::log2_size(t.value), scaled::log2_size(t.first));
  const RadialTriple u{scaled::scale2(t.value, shift), scaled::scale2(t.first, shift), {}};
  const Rows v = rows(*this, u, h, kind, m, kz);
  // At |x k| below 2^-511 the plain row 1 divides by an underflowed |x k|^2.
  if (v.failed || !numerics::is_finite(v.r0) || !numerics::is_finite(v.r1))
    return {std::numeric_limits<int>::min() / 4, std::numeric_limits<int>::min() / 4, true};
  const int r0 = scaled::log2_size(v.r0), r1 = scaled::log2_size(v.r1);
  return {std::min(r0, r1) - shift, std::max(r0, r1) - shift, v.near.has_value()};
}

bool Side::derivatives_hold(std::int32_t m, double kz, bool medium) const noexcept {
  // m = 0 has no cancelling column, and its derivatives hold at any spread
  // (measured against the small-loss limit down to Im eps ~ 1e-320).
  for (int h = 0; h < 2 && !medium && m != 0; ++h) {
    if (!cutoff::near(k[h], kr[h]) || !cutoff::tiny(x[h])) continue;
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      const RadialTriple& t = triple(*this, h, kind);
      if (numerics::is_zero(t.value) && numerics::is_zero(t.first)) continue;  // a layer given up
      const Rows v = rows(*this, t, h, kind, m, kz);
      if (std::abs(scaled::log2_size(v.r0) - scaled::log2_size(v.r1)) > cutoff::kSpread) return false;
    }
  }
  return true;
}

Mat4 Side::derivative(std::int32_t m, const SideTangent& t, double kz, double r, bool medium) const noexcept {
  Mat4 out;
  derivatives(m, std::span(&t, 1), kz, r, medium, std::span(&out, 1));
  return out;
}

void Side::derivatives(std::int32_t m, std::span<const SideTangent> ts, double kz, double r, bool medium,
                       std::span<Mat4> outs) const noexcept {
  // A core or shell next to its cutoff drops its columns' rescaling
  // (cutoff_row.hpp); where a neighbour fails, the plain derivative stands.
  struct Near {
    cutoff::Columns columns;
    cutoff::Prepared prepared;
    std::array<cutoff::RowTangent, 2> tangent;
  };
  std::array<std::optional<Near>, 2> prepared;  // by helicity
  for (int h = 0; h < 2 && !medium; ++h) {
    if (!cutoff::near(k[h], kr[h])) continue;
    const cutoff::Columns columns{m,  sign_of(h), k[h], kr[h], x[h], kz,
                                  r,  &regular[h], innermost ? nullptr : &outgoing[h]};
    if (auto p = cutoff::prepare(columns)) prepared[h] = Near{columns, *p, {}};
  }
  std::array<Rows, 4> values;
  for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
    for (int h = 0; h < 2; ++h) values[h + 2 * kind] = rows(*this, triple(*this, h, kind), h, kind, m, kz);
  }
  for (std::size_t i = 0; i < ts.size(); ++i) {
    const SideTangent& t = ts[i];
    Mat4& out = outs[i];
    out = Mat4{};
    for (int h = 0; h < 2; ++h) {
      if (Near* p = prepared[h] ? &*prepared[h] : nullptr)
        p->tangent = cutoff::derivative(p->columns, p->prepared, t.k[h], t.kz, t.r);
    }
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      for (int h = 0; h < 2; ++h) {
        const int c = h + 2 * kind;
        const RadialTriple& f = triple(*this, h, kind);
        const double sh = sign_of(h);
        const cplx k = this->k[h], kr = this->kr[h], xh = x[h], dk = t.k[h];
        const Rows& v = values[c];
        // k_rho^2 = k^2 - kz^2
        const cplx dkr = div(mul(k, dk) - kz * t.kz, kr);
        const cplx dx = r * dkr + mul(kr, t.r);
        const cplx dk_over_k = div(dk, k);
        cplx d0, d1;
        if (prepared[h]) {
          d0 = prepared[h]->tangent[kind].d0;
          d1 = prepared[h]->tangent[kind].d1;
        } else if (const auto& near = v.near) {
          d0 = -div(mul(mul(f.first, kr), dx) + mul(f.value, dkr), k) - mul(v.r0, dk_over_k);
          // row 1 = s g + a f: g' = -f - (1 + e m) g/x (DLMF 10.6.2, 10.2.1),
          // da/a = dk_rho/k_rho - dr/r - dk/k - (dk + sigma dkz)/(k + sigma kz)
          const double sg = near->sigma;
          const cplx dg = -mul(f.value + (1.0 + near->e * m) * numerics::ratio(near->g, xh), dx);
          const cplx da =
              mul(near->a, numerics::ratio(dkr, kr) - t.r / r - dk_over_k - div(dk + sg * t.kz, k + sg * kz));
          d1 = sh * dg + mul(mul(near->a, f.first), dx) + mul(f.value, da);
        } else {
          d0 = -div(mul(mul(f.first, kr), dx) + mul(f.value, dkr), k) - mul(v.r0, dk_over_k);
          const cplx bracket =
              mul(t.kz, f.value) + mul(kz * f.first, dx) - mul(kz * f.value, dk_over_k + div(dx, xh));
          d1 = sh * mul(f.second, dx) - mul(div(cplx(static_cast<double>(m)), mul(k, xh)), bracket);
        }
        const cplx dz_over_z = div(t.impedance, impedance);
        out(0, c) = d0;
        out(1, c) = d1;
        out(2, c) = div(-sh * (d0 - mul(v.r0, dz_over_z)), impedance);
        out(3, c) = div(-sh * (d1 - mul(v.r1, dz_over_z)), impedance);
      }
    }
  }
}

void Side::write_state(quorix_core::saved::Writer& w) const {
  for (const cplx& z : {k[0], k[1], impedance, kr[0], kr[1], x[0], x[1]}) w.complex(z);
  for (int h = 0; h < 2; ++h) {
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      const RadialTriple& t = triple(*this, h, kind);
      w.complex(t.value);
      w.complex(t.first);
      w.complex(t.second);
    }
  }
}

Result<Side> Side::read_state(quorix_core::saved::Reader& r, bool innermost) {
  Side s;
  s.innermost = innermost;
  for (cplx* z : {&s.k[0], &s.k[1], &s.impedance, &s.kr[0], &s.kr[1], &s.x[0], &s.x[1]}) {
    QX_TRY_ASSIGN(*z, r.complex());
  }
  for (int h = 0; h < 2; ++h) {
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      RadialTriple& t = kind == 0 ? s.regular[h] : s.outgoing[h];
      QX_TRY_ASSIGN(t.value, r.complex());
      QX_TRY_ASSIGN(t.first, r.complex());
      QX_TRY_ASSIGN(t.second, r.complex());
    }
  }
  return s;
}

}  // namespace quorix_core::coeffs::mie_cyl
