/*
 * Computes three chirality forms for each of n modes. Each mode is given by a real transverse
 * pair, a complex normal component placed on the chosen axis, and a polarization bit.
 * oriented_chirality validates the inputs, evaluates every mode on value jets and moves the inputs
 * into a residual. pushforward and pullback rerun the same per-mode arithmetic on Jet<1> and
 * Jet<6>. save_state and from_state write and read that residual in one fixed byte layout.
 */
#include <cmath>

#include "core/smatrix/chirality/chirality.hpp"
#include "core/smatrix/chirality/modes.hpp"

namespace quorix_core::smatrix::chirality {

using modes::Jet;

namespace {

// n modes: 16 + 33 n + 16 bytes must fit 64 bits.
constexpr std::uint64_t kMaxModes = (~std::uint64_t{0} - 32) / 33;

// Lifts a real input to a constant jet with zero imaginary part, as oriented_forms expects for the
// transverse components.
Jet<0> real_value(double x) { return Jet<0>::constant({x, 0.0}); }

}  // namespace

Status check_oriented_counts(std::uint64_t transverse, std::uint64_t normal, std::uint64_t polarizations,
                             std::uint64_t axis) {
  // There must be at least one mode, every per-mode array must have the same length, and axis must
  // name one of the three Cartesian slots; each failure gives the same invalid-input error.
  if (transverse == 0 || normal != transverse || axis > 2 || polarizations != transverse) {
    return Error::invalid_input(kOrientedInputs);
  }
  return {};
}

Result<std::pair<Forms, OrientedChiralityResidual>> oriented_chirality(std::vector<RealPair> transverse,
                                                                       std::vector<cplx> normal,
                                                                       std::vector<std::uint8_t> polarizations,
                                                                       std::uint64_t axis, const Interval& interval) {
  const std::uint64_t n = transverse.size();
  QX_TRY(check_oriented_counts(n, normal.size(), polarizations.size(), axis));
  // Each loop stops at the first bad entry. A polarization must be 0 or 1, which oriented_forms
  // turns into s = -1 or s = +1.
  bool valid = true;
  for (std::uint64_t i = 0; valid && i < n; ++i)
    valid = std::isfinite(transverse[i][0]) && std::isfinite(transverse[i][1]);
  for (std::uint64_t i = 0; valid && i < n; ++i) valid = numerics::is_finite(normal[i]);
  for (std::uint64_t i = 0; valid && i < n; ++i) valid = polarizations[i] <= 1;
  if (!valid || !modes::finite_interval(interval)) return Error::invalid_input(kOrientedInputs);
  const auto z = modes::interval_jets<0>(interval, {});
  // Each mode fills only its own three entries. A zero wavevector, judged by numerics::is_zero on
  // all three components, or a non-finite form in any mode fails the whole call.
  QX_TRY_ASSIGN(Forms forms, modes::mode_forms(n, [&](std::uint64_t i, std::span<cplx> slot) -> Status {
                  QX_TRY_ASSIGN(auto f, modes::oriented_forms(real_value(transverse[i][0]),
                                                              real_value(transverse[i][1]),
                                                              Jet<0>::constant(normal[i]), polarizations[i], axis,
                                                              z[0], z[1]));
                  return modes::store<0>(slot, f);
                }));
  return std::pair{std::move(forms), OrientedChiralityResidual{std::move(transverse), std::move(normal),
                                                               std::move(polarizations), axis, interval}};
}

Result<Forms> OrientedChiralityResidual::pushforward(const std::vector<RealPair>& dt, const std::vector<cplx>& dq,
                                                     const Interval& dz) const {
  bool valid = dt.size() == transverse.size() && dq.size() == normal.size();
  for (std::uint64_t i = 0; valid && i < dt.size(); ++i) valid = std::isfinite(dt[i][0]) && std::isfinite(dt[i][1]);
  for (std::uint64_t i = 0; valid && i < dq.size(); ++i) valid = numerics::is_finite(dq[i]);
  if (!valid || !modes::finite_interval(dz)) return Error::invalid_input(kTangents);
  const auto z = modes::interval_jets<1>(interval, dz);
  return modes::mode_forms(normal.size(), [&](std::uint64_t i, std::span<cplx> slot) -> Status {
    // Transverse tangents are real like the values they perturb, while dq may point in any complex
    // direction.
    const Jet<1> t0{{transverse[i][0], 0.0}, {cplx{dt[i][0], 0.0}}};
    const Jet<1> t1{{transverse[i][1], 0.0}, {cplx{dt[i][1], 0.0}}};
    QX_TRY_ASSIGN(auto f, modes::oriented_forms(t0, t1, Jet<1>{normal[i], {dq[i]}}, polarizations[i], axis, z[0], z[1]));
    return modes::store<1>(slot, f);
  });
}

Result<OrientedChiralityResidual::Cotangents> OrientedChiralityResidual::pullback(const Forms& cotangent) const {
  const std::uint64_t n = normal.size();
  if (!modes::valid_cotangent(cotangent, n)) return Error::invalid_input(kCotangent);
  // Jet<6> directions: 0 and 1 are the transverse components, 2 and 3 the real and imaginary parts
  // of q (direction 3 is seeded with i), and 4 and 5 are the interval ends.
  const auto z = modes::interval_jets<6>(interval, {});
  QX_TRY_ASSIGN(auto g, modes::mode_cotangents(n, [&](std::uint64_t i) -> Result<modes::Six> {
                  const Jet<6> t0 = Jet<6>::variable({transverse[i][0], 0.0}, 0);
                  const Jet<6> t1 = Jet<6>::variable({transverse[i][1], 0.0}, 1);
                  Jet<6> q = Jet<6>::variable(normal[i], 2);
                  q.derivatives[3] = {0.0, 1.0};
                  QX_TRY_ASSIGN(auto f, modes::oriented_forms(t0, t1, q, polarizations[i], axis, z[0], z[1]));
                  return modes::pair_cotangent(f, std::span<const cplx>(cotangent.values).subspan(3 * i, 3));
                }));
  // Per-mode gradients arrive in index order. The interval cotangent is their sum, taken here
  // sequentially so the total does not depend on threading.
  Cotangents out{std::vector<RealPair>(n), std::vector<cplx>(n), {0.0, 0.0}};
  for (std::uint64_t i = 0; i < n; ++i) {
    out.transverse[i] = {g[i][0], g[i][1]};
    // The two real gradients of q are packed as one complex number: the real part along Re q, the
    // imaginary part along Im q.
    out.normal[i] = {g[i][2], g[i][3]};
    out.interval[0] += g[i][4];
    out.interval[1] += g[i][5];
  }
  return out;
}

Result<saved::Bytes> OrientedChiralityResidual::save_state() const {
  const std::uint64_t n = normal.size();
  if (n == 0 || n > kMaxModes) return saved::invalid();
  // Layout: n and axis as two 8-byte words, then 16 transverse bytes per mode, 16 normal bytes per
  // mode, one polarization byte per mode, and the two interval ends; for n = 2 that is 16 + 66 +
  // 16 = 98 bytes.
  return saved::save_exact(33 * n + 32, [&](saved::Writer& w) {
    w.usize(n);
    w.usize(axis);
    for (const RealPair& t : transverse) {
      w.f64(t[0]);
      w.f64(t[1]);
    }
    for (const cplx& q : normal) w.complex(q);
    for (std::uint8_t p : polarizations) w.byte(p);
    w.f64(interval[0]);
    w.f64(interval[1]);
  });
}

Result<OrientedChiralityResidual> OrientedChiralityResidual::from_state(saved::ByteView bytes) {
  if (bytes.size() < 16) return saved::invalid();
  saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t axis, in.usize());
  // The exact size is checked before any vector is sized from n, and the kMaxModes bound keeps 33
  // n + 32 from wrapping.
  if (axis > 2 || n == 0 || n > kMaxModes || bytes.size() != 33 * n + 32) return saved::invalid();
  OrientedChiralityResidual r;
  r.axis = axis;
  r.transverse.resize(n);
  r.normal.resize(n);
  r.polarizations.resize(n);
  for (RealPair& t : r.transverse) {
    QX_TRY_ASSIGN(t[0], saved::read_f64(in));
    QX_TRY_ASSIGN(t[1], saved::read_f64(in));
  }
  for (cplx& q : r.normal) {
    QX_TRY_ASSIGN(q, saved::read_complex(in));
  }
  for (std::uint8_t& p : r.polarizations) {
    QX_TRY_ASSIGN(p, in.byte());
    if (p > 1) return saved::invalid();
  }
  QX_TRY_ASSIGN(r.interval[0], saved::read_f64(in));
  QX_TRY_ASSIGN(r.interval[1], saved::read_f64(in));
  QX_TRY(std::move(in).finish());
  return r;
}

}  // namespace quorix_core::smatrix::chirality
