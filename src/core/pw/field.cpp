/*
 * Evaluates plane waves at points; each wave is its polarization vector times exp(i k.r). The
 * result has either one 3-row block per point and one column per wave, or, with coefficients, the
 * weighted sum of all waves in a single column. field returns the values with a FieldResidual,
 * which rebuilds polarizations from the stored waves (ModeRecord) for its pushforward and
 * pullback. phases and PhasesResidual do the same for the bare phase matrix. Work is split into
 * column or point chunks and runs in parallel only when points times waves reaches
 * kParallelEntries. Both residuals write their counts, flags and arrays in one fixed order, which
 * from_state reads back.
 */
#include "core/pw/field.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/numerics/complex.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/pw/polarization.hpp"
#include "core/pw/saved_elements.hpp"

namespace quorix_core::pw::field {

namespace {

using numerics::is_finite;
using numerics::mul;
namespace par = numerics::parallel;

const cplx kI{0.0, 1.0};

bool finite_point(const Point& r) noexcept {
  return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]);
}
bool finite_vector(const WaveVector& k) noexcept { return is_finite(k[0]) && is_finite(k[1]) && is_finite(k[2]); }

// P x M >= 4096 without overflow.
bool large(std::uint64_t a, std::uint64_t b) noexcept {
  // An overflowing product counts as large, since it is certainly above the threshold.
  std::uint64_t n = 0;
  return __builtin_mul_overflow(a, b, &n) || n >= kParallelEntries;
}

// Pullback chunk length: at most 32 chunks of at least 16 indices.
std::uint64_t chunk_length(std::uint64_t n) noexcept { return std::max<std::uint64_t>(16, (n + 31) / 32); }

// k.r with a complex point derivative: sum over c of (dk_c r_c + k_c dr_c).
cplx phase_slope(const WaveVector& k, const Point& r, const WaveVector& dk, const Point& dr) noexcept {
  cplx ds{};
  for (std::size_t c = 0; c < 3; ++c) ds += mul(dk[c], cplx{r[c], 0.0}) + mul(k[c], cplx{dr[c], 0.0});
  return ds;
}

}  // namespace

cplx phase(const WaveVector& k, const Point& r) noexcept {
  // a and b are the real and imaginary parts of k.r for a real point, summed in a fixed grouping.
  // exp(i k.r) = exp(-b)(cos a + i sin a).
  const double a = (k[0].real() * r[0] + k[1].real() * r[1]) + k[2].real() * r[2];
  const double b = (k[0].imag() * r[0] + k[1].imag() * r[1]) + k[2].imag() * r[2];
  const double e = std::exp(-b);
  double s, c;
  ::sincos(a, &s, &c);
  return {e * c, e * s};
}

Result<cplx> translate(const WaveVector& k, const Point& r) {
  // The result is checked separately because a large negative Im(k.r) makes exp(-b) overflow.
  // Example Im kx = -1000 and x = 1 give b = -1000, and exp(1000) is not finite.
  if (!finite_vector(k) || !finite_point(r)) return Error::invalid_input(kTranslateInputs);
  const cplx f = phase(k, r);
  if (!is_finite(f)) return Error::non_finite(kTranslateNonFinite);
  return f;
}

// ---- weighted fields and their operator ---------------------------------------

struct FieldResidual::ModeRecord {
  // Per component: the polarization and its derivatives along kx, ky, kz.
  std::array<numerics::jet::Jet<3>, 3> a;
  // A copy of the wave vector, so later steps read the record alone.
  WaveVector k;
  // The wave's coefficient, or 1 when the field is unweighted.
  cplx weight;
};

FieldResidual::FieldResidual(std::vector<WaveVector> vectors, std::vector<std::uint8_t> polarizations,
                             std::vector<Point> points, std::optional<std::vector<cplx>> coefficients, bool helicity,
                             bool fixed_vectors)
    : vectors_(std::move(vectors)),
      polarizations_(std::move(polarizations)),
      points_(std::move(points)),
      coefficients_(std::move(coefficients)),
      helicity_(helicity),
      fixed_vectors_(fixed_vectors) {}

Result<FieldResidual::ModeRecord> FieldResidual::mode(std::size_t j, bool derivatives) const {
  ModeRecord m;
  m.k = vectors_[j];
  m.weight = coefficients_ ? (*coefficients_)[j] : cplx{1.0, 0.0};
  // Derivative jets are built only on request. Otherwise the polarization becomes constant jets
  // with zero derivatives, so callers read .value and .derivatives the same way in both cases.
  if (derivatives) {
    QX_TRY_ASSIGN(m.a, polarization::polarization_derivative(m.k, polarizations_[j], helicity_));
  } else {
    QX_TRY_ASSIGN(const polarization::Vector3 a, polarization::polarization_jet(m.k, polarizations_[j], helicity_));
    for (std::size_t c = 0; c < 3; ++c) m.a[c] = numerics::jet::Jet<3>::constant(a[c]);
  }
  return m;
}

Status check_field_counts(std::uint64_t vectors, std::uint64_t polarizations, std::optional<std::uint64_t> coefficients) {
  // Requires at least one wave, with one polarization and, if present, one coefficient per wave.
  if (vectors < 1 || polarizations != vectors || (coefficients && *coefficients != vectors)) {
    return Error::invalid_input(kFieldInputs);
  }
  return {};
}

Result<std::pair<Matrix, FieldResidual>> field(std::vector<WaveVector> vectors, std::vector<std::uint8_t> polarizations,
                                               std::vector<Point> points, std::optional<std::vector<cplx>> coefficients,
                                               bool helicity, bool fixed_vectors) {
  const std::size_t m = vectors.size(), p = points.size();
  QX_TRY(check_field_counts(m, polarizations.size(),
                            coefficients ? std::optional<std::uint64_t>(coefficients->size()) : std::nullopt));
  // Points and coefficients are checked here; the wave vectors go to polarization_jet below, whose
  // error is returned as is.
  bool valid = std::all_of(points.begin(), points.end(), finite_point);
  if (valid && coefficients) {
    valid = std::all_of(coefficients->begin(), coefficients->end(), [](const cplx& c) { return is_finite(c); });
  }
  if (!valid) return Error::invalid_input(kFieldInputs);
  std::vector<polarization::Vector3> a;
  QX_TRY(numerics::memory::reserve(a, m));
  // Each wave's polarization is computed once and reused for every point.
  for (std::size_t j = 0; j < m; ++j) {
    QX_TRY_ASSIGN(const polarization::Vector3 v, polarization::polarization_jet(vectors[j], polarizations[j], helicity));
    a.push_back(v);
  }
  const bool weighted = coefficients.has_value();
  // Weighted: 3P x 1, the summed field; unweighted: 3P x M, one column per wave. Rows 3i to 3i + 2
  // hold the components at point i.
  QX_TRY_ASSIGN(Matrix values, numerics::memory::zeros(3 * p, weighted ? 1 : m));
  const std::span<cplx> data(values.data(), static_cast<std::size_t>(values.size()));
  const bool parallel = large(p, m);
  if (weighted) {
    // One point per chunk: its three entries summed over the plane waves.
    QX_TRY(par::try_fill_chunks(data, 3, parallel, [&](std::uint64_t i, std::span<cplx> out) -> Status {
      for (std::size_t j = 0; j < m; ++j) {
        const cplx w = mul((*coefficients)[j], phase(vectors[j], points[i]));
        for (std::size_t c = 0; c < 3; ++c) out[c] += mul(a[j][c], w);
      }
      return {};
    }));
  } else if (p > 0) {
    // One plane wave per chunk: its column.
    QX_TRY(par::try_fill_chunks(data, 3 * p, parallel, [&](std::uint64_t j, std::span<cplx> out) -> Status {
      for (std::size_t i = 0; i < p; ++i) {
        const cplx e = phase(vectors[j], points[i]);
        for (std::size_t c = 0; c < 3; ++c) out[3 * i + c] = mul(a[j][c], e);
      }
      return {};
    }));
  }
  // The inputs are moved into the residual only after every check and the fill have succeeded.
  FieldResidual residual(std::move(vectors), std::move(polarizations), std::move(points), std::move(coefficients),
                         helicity, fixed_vectors);
  return std::pair<Matrix, FieldResidual>{std::move(values), std::move(residual)};
}

Result<Matrix> FieldResidual::pushforward(const std::vector<cplx>& dw, const std::vector<Point>& dr,
                                          const std::vector<WaveVector>& dk) const {
  const std::size_t m = modes(), p = points();
  // dw is expected only for a weighted field, with one entry per wave; an unweighted field takes
  // an empty dw.
  const std::size_t n_coefficients = coefficients_ ? m : 0;
  bool valid = dw.size() == n_coefficients && dr.size() == p && dk.size() == m;
  valid = valid && std::all_of(dw.begin(), dw.end(), [](const cplx& c) { return is_finite(c); }) &&
          std::all_of(dr.begin(), dr.end(), finite_point) && std::all_of(dk.begin(), dk.end(), finite_vector);
  if (!valid) return Error::invalid_input(kFieldTangents);
  const bool weighted = coefficients_.has_value();
  QX_TRY_ASSIGN(Matrix out, numerics::memory::zeros(3 * p, weighted ? 1 : m));
  // With no points the tangent is an empty matrix of the right shape.
  if (p == 0) return out;

  struct ModeTangent {
    ModeRecord record;
    WaveVector dk;
    std::array<cplx, 3> da;
  };
  std::vector<ModeTangent> tangents;
  QX_TRY(numerics::memory::reserve(tangents, m));
  for (std::size_t j = 0; j < m; ++j) {
    // Fixed vectors zero every dk, so neither the phase nor the polarization moves.
    const WaveVector d = fixed_vectors_ ? WaveVector{} : dk[j];
    // Derivative jets are built only for waves that move; for the others da stays 0.
    const bool moves = !numerics::is_zero(d[0]) || !numerics::is_zero(d[1]) || !numerics::is_zero(d[2]);
    QX_TRY_ASSIGN(ModeRecord record, mode(j, moves));
    std::array<cplx, 3> da{};
    for (std::size_t c = 0; c < 3; ++c) {
      // da_c is the sum over x of dA_c/dk_x dk_x.
      for (std::size_t x = 0; x < 3; ++x) da[c] += mul(record.a[c].derivatives[x], d[x]);
    }
    tangents.push_back({record, d, da});
  }
  // t(p, j, c) = e (dw A_c + w dA_c + w A_c i ds)
  const auto entry = [&](std::size_t i, std::size_t j, std::array<cplx, 3>& t) {
    const ModeTangent& mt = tangents[j];
    const Point& r = points_[i];
    const Point& d = dr[i];
    const WaveVector& k = mt.record.k;
    // ds = dr.k + r.dk, the change of k.r, with each product formed as a real number times a
    // complex one.
    const cplx ds = (mul(cplx{d[0], 0.0}, k[0]) + mul(cplx{r[0], 0.0}, mt.dk[0])) +
                    (mul(cplx{r[1], 0.0}, mt.dk[1]) + mul(cplx{d[1], 0.0}, k[1])) +
                    (mul(cplx{r[2], 0.0}, mt.dk[2]) + mul(cplx{d[2], 0.0}, k[2]));
    const cplx e = phase(k, r);
    const cplx w = mt.record.weight;
    // An unweighted field has no dw, so that term is 0.
    const cplx dwj = j < dw.size() ? dw[j] : cplx{};
    for (std::size_t c = 0; c < 3; ++c) {
      const cplx ac = mt.record.a[c].value;
      // Product rule on w A_c e, using de = e i ds.
      t[c] = mul(e, mul(dwj, ac) + mul(w, mt.da[c]) + mul(mul(w, ac), mul(kI, ds)));
    }
  };
  const std::span<cplx> data(out.data(), static_cast<std::size_t>(out.size()));
  const bool parallel = large(p, m);
  if (weighted) {
    // One point per chunk, summed over all waves.
    QX_TRY(par::try_fill_chunks(data, 3, parallel, [&](std::uint64_t i, std::span<cplx> rows) -> Status {
      std::array<cplx, 3> t;
      for (std::size_t j = 0; j < m; ++j) {
        entry(i, j, t);
        for (std::size_t c = 0; c < 3; ++c) rows[c] += t[c];
      }
      return {};
    }));
  } else {
    // One wave per chunk, filling its column.
    QX_TRY(par::try_fill_chunks(data, 3 * p, parallel, [&](std::uint64_t j, std::span<cplx> column) -> Status {
      std::array<cplx, 3> t;
      for (std::size_t i = 0; i < p; ++i) {
        entry(i, j, t);
        for (std::size_t c = 0; c < 3; ++c) column[3 * i + c] = t[c];
      }
      return {};
    }));
  }
  return out;
}

namespace {

// Per-mode partial sums of a pullback: the coefficient cotangent, the phase part of the
// wave-vector cotangent, and per component g times conj(w e), which finish contracts with the
// polarization derivatives.
struct ModeSums {
  cplx coefficient{};
  std::array<cplx, 3> through_phase{};
  std::array<cplx, 3> through_polarization{};
  // Adds all three members, so sums from separate point blocks can be merged.
  ModeSums& operator+=(const ModeSums& o) noexcept {
    coefficient += o.coefficient;
    for (std::size_t c = 0; c < 3; ++c) {
      through_phase[c] += o.through_phase[c];
      through_polarization[c] += o.through_polarization[c];
    }
    return *this;
  }
};

}  // namespace

Result<FieldCotangents> FieldResidual::pullback(const Matrix& g) const {
  const std::size_t m = modes(), p = points();
  const bool weighted = coefficients_.has_value();
  const std::size_t columns = weighted ? 1 : m;
  // The cotangent must have the value's shape, 3P rows by 1 or M columns, and every entry must be
  // finite.
  if (static_cast<std::size_t>(g.rows()) != 3 * p || static_cast<std::size_t>(g.cols()) != columns) {
    return Error::invalid_input(kFieldCotangent);
  }
  for (Eigen::Index k = 0; k < g.size(); ++k) {
    if (!is_finite(g.data()[k])) return Error::invalid_input(kFieldCotangent);
  }
  FieldCotangents out;
  // Coefficient cotangents exist only for a weighted field.
  QX_TRY_ASSIGN(out.coefficients, numerics::memory::allocate<cplx>(weighted ? m : 0));
  QX_TRY_ASSIGN(out.points, numerics::memory::allocate<Point>(p));
  QX_TRY_ASSIGN(out.vectors, numerics::memory::allocate<WaveVector>(m));
  // With no points the outputs are returned as allocated.
  if (p == 0) return out;

  // Wave-vector cotangents need derivatives only when vectors are free; otherwise their sums stay
  // 0.
  const bool derivatives = !fixed_vectors_;
  // The chunk length follows the larger side, which is the side split below.
  const std::uint64_t chunk = chunk_length(std::max(m, p));
  const bool parallel = large(p, m);
  // In the weighted case every mode reads the one column; otherwise the column of mode j starts at
  // 3P j.
  const auto column = [&](std::size_t j) { return g.data() + (weighted ? 0 : j) * 3 * p; };

  // The contributions of one mode at points [lo, hi) with its cotangent
  // column gcol: point cotangents into point_out (indexed from lo), the
  // mode's sums into `sums`.
  const auto contract = [&](const ModeRecord& rec, std::size_t lo, std::size_t hi, const cplx* gcol,
                            Point* point_out, ModeSums& sums) {
    for (std::size_t i = lo; i < hi; ++i) {
      const Point& r = points_[i];
      const cplx e = phase(rec.k, r);
      const cplx* gp = gcol + 3 * i;
      cplx gi{};
      // gi = sum over c of g_c conj(A_c e), the cotangent of the mode's scalar amplitude at this
      // point.
      for (std::size_t c = 0; c < 3; ++c) gi += mul(gp[c], std::conj(mul(rec.a[c].value, e)));
      // The coefficient cotangent is gi summed over the points.
      if (weighted) sums.coefficient += gi;
      Point& pc = point_out[i - lo];
      // Point cotangent Re(conj(i w k_c) gi): the weighted change of e with r_c.
      for (std::size_t c = 0; c < 3; ++c) pc[c] += mul(std::conj(mul(kI, mul(rec.weight, rec.k[c]))), gi).real();
      if (derivatives) {
        const cplx we = std::conj(mul(rec.weight, e));
        for (std::size_t c = 0; c < 3; ++c) {
          // through_phase collects conj(i w r_c) gi for the k_c derivative of the phase;
          // through_polarization collects g_c conj(w e) for the polarization.
          sums.through_phase[c] += mul(std::conj(mul(kI, mul(rec.weight, cplx{r[c], 0.0}))), gi);
          sums.through_polarization[c] += mul(gp[c], we);
        }
      }
    }
  };
  const auto finish = [&](std::size_t j, const ModeRecord& rec, const ModeSums& s) {
    if (weighted) out.coefficients[j] = s.coefficient;
    // Starts from the phase part, which stays 0 when vectors are fixed.
    WaveVector v = s.through_phase;
    if (derivatives) {
      for (std::size_t c = 0; c < 3; ++c) {
        cplx extra{};
        for (std::size_t d = 0; d < 3; ++d) {
          // Chain rule through the polarization: conj(dA_d/dk_c) times the sum for component d,
          // summed over d.
          extra += mul(std::conj(rec.a[d].derivatives[c]), s.through_polarization[d]);
        }
        v[c] += extra;
      }
    }
    out.vectors[j] = v;
  };

  // With fewer waves than points, records are built once and the points are split into blocks.
  // Each block writes its own range of out.points and keeps per-mode sums, which are added across
  // blocks.
  if (m < p) {
    std::vector<ModeRecord> records;
    QX_TRY(numerics::memory::reserve(records, m));
    for (std::size_t j = 0; j < m; ++j) {
      QX_TRY_ASSIGN(ModeRecord rec, mode(j, derivatives));
      records.push_back(std::move(rec));
    }
    std::vector<std::uint64_t> blocks;
    // The block starts are 0, chunk, 2 chunk, and so on, up to but not including p.
    for (std::uint64_t lo = 0; lo < p; lo += chunk) blocks.push_back(lo);
    using Sums = std::vector<ModeSums>;
    QX_TRY_ASSIGN(
        const Sums sums,
        par::try_fold_ordered(
            std::move(blocks), parallel, [&] { return Sums(m); },
            [&](Sums acc, std::uint64_t lo) -> Result<Sums> {
              const std::size_t hi = std::min<std::size_t>(p, lo + chunk);
              for (std::size_t j = 0; j < m; ++j) contract(records[j], lo, hi, column(j), &out.points[lo], acc[j]);
              return acc;
            },
            [&](Sums a, Sums b) -> Result<Sums> {
              for (std::size_t j = 0; j < m; ++j) a[j] += b[j];
              return a;
            }));
    // Wave cotangents are finished once the sums of every block have been merged.
    for (std::size_t j = 0; j < m; ++j) finish(j, records[j], sums[j]);
    return out;
  }

  // Otherwise the waves are split. Each chunk builds its own records and writes the cotangents of
  // its own waves directly. It sums point cotangents in its own accumulator, and these are merged
  // below.
  std::vector<std::uint64_t> chunks;
  for (std::uint64_t lo = 0; lo < m; lo += chunk) chunks.push_back(lo);
  using Triples = std::vector<Point>;
  QX_TRY_ASSIGN(
      Triples merged,
      par::try_fold_ordered(
          std::move(chunks), parallel, [&] { return Triples(p); },
          [&](Triples acc, std::uint64_t lo) -> Result<Triples> {
            const std::size_t hi = std::min<std::size_t>(m, lo + chunk);
            for (std::size_t j = lo; j < hi; ++j) {
              QX_TRY_ASSIGN(const ModeRecord rec, mode(j, derivatives));
              ModeSums s;
              contract(rec, 0, p, column(j), acc.data(), s);
              finish(j, rec, s);
            }
            return acc;
          },
          [&](Triples a, Triples b) -> Result<Triples> {
            for (std::size_t i = 0; i < p; ++i) {
              for (std::size_t c = 0; c < 3; ++c) a[i][c] += b[i][c];
            }
            return a;
          }));
  // merged holds all point cotangents and replaces the allocated ones.
  out.points = std::move(merged);
  return out;
}

Result<std::uint64_t> FieldResidual::state_size(std::uint64_t points, std::uint64_t modes, bool weighted) {
  // 19 header bytes: two 8-byte counts and three flags. Each point takes 24 bytes (three doubles).
  // Each wave takes 49 bytes (three 16-byte complex components plus a polarization byte), plus 16
  // for its coefficient when weighted.
  return saved::StateSize{}.add(19).add(points, 24).add(modes, weighted ? 65 : 49).total();
}

Result<saved::Bytes> FieldResidual::save_state() const {
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(points(), modes(), weighted()));
  QX_TRY_ASSIGN(saved::Writer w, saved::Writer::with_capacity(size));
  // The order here must match from_state.
  w.usize(points());
  w.usize(modes());
  w.flag(weighted());
  w.flag(helicity_);
  w.flag(fixed_vectors_);
  for (const Point& r : points_) {
    for (double x : r) w.f64(x);
  }
  for (const WaveVector& k : vectors_) {
    for (const cplx& c : k) w.complex(c);
  }
  for (std::uint8_t pol : polarizations_) w.byte(pol);
  if (coefficients_) {
    for (const cplx& c : *coefficients_) w.complex(c);
  }
  return std::move(w).finish();
}

namespace {

Result<bool> read_flag(saved::Reader& r) {
  QX_TRY_ASSIGN(const std::uint8_t b, r.byte());
  // A flag other than 0 or 1 makes the state invalid.
  if (b > 1) return saved::invalid();
  return b == 1;
}

}  // namespace

using saved::read_points;
using saved::read_polarizations;
using saved::read_vectors;

Result<FieldResidual> FieldResidual::from_state(saved::ByteView bytes) {
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(const std::uint64_t p, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t m, r.usize());
  QX_TRY_ASSIGN(const bool weighted, read_flag(r));
  QX_TRY_ASSIGN(const bool helicity, read_flag(r));
  QX_TRY_ASSIGN(const bool fixed, read_flag(r));
  // A field needs at least one wave, as check_field_counts requires.
  if (m == 0) return saved::invalid();
  const Result<std::uint64_t> size = state_size(p, m, weighted);
  // The exact length is checked before any array is read, so the counts are bounded by the input.
  // A failing size computation is also invalid.
  if (!size || *size != bytes.size()) return saved::invalid();
  QX_TRY_ASSIGN(std::vector<Point> points, read_points(r, p));
  QX_TRY_ASSIGN(std::vector<WaveVector> vectors, read_vectors(r, m));
  QX_TRY_ASSIGN(std::vector<std::uint8_t> pols, read_polarizations(r, m));
  std::optional<std::vector<cplx>> coefficients;
  if (weighted) {
    // Coefficients follow the polarizations, one complex value per wave.
    QX_TRY_ASSIGN(std::vector<cplx> c, numerics::memory::allocate<cplx>(m));
    for (cplx& x : c) {
      QX_TRY_ASSIGN(x, saved::read_complex(r));
    }
    coefficients = std::move(c);
  }
  QX_TRY(std::move(r).finish());
  return FieldResidual(std::move(vectors), std::move(pols), std::move(points), std::move(coefficients), helicity,
                       fixed);
}

// ---- phases --------------------------------------------------------------------

Result<std::pair<Matrix, PhasesResidual>> phases(std::vector<Point> points, std::vector<WaveVector> vectors) {
  // At least one wave vector is required; points may be empty, which gives a 0 x V matrix.
  if (vectors.empty() || !std::all_of(vectors.begin(), vectors.end(), finite_vector) ||
      !std::all_of(points.begin(), points.end(), finite_point)) {
    return Error::invalid_input(kPhaseInputs);
  }
  const std::size_t p = points.size(), v = vectors.size();
  QX_TRY_ASSIGN(Matrix values, numerics::memory::zeros(p, v));
  if (p > 0) {
    const std::span<cplx> data(values.data(), static_cast<std::size_t>(values.size()));
    // A chunk length of P makes chunk j column j: the phases of wave j at every point.
    QX_TRY(par::try_fill_chunks(data, p, large(p, v), [&](std::uint64_t j, std::span<cplx> col) -> Status {
      for (std::size_t i = 0; i < p; ++i) col[i] = phase(vectors[j], points[i]);
      return {};
    }));
  }
  // Entries that overflowed are reported after the fill.
  for (Eigen::Index k = 0; k < values.size(); ++k) {
    if (!is_finite(values.data()[k])) return Error::non_finite(kPhaseOverflow);
  }
  return std::pair<Matrix, PhasesResidual>{std::move(values), PhasesResidual(std::move(points), std::move(vectors))};
}

Result<Matrix> PhasesResidual::pushforward(const std::vector<Point>& dr, const std::vector<WaveVector>& dk) const {
  const std::size_t p = points(), v = vectors();
  if (dr.size() != p || dk.size() != v || !std::all_of(dr.begin(), dr.end(), finite_point) ||
      !std::all_of(dk.begin(), dk.end(), finite_vector)) {
    return Error::invalid_input(kPhaseTangents);
  }
  QX_TRY_ASSIGN(Matrix out, numerics::memory::zeros(p, v));
  if (p == 0) return out;
  const std::span<cplx> data(out.data(), static_cast<std::size_t>(out.size()));
  QX_TRY(par::try_fill_chunks(data, p, large(p, v), [&](std::uint64_t j, std::span<cplx> col) -> Status {
    for (std::size_t i = 0; i < p; ++i) {
      // d exp(i s) = i exp(i s) ds, with ds taken from phase_slope.
      col[i] = mul(kI, mul(phase(vectors_[j], points_[i]), phase_slope(vectors_[j], points_[i], dk[j], dr[i])));
    }
    return {};
  }));
  return out;
}

Result<PhaseCotangents> PhasesResidual::pullback(const MatrixView& g) const {
  const std::size_t p = points(), v = vectors();
  // Checks the shape, then that every entry is finite.
  if (g.rows != p || g.cols != v) return Error::invalid_input(kPhaseCotangent);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < v; ++j) {
      if (!is_finite(g(i, j))) return Error::invalid_input(kPhaseCotangent);
    }
  }
  // The larger side is split into chunks. by_vectors splits the wave vectors when there are fewer
  // points than vectors; a tie splits the points. Example p = 10, v = 1000: length 32, giving 32
  // chunks of vectors, each also summing a partial for all 10 points.
  const std::size_t n = std::max(p, v);
  const std::uint64_t length = chunk_length(n);
  const std::uint64_t count = (n + length - 1) / length;
  const bool by_vectors = p < v;
  // One chunk: the final cotangents of its range and a partial of the other side.
  const auto chunk = [&](std::uint64_t q) -> Result<PhaseCotangents> {
    const std::size_t lo = q * length, hi = std::min<std::size_t>(n, lo + length);
    PhaseCotangents c;
    QX_TRY_ASSIGN(c.points, numerics::memory::allocate<Point>(by_vectors ? p : hi - lo));
    QX_TRY_ASSIGN(c.vectors, numerics::memory::allocate<WaveVector>(by_vectors ? hi - lo : v));
    const std::size_t v_lo = by_vectors ? lo : 0, v_hi = by_vectors ? hi : v;
    const std::size_t p_lo = by_vectors ? 0 : lo, p_hi = by_vectors ? p : hi;
    for (std::size_t j = v_lo; j < v_hi; ++j) {
      const WaveVector& k = vectors_[j];
      WaveVector& kc = c.vectors[j - (by_vectors ? lo : 0)];
      for (std::size_t i = p_lo; i < p_hi; ++i) {
        const Point& r = points_[i];
        // w = i conj(g_ij) e_ij, the weight shared by both cotangents.
        const cplx w = mul(kI, mul(std::conj(g(i, j)), phase(k, r)));
        Point& rc = c.points[i - (by_vectors ? 0 : lo)];
        for (std::size_t d = 0; d < 3; ++d) {
          // The point cotangent adds Re(k_d w); the vector cotangent adds r_d conj(w).
          rc[d] += mul(k[d], w).real();
          kc[d] += mul(cplx{r[d], 0.0}, std::conj(w));
        }
      }
    }
    return c;
  };
  std::vector<PhaseCotangents> parts;
  // Chunks run in parallel only for large problems; otherwise they run one after another in order.
  if (large(p, v)) {
    QX_TRY_ASSIGN(parts, par::try_map(count, true, chunk));
  } else {
    for (std::uint64_t q = 0; q < count; ++q) {
      QX_TRY_ASSIGN(PhaseCotangents c, chunk(q));
      parts.push_back(std::move(c));
    }
  }
  // The larger side concatenated in chunk order, the smaller one summed.
  PhaseCotangents out;
  QX_TRY_ASSIGN(out.points, numerics::memory::allocate<Point>(by_vectors ? p : 0));
  QX_TRY_ASSIGN(out.vectors, numerics::memory::allocate<WaveVector>(by_vectors ? 0 : v));
  // Reserves room for all n entries of the concatenated side.
  if (by_vectors) {
    QX_TRY(numerics::memory::reserve(out.vectors, n));
  } else {
    QX_TRY(numerics::memory::reserve(out.points, n));
  }
  for (const PhaseCotangents& c : parts) {
    if (by_vectors) {
      out.vectors.insert(out.vectors.end(), c.vectors.begin(), c.vectors.end());
      for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t d = 0; d < 3; ++d) out.points[i][d] += c.points[i][d];
      }
    } else {
      out.points.insert(out.points.end(), c.points.begin(), c.points.end());
      for (std::size_t j = 0; j < v; ++j) {
        for (std::size_t d = 0; d < 3; ++d) out.vectors[j][d] += c.vectors[j][d];
      }
    }
  }
  return out;
}

Result<std::uint64_t> PhasesResidual::state_size(std::uint64_t points, std::uint64_t vectors) {
  // 16 header bytes for the two counts, then 24 bytes per point and 48 per vector.
  return saved::StateSize{}.add(16).add(points, 24).add(vectors, 48).total();
}

Result<saved::Bytes> PhasesResidual::save_state() const {
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(points(), vectors()));
  QX_TRY_ASSIGN(saved::Writer w, saved::Writer::with_capacity(size));
  // The order here must match from_state.
  w.usize(points());
  w.usize(vectors());
  for (const Point& r : points_) {
    for (double x : r) w.f64(x);
  }
  for (const WaveVector& k : vectors_) {
    for (const cplx& c : k) w.complex(c);
  }
  return std::move(w).finish();
}

Result<PhasesResidual> PhasesResidual::from_state(saved::ByteView bytes) {
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(const std::uint64_t p, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t v, r.usize());
  const Result<std::uint64_t> size = state_size(p, v);
  // A state with no vectors, or a length that does not match the counts, is invalid; this is
  // checked before any array is read.
  if (v == 0 || !size || *size != bytes.size()) return saved::invalid();
  QX_TRY_ASSIGN(std::vector<Point> points, read_points(r, p));
  QX_TRY_ASSIGN(std::vector<WaveVector> vectors, read_vectors(r, v));
  QX_TRY(std::move(r).finish());
  return PhasesResidual(std::move(points), std::move(vectors));
}

}  // namespace quorix_core::pw::field
