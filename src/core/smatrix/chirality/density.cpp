/*
 * Evaluates the chirality density forms and their derivatives with the jet arithmetic from modes.
 * Values use order-0 jets, pushforward carries one tangent direction per input, and pullback seeds
 * six real directions per mode so that one evaluation yields every partial derivative. The
 * residual stores only the inputs, which are also the fields save_state and from_state write and
 * read.
 */
#include <cmath>
#include <limits>

#include "core/smatrix/chirality/chirality.hpp"
#include "core/smatrix/chirality/modes.hpp"

namespace quorix_core::smatrix::chirality {

using modes::Jet;

cplx mean_exp(const Interval& interval, cplx a) noexcept {
  // The real interval ends enter as constant jets, and only the value of the result is returned.
  return modes::mean_exp(Jet<0>::constant({interval[0], 0.0}), Jet<0>::constant({interval[1], 0.0}),
                         Jet<0>::constant(a))
      .value;
}

Result<std::pair<Forms, ChiralityDensityResidual>> chirality_density(std::vector<cplx> ks, std::vector<cplx> normal,
                                                                     const Interval& interval) {
  const std::uint64_t n = ks.size();
  bool valid = n != 0 && normal.size() == n;
  // The full wavenumber must be nonzero as well as finite; the normal component only has to be
  // finite.
  for (std::uint64_t i = 0; valid && i < n; ++i)
    valid = numerics::is_finite(ks[i]) && !numerics::is_zero(ks[i]);
  for (std::uint64_t i = 0; valid && i < n; ++i) valid = numerics::is_finite(normal[i]);
  if (!valid || !modes::finite_interval(interval)) return Error::invalid_input(kDensityInputs);
  // interval_jets<0> with an empty tangent gives the constant interval ends.
  const auto z = modes::interval_jets<0>(interval, {});
  QX_TRY_ASSIGN(Forms forms, modes::mode_forms(n, [&](std::uint64_t i, std::span<cplx> slot) {
                  return modes::store<0>(
                      slot, modes::density_forms(Jet<0>::constant(ks[i]), Jet<0>::constant(normal[i]), z[0], z[1]));
                }));
  // The inputs are moved into the residual only after evaluation, because the lambda still reads
  // them.
  return std::pair{std::move(forms), ChiralityDensityResidual{std::move(ks), std::move(normal), interval}};
}

Result<Forms> ChiralityDensityResidual::pushforward(const std::vector<cplx>& dk, const std::vector<cplx>& dq,
                                                    const Interval& dz) const {
  // dz is not part of the count check; its finiteness is tested by finite_interval.
  bool valid = dk.size() == ks.size() && dq.size() == normal.size();
  for (std::uint64_t i = 0; valid && i < dk.size(); ++i) valid = numerics::is_finite(dk[i]);
  for (std::uint64_t i = 0; valid && i < dq.size(); ++i) valid = numerics::is_finite(dq[i]);
  if (!valid || !modes::finite_interval(dz)) return Error::invalid_input(kTangents);
  const auto z = modes::interval_jets<1>(interval, dz);
  return modes::mode_forms(ks.size(), [&](std::uint64_t i, std::span<cplx> slot) {
    const Jet<1> k{ks[i], {dk[i]}}, q{normal[i], {dq[i]}};
    return modes::store<1>(slot, modes::density_forms(k, q, z[0], z[1]));
  });
}

Result<ChiralityDensityResidual::Cotangents> ChiralityDensityResidual::pullback(const Forms& cotangent) const {
  const std::uint64_t n = ks.size();
  if (!modes::valid_cotangent(cotangent, n)) return Error::invalid_input(kCotangent);
  const auto z = modes::interval_jets<6>(interval, {});
  QX_TRY_ASSIGN(auto g, modes::mode_cotangents(n, [&](std::uint64_t i) {
                  // variable seeds direction 0 for k and direction 2 for q; setting derivative 1
                  // of k and 3 of q to i adds the imaginary directions. With directions 4 and 5
                  // for the interval ends, each mode's gradient comes back as six real partials.
                  Jet<6> k = Jet<6>::variable(ks[i], 0), q = Jet<6>::variable(normal[i], 2);
                  k.derivatives[1] = {0.0, 1.0};
                  q.derivatives[3] = {0.0, 1.0};
                  // Each mode pairs its three forms with its own three cotangent entries, which
                  // start at 3 i.
                  return modes::pair_cotangent(modes::density_forms(k, q, z[0], z[1]),
                                               std::span<const cplx>(cotangent.values).subspan(3 * i, 3));
                }));
  Cotangents out{std::vector<cplx>(n), std::vector<cplx>(n), {0.0, 0.0}};
  for (std::uint64_t i = 0; i < n; ++i) {
    // The real partials are recombined as dL/dx + i dL/dy, the convention the header states.
    out.ks[i] = {g[i][0], g[i][1]};
    out.normal[i] = {g[i][2], g[i][3]};
    // All modes share one interval, so its cotangents are summed over the modes.
    out.interval[0] += g[i][4];
    out.interval[1] += g[i][5];
  }
  return out;
}

namespace {
// n modes: 8 + 32 n + 16 bytes; n < 2^59 keeps that within 64 bits.
constexpr std::uint64_t kMaxModes = (std::uint64_t{1} << 59) - 1;
}  // namespace

Result<saved::Bytes> ChiralityDensityResidual::save_state() const {
  const std::uint64_t n = ks.size();
  if (n == 0 || n > kMaxModes) return saved::invalid();
  // 8 bytes hold n, 16 bytes go to each of the n ks and n normals, and 16 to the interval: n = 2
  // gives 88.
  return saved::save_exact(32 * n + 24, [&](saved::Writer& w) {
    w.usize(n);
    for (const cplx& k : ks) w.complex(k);
    for (const cplx& q : normal) w.complex(q);
    w.f64(interval[0]);
    w.f64(interval[1]);
  });
}

Result<ChiralityDensityResidual> ChiralityDensityResidual::from_state(saved::ByteView bytes) {
  if (bytes.size() < 8) return saved::invalid();
  saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  // The exact length is compared after the kMaxModes test, so 32 n + 24 cannot wrap; a truncated
  // or padded state fails before any resize.
  if (n == 0 || n > kMaxModes || bytes.size() != 32 * n + 24) return saved::invalid();
  ChiralityDensityResidual r;
  r.ks.resize(n);
  r.normal.resize(n);
  for (cplx& k : r.ks) {
    // read_complex rejects non-finite values, so a loaded ks entry is finite like those
    // chirality_density accepts.
    QX_TRY_ASSIGN(k, saved::read_complex(in));
  }
  for (cplx& q : r.normal) {
    QX_TRY_ASSIGN(q, saved::read_complex(in));
  }
  QX_TRY_ASSIGN(r.interval[0], saved::read_f64(in));
  QX_TRY_ASSIGN(r.interval[1], saved::read_f64(in));
  QX_TRY(std::move(in).finish());
  return r;
}

}  // namespace quorix_core::smatrix::chirality
