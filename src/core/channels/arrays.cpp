/*
 * Builds the channel matrices of sphere lattices and cylinder chains from one generic code path,
 * with a Kind struct supplying what differs: how a channel is created, how an entry is evaluated,
 * and which real inputs are jet directions. construct validates the basis and the channel list,
 * then values fills each column in value form. pushforward (tangents) and pullback rebuild the
 * same coefficients as jets from the residual's stored inputs and contract the derivatives with
 * tangents or cotangents. Every column or chunk of columns is an independent pool task, and
 * ChannelGradient::add merges the partial pullback results.
 */
#include "core/channels/arrays.hpp"

#include <algorithm>
#include <span>

#include "core/channels/cylindrical.hpp"
#include "core/channels/spherical.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/numerics/reserve.hpp"

namespace quorix_core::channels {

namespace {

using numerics::cplx;
using numerics::jet::Jet;

// What differs between sphere lattices and cylinder chains. Real inputs of
// the jets beyond x, y, z and k are listed as (direction, source): the q
// components used (spheres qx, qy; cylinders kx only) and the measure.
struct SphericalKind {
  using Residual = SphericalChannelsResidual;
  using Mode = sw::Mode;
  template <class T>
  using Channel = SphericalChannel<T>;
  // K is the jet width: x, y, z, k, then qx, qy, A as directions 4 to 6.
  static constexpr std::size_t K = kSphericalDirections;
  static constexpr const char* kNonFinite = "non-finite plane-wave channel";
  static constexpr const char* kCotangent = "invalid channel cotangent";

  template <class T>
  static Result<Channel<T>> channel(Direction d, bool hold_q, cplx k, const Pair& q, double measure) {
    return Channel<T>::create(d, hold_q, k, q[0], q[1], measure);
  }
  template <class T>
  static std::pair<T, T> entry(const Residual& r, const Channel<T>& ch, const Mode& mode, std::uint8_t pol,
                               const basis::Position& at) {
    return ch.entry(mode, pol, at, r.helicity);
  }
  // The tangents of directions 4.. : qx, qy, A.
  static std::array<double, 3> real_tangents(const Pair& tq, double tmeasure) { return {tq[0], tq[1], tmeasure}; }
  // The jet channel refuses normal incidence unless q is held, so holding q when its tangent is
  // exactly (0, 0) lets a pushforward at q = (0, 0) succeed without changing its result, because
  // the q derivatives would be multiplied by zero anyway.
  static bool hold_forward(const Residual& r, const Pair& tq) { return r.fixed_q || (tq[0] == 0.0 && tq[1] == 0.0); }
  // Adds the cotangents of directions 4.. to the channel's q pair and the measure.
  template <class Dot>
  static void pull_real(const Residual& r, Dot&& dot, Pair& q, double& measure) {
    // With fixed_q the channel was built with constant q, so directions 4 and 5 carry nothing to
    // add.
    if (!r.fixed_q) {
      q[0] += dot(4);
      q[1] += dot(5);
    }
    measure += dot(6);
  }
};

struct CylindricalKind {
  using Residual = CylindricalChannelsResidual;
  using Mode = cw::Mode;
  template <class T>
  using Channel = CylindricalChannel<T>;
  static constexpr std::size_t K = kCylindricalDirections;
  static constexpr const char* kNonFinite = "non-finite cylindrical plane-wave channel";
  static constexpr const char* kCotangent = "invalid cylindrical channel cotangent";

  template <class T>
  static Result<Channel<T>> channel(Direction d, bool hold_q, cplx k, const Pair& q, double measure) {
    // The pair is passed as (kz, kx), so q[0] is the axial wavenumber.
    return Channel<T>::create(d, hold_q, k, q[0], q[1], measure);
  }
  template <class T>
  static std::pair<T, T> entry(const Residual&, const Channel<T>& ch, const Mode& mode, std::uint8_t pol,
                               const basis::Position& at) {
    return ch.entry(mode, pol, at);
  }
  // kx, P; the kz tangent q[0] is not a direction.
  static std::array<double, 2> real_tangents(const Pair& tq, double tmeasure) { return {tq[1], tmeasure}; }
  // Cylinder channels have no normal-incidence case, so only fixed_q decides whether q is held.
  static bool hold_forward(const Residual& r, const Pair&) { return r.fixed_q; }
  template <class Dot>
  static void pull_real(const Residual&, Dot&& dot, Pair& q, double& measure) {
    // Only kx (q[1]) gets a cotangent; q[0] (kz) is never touched and keeps whatever value it
    // started with.
    q[1] += dot(4);
    measure += dot(5);
  }
};

// The index d into this table is also the row block: block d holds expand and block 2 + d holds
// radiate.
constexpr Direction kDirections[2] = {Direction::Up, Direction::Down};

// Column-major 4N x C zeros; 4N is checked before the product.
Result<Matrix> channel_matrix(std::uint64_t n, std::uint64_t c) {
  std::uint64_t rows = 0;
  // If 4N does not fit in 64 bits, the result is an out-of-memory error with the largest size.
  if (__builtin_mul_overflow(n, std::uint64_t{4}, &rows)) return Error::out_of_memory(~std::uint64_t{0}, 16);
  return numerics::memory::zeros(rows, c);
}

// Fills every column with fill(column index, column span), one pool task per
// column range; the error of the lowest failing column is returned.
template <class Fill>
Result<Matrix> fill_columns(std::uint64_t n, std::uint64_t c, Fill&& fill) {
  QX_TRY_ASSIGN(Matrix m, channel_matrix(n, c));
  const std::uint64_t rows = 4 * n;
  // Each chunk is one column of 4N entries, so fill receives a column index and that column's
  // span.
  QX_TRY(numerics::parallel::try_fill_chunks(std::span<cplx>(m.data(), static_cast<std::size_t>(rows * c)), rows,
                                             true, fill));
  return m;
}

// Each column j builds the up and down channels in value form. For N = 3 and d = 1, expand goes to
// rows 3..5 and radiate to rows 9..11.
template <class Kind>
Result<Matrix> values(const typename Kind::Residual& r) {
  const auto& b = r.basis;
  const ChannelList& list = r.channels;
  const std::uint64_t n = b.modes.size();
  QX_TRY_ASSIGN(Matrix m, fill_columns(n, list.q.size(), [&](std::uint64_t j, std::span<cplx> column) -> Status {
    const std::uint8_t pol = list.polarizations[j];
    for (std::size_t d = 0; d < 2; ++d) {
      // The medium wavenumber is chosen by the column's polarization, ks[pol]. fixed_q has no
      // effect in value form.
      QX_TRY_ASSIGN(const auto ch, Kind::template channel<cplx>(kDirections[d], r.fixed_q, list.ks[pol], list.q[j],
                                                                 list.measure));
      for (std::uint64_t i = 0; i < n; ++i) {
        // Modes refer to positions by index, so several modes may share one position.
        const auto& [index, mode] = b.modes[i];
        const auto [e, rad] = Kind::entry(r, ch, mode, pol, b.positions[index]);
        column[d * n + i] = e;
        column[(2 + d) * n + i] = rad;
      }
    }
    return {};
  }));
  // entry never fails and signals overflow only through non-finite parts, so one pass over the
  // filled matrix turns any overflow into a single error.
  for (Eigen::Index k = 0; k < m.size(); ++k) {
    if (!numerics::is_finite(m.data()[k])) return Error::non_finite(Kind::kNonFinite);
  }
  return m;
}

// Checks the tangent shapes against the number of positions and channels, then fills every column
// with the directional derivative of each coefficient along (position, k, q, measure).
template <class Kind>
Result<Matrix> tangents(const typename Kind::Residual& r, std::span<const basis::Position> tpositions,
                        const Wavenumbers& tks, std::span<const Pair> tq, double tmeasure) {
  using J = Jet<Kind::K>;
  const auto& b = r.basis;
  const ChannelList& list = r.channels;
  QX_TRY(validate_channel_tangent(tpositions, tks, tq, tmeasure, b.positions.size(), list.q.size()));
  const std::uint64_t n = b.modes.size();
  return fill_columns(n, list.q.size(), [&](std::uint64_t j, std::span<cplx> column) -> Status {
    const std::uint8_t pol = list.polarizations[j];
    // Only the tangent of the column's own wavenumber contributes, matching ks[pol] in the
    // channel.
    const cplx tk = tks[pol];
    const auto treal = Kind::real_tangents(tq[j], tmeasure);
    const bool hold = Kind::hold_forward(r, tq[j]);
    // d_x tx + d_y ty + d_z tz + d_k tk + the real inputs, in direction order.
    auto contract = [&](const J& x, const basis::Position& tr) {
      cplx t = scalar::scaled(x.derivatives[0], tr[0]);
      t += scalar::scaled(x.derivatives[1], tr[1]);
      t += scalar::scaled(x.derivatives[2], tr[2]);
      t += numerics::mul(x.derivatives[3], tk);
      // For spheres, treal is (qx, qy, A) at directions 4 to 6. For cylinders it is (kx, P) at
      // directions 4 and 5, so the kz tangent tq[j][0] is dropped.
      for (std::size_t a = 0; a < treal.size(); ++a) t += scalar::scaled(x.derivatives[4 + a], treal[a]);
      return t;
    };
    for (std::size_t d = 0; d < 2; ++d) {
      // If q is held, its derivatives are zero and the q tangents contribute nothing.
      QX_TRY_ASSIGN(const auto ch, Kind::template channel<J>(kDirections[d], hold, list.ks[pol], list.q[j],
                                                              list.measure));
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto& [index, mode] = b.modes[i];
        const auto [e, rad] = Kind::entry(r, ch, mode, pol, b.positions[index]);
        // The tangent of a mode's position uses the same index as the position itself.
        column[d * n + i] = contract(e, tpositions[index]);
        column[(2 + d) * n + i] = contract(rad, tpositions[index]);
      }
    }
    return {};
  });
}

// Re(conj(a) b).
double dot(cplx a, cplx b) noexcept { return a.real() * b.real() + a.imag() * b.imag(); }

// Requires a finite 4N x C cotangent. With N = 3, 13 rows pass 13 / 4 == 3 but fail 13 % 4 == 0.
template <class Kind>
Result<ChannelGradient> pullback(const typename Kind::Residual& r, const Matrix& cotangent) {
  using J = Jet<Kind::K>;
  const auto& b = r.basis;
  const ChannelList& list = r.channels;
  const std::uint64_t n = b.modes.size(), c = list.q.size();
  bool ok = static_cast<std::uint64_t>(cotangent.rows()) / 4 == n && cotangent.rows() % 4 == 0 &&
            static_cast<std::uint64_t>(cotangent.cols()) == c;
  for (Eigen::Index k = 0; ok && k < cotangent.size(); ++k) ok = numerics::is_finite(cotangent.data()[k]);
  if (!ok) return Error::invalid_input(Kind::kCotangent);

  // Each channel j belongs to exactly one chunk, so the chunks write qgrad directly without
  // overlapping, and q stays outside the partial gradients that are reduced.
  QX_TRY_ASSIGN(std::vector<Pair> qgrad, numerics::memory::allocate<Pair>(c));
  // This gives at most 64 chunks. For C = 130, per_chunk = 3 and chunks = 44, and the last chunk
  // holds only channel 129.
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, (c + 63) / 64);
  const std::uint64_t chunks = (c + per_chunk - 1) / per_chunk;
  std::vector<std::uint64_t> items;
  QX_TRY(numerics::memory::reserve(items, chunks));
  for (std::uint64_t k = 0; k < chunks; ++k) items.push_back(k);

  // positions is sized to the basis positions because mode gradients are scattered into them by
  // index. ks and measure start at zero.
  auto init = [&]() -> ChannelGradient {
    ChannelGradient g;
    g.positions.assign(b.positions.size(), basis::Position{});
    return g;
  };
  auto fold = [&](ChannelGradient g, std::uint64_t chunk) -> Result<ChannelGradient> {
    const std::uint64_t lo = chunk * per_chunk, hi = std::min(c, lo + per_chunk);
    for (std::uint64_t j = lo; j < hi; ++j) {
      const std::uint8_t pol = list.polarizations[j];
      // The matrix is column-major, so column j starts 4N entries after column j - 1.
      const cplx* col = cotangent.data() + j * 4 * n;
      for (std::size_t d = 0; d < 2; ++d) {
        QX_TRY_ASSIGN(const auto ch, Kind::template channel<J>(kDirections[d], r.fixed_q, list.ks[pol], list.q[j],
                                                                list.measure));
        for (std::uint64_t i = 0; i < n; ++i) {
          const cplx kk = col[d * n + i], ll = col[(2 + d) * n + i];
          // When both cotangents are zero, the entry cannot contribute, so the jet evaluation is
          // skipped.
          if (numerics::is_zero(kk) && numerics::is_zero(ll)) continue;
          const auto& [index, mode] = b.modes[i];
          const auto [e, rad] = Kind::entry(r, ch, mode, pol, b.positions[index]);
          // along(a) is the cotangent of real input a, summed over the expand and radiate parts.
          auto along = [&](std::size_t a) { return dot(kk, e.derivatives[a]) + dot(ll, rad.derivatives[a]); };
          for (std::size_t a = 0; a < 3; ++a) g.positions[index][a] += along(a);
          // k is complex, so its cotangent accumulates conj(derivative) times cotangent, the
          // complex form of dot.
          g.ks[pol] += numerics::mul(std::conj(e.derivatives[3]), kk) + numerics::mul(std::conj(rad.derivatives[3]), ll);
          Kind::pull_real(r, along, qgrad[j], g.measure);
        }
      }
    }
    return g;
  };
  // add sums the two partial gradients and empties the second one.
  auto reduce = [](ChannelGradient a, ChannelGradient other) -> Result<ChannelGradient> {
    a.add(std::move(other));
    return a;
  };
  QX_TRY_ASSIGN(ChannelGradient out, numerics::parallel::try_fold_ordered(std::move(items), true, init, fold, reduce));
  // q is attached only after the fold, so the partial gradients never carried it.
  out.q = std::move(qgrad);
  return out;
}

// Validates the basis, then the channel list (helicity selects its checks), then evaluates the
// values.
template <class Kind>
Result<ChannelArrays<typename Kind::Residual>> construct(typename Kind::Residual r, bool helicity) {
  QX_TRY(r.basis.validate());
  const ChannelList& list = r.channels;
  QX_TRY(validate_channels(list.ks, list.q, list.polarizations, list.measure, helicity));
  QX_TRY_ASSIGN(Matrix m, values<Kind>(r));
  // r is moved only here, after values<Kind> has finished reading it.
  return ChannelArrays<typename Kind::Residual>{std::move(m), std::move(r)};
}

}  // namespace

// Sums only the rows that both gradients have. Rows beyond the shorter length keep this gradient's
// values, and the extra rows of other are dropped. When the partial q is empty, nq is 0.
void ChannelGradient::add(ChannelGradient&& other) noexcept {
  const std::size_t np = std::min(positions.size(), other.positions.size());
  for (std::size_t i = 0; i < np; ++i) {
    for (std::size_t a = 0; a < 3; ++a) positions[i][a] += other.positions[i][a];
  }
  const std::size_t nq = std::min(q.size(), other.q.size());
  for (std::size_t i = 0; i < nq; ++i) {
    q[i][0] += other.q[i][0];
    q[i][1] += other.q[i][1];
  }
  ks[0] += other.ks[0];
  ks[1] += other.ks[1];
  measure += other.measure;
  // Resets other to an empty gradient after its contents have been added.
  other = ChannelGradient{};
}

Result<Matrix> SphericalChannelsResidual::pushforward(std::span<const basis::Position> positions,
                                                      const Wavenumbers& ks, std::span<const Pair> q,
                                                      double measure) const {
  return tangents<SphericalKind>(*this, positions, ks, q, measure);
}

// The pullback holds q only when fixed_q is set. A sphere channel at q = (0, 0) without fixed_q
// therefore fails inside the jet channel's create.
Result<ChannelGradient> SphericalChannelsResidual::pullback(const Matrix& cotangent) const {
  return channels::pullback<SphericalKind>(*this, cotangent);
}

Result<Matrix> CylindricalChannelsResidual::pushforward(std::span<const basis::Position> positions,
                                                        const Wavenumbers& ks, std::span<const Pair> q,
                                                        double measure) const {
  return tangents<CylindricalKind>(*this, positions, ks, q, measure);
}

Result<ChannelGradient> CylindricalChannelsResidual::pullback(const Matrix& cotangent) const {
  return channels::pullback<CylindricalKind>(*this, cotangent);
}

Result<ChannelArrays<SphericalChannelsResidual>> spherical_channels(basis::Basis<sw::Mode> basis,
                                                                    const Wavenumbers& ks, std::vector<Pair> q,
                                                                    std::vector<std::uint8_t> polarizations,
                                                                    bool helicity, double area, bool fixed_q) {
  // helicity is stored in the residual and also passed to validation.
  SphericalChannelsResidual r{std::move(basis), {std::move(q), std::move(polarizations), ks, area}, helicity, fixed_q};
  return construct<SphericalKind>(std::move(r), helicity);
}

Result<ChannelArrays<CylindricalChannelsResidual>> cylindrical_channels(basis::Basis<cw::Mode> basis,
                                                                        const Wavenumbers& ks, std::vector<Pair> q,
                                                                        std::vector<std::uint8_t> polarizations,
                                                                        bool helicity, double period, bool fixed_q) {
  // The cylinder residual does not store helicity; it reaches only the validation in construct.
  CylindricalChannelsResidual r{std::move(basis), {std::move(q), std::move(polarizations), ks, period}, fixed_q};
  return construct<CylindricalKind>(std::move(r), helicity);
}

}  // namespace quorix_core::channels
