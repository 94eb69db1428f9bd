#include "core/sw/expansion/lattice.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/lattice/gradient.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/factorial.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::sw::expansion {
namespace {

bool same(cplx a, cplx b) noexcept { return a.real() == b.real() && a.imag() == b.imag(); }

std::uint64_t harmonics(const plan::TranslationPlan& p) noexcept {
  const auto n = static_cast<std::uint64_t>(p.max_degree) + 1;
  return n * n;
}

constexpr const char* kFiniteHarmonics = "lattice table requires matching finite harmonic values";

// The block's values as the matrix receives them (per source column the list
// of its polarization) must be finite: a pair whose sum leaves the double
// range is refused, never returned.
Result<BlockValues> finite_block(const Block& b, BlockValues v) {
  if (!v.first) return v;
  const std::size_t r = b.rows.size();
  for (std::size_t k = 0; k < b.columns.size(); ++k) {
    const std::vector<cplx>& from = (v.second && b.polarizations[k] == 1) ? *v.second : *v.first;
    for (std::size_t i = 0; i < r; ++i) {
      if (!numerics::is_finite(from[k * r + i])) return Error::invalid_input(kFiniteHarmonics);
    }
  }
  return v;
}

// sqrt((2p + 1) / 4 pi), the part of the harmonic normalisation N(p, q) that
// does not depend on the order.
double degree_norm(std::int32_t p) noexcept { return std::sqrt((2.0 * p + 1.0) / (4.0 * std::numbers::pi)); }

// From the lattice sums D_(p,q) over normalised harmonics, in harmonic order:
// D / N(p, q), the sums over the plan's unnormalised harmonics V_h, and
// D / sqrt((2p + 1) / 4 pi), the sums over sqrt((p-q)!/(p+q)!) V_h that its
// reduced terms multiply. The first leaves the double range at large
// positive q (N(p, q) below 1e-250) and loses the large negative ones; the
// second stays as large as D itself.
struct SumTables {
  std::vector<cplx> values;
  std::vector<cplx> normalised;
};

SumTables sum_tables(std::span<const cplx> sums) {
  SumTables t;
  t.values.reserve(sums.size());
  t.normalised.reserve(sums.size());
  std::int32_t deg = 0, q = 0;
  for (const cplx& s : sums) {
    t.values.push_back(s / plan::harmonic_norm(deg, q));
    t.normalised.push_back(s / degree_norm(deg));
    if (++q > deg) q = -(++deg);
  }
  return t;
}

// The pair sums of a block over one table: the unnormalised contraction,
// with the pairs that lost a term that matters (an underflowed coupling
// coefficient, a table entry out of range) summed from reduced coefficients
// and normalised sums, as for translations; `replaced` marks those pairs.
struct PairSums {
  std::vector<cplx> values;
  std::vector<char> replaced;
};

// Calls f(reduced, h) for every term of pair k: the plan's reduced terms
// where it keeps them, else its terms with sqrt((p-q)!/(p+q)!) divided out
// (such a pair has none above 2^300 or below 2^-300, nor a lost term).
template <class F>
void each_reduced(const plan::TranslationPlan& p, std::uint64_t k, F&& f) {
  if (!p.reduced_offsets.empty() && p.reduced_offsets[k] < p.reduced_offsets[k + 1]) {
    for (std::uint64_t i = p.reduced_offsets[k]; i < p.reduced_offsets[k + 1]; ++i) {
      f(p.reduced_terms[i].reduced, p.reduced_terms[i].h);
    }
    return;
  }
  for (std::uint64_t i = p.offsets[k]; i < p.offsets[k + 1]; ++i) {
    const plan::PlanTerm& t = p.terms[i];
    const auto deg = static_cast<std::int32_t>(std::sqrt(static_cast<double>(t.h)));
    const double ratio = special::factorial_ratio_sqrt(deg, t.h - deg * (deg + 1));
    f(cplx{t.coefficient.real() / ratio, t.coefficient.imag() / ratio}, t.h);
  }
}

// The sum of pair k over reduced coefficients and a normalised list.
cplx reduced_pair(const plan::TranslationPlan& p, std::uint64_t k, std::span<const cplx> normalised) noexcept {
  cplx sum{};
  each_reduced(p, k, [&](cplx c, std::int32_t h) { sum += numerics::mul(c, normalised[static_cast<std::size_t>(h)]); });
  return sum;
}

Result<PairSums> pair_sums(const plan::TranslationPlan& p, const SumTables& t) {
  PairSums out;
  QX_TRY_ASSIGN(out.values, p.evaluate_table(t.values));
  auto replaced = p.replace_lost(t.values, t.normalised, out.values);
  if (!replaced) return Error::invalid_input(kFiniteHarmonics);  // the normalised sum overflows
  out.replaced = std::move(*replaced);
  // a table entry D / N(p, q) past 1e308 in a pair without reduced terms
  for (std::uint64_t k = 0; k < out.values.size(); ++k) {
    if (numerics::is_finite(out.values[k])) continue;
    out.replaced.resize(out.values.size(), 0);
    out.values[k] = reduced_pair(p, k, t.normalised);
    out.replaced[k] = 1;
  }
  return out;
}

// The block's pair sums of lattice sums at wavenumber k.
Result<PairSums> lattice_values(const LatticeExpansionResidual& r, const Block& b, std::uint64_t parts, cplx k) {
  const plan::TranslationPlan& p = *b.plan;
  QX_TRY_ASSIGN(const auto lists, threads::install([&] {
                  return p.evaluate_periodic(parts, k, r.lattice, b.displacement, r.eta);
                }));
  std::vector<cplx> sums;
  sums.reserve(harmonics(p));
  for (const auto& list : lists) sums.insert(sums.end(), list.begin(), list.end());
  return pair_sums(p, sum_tables(sums));
}

// The pairs replaced in the values at ks[0] and ks[1] (the same when equal);
// empty lists when there are none.
Result<std::array<std::vector<char>, 2>> replaced_pairs(const LatticeExpansionResidual& r, const Block& b,
                                                        std::uint64_t parts) {
  if (!r.replaced.empty()) return r.replaced[static_cast<std::size_t>(&b - r.blocks.data())];
  std::array<std::vector<char>, 2> out;
  QX_TRY_ASSIGN(auto first, lattice_values(r, b, parts, r.ks[0]));
  out[0] = std::move(first.replaced);
  if (same(r.ks[0], r.ks[1])) {
    out[1] = out[0];
  } else {
    QX_TRY_ASSIGN(auto second, lattice_values(r, b, parts, r.ks[1]));
    out[1] = std::move(second.replaced);
  }
  return out;
}

// One half of a block cotangent: the wavenumber, the displacement and the
// lattice inputs of the sums at one wavenumber.
struct Half {
  cplx k{};
  Point displacement{};
  basis::LatticeCotangent lattice{};

  void add(const Half& o) noexcept {
    k += o.k;
    for (int a = 0; a < 3; ++a) displacement[a] += o.displacement[a];
    for (int a = 0; a < 3; ++a) lattice.kpar[a] += o.lattice.kpar[a];
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) lattice.lattice[r][c] += o.lattice.lattice[r][c];
    }
  }

  // w = table cotangent / N; the shift is the negated displacement.
  void set(cplx w, const lattice::SumGradient& d) noexcept {
    const auto re = [&](cplx g) { return (w * std::conj(g)).real(); };
    k = w * std::conj(d.dk);
    for (int a = 0; a < 3; ++a) displacement[a] = -re(d.dr[a]);
    for (int a = 0; a < 3; ++a) lattice.kpar[a] = re(d.dkpar[a]);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) lattice.lattice[r][c] = re(d.da[r][c]);
    }
  }
};

using Record = std::array<Half, 2>;

void add(Record& to, const Record& from) noexcept {
  to[0].add(from[0]);
  to[1].add(from[1]);
}

}  // namespace

Status validate_expansion(const SwBasis& destination, const SwBasis& source, const Wavenumbers& ks, bool helicity) {
  QX_TRY(destination.validate());
  QX_TRY(source.validate());
  return basis::validate_wavenumbers(ks, helicity, true);
}

Result<std::pair<Matrix, LatticeExpansionResidual>> lattice_expansion(SwBasis destination, SwBasis source,
                                                                      const Wavenumbers& ks, bool helicity,
                                                                      const lattice::cell::BlochLattice& lattice,
                                                                      cplx eta) {
  QX_TRY(validate_expansion(destination, source, ks, helicity));
  QX_TRY_ASSIGN(auto b, blocks(destination, source, helicity, false));
  LatticeExpansionResidual r{lattice, std::move(destination), std::move(source), std::move(b), ks, eta, helicity, {}};
  const std::uint64_t parts = detail::parts(std::max<std::size_t>(1, r.blocks.size()));
  const bool equal = same(ks[0], ks[1]);
  std::vector<std::array<std::vector<char>, 2>> replaced(r.blocks.size());
  auto value = [&](const Block& blk, std::uint64_t) -> Result<BlockValues> {
    // each block writes only its own slot
    std::array<std::vector<char>, 2>& flags = replaced[static_cast<std::size_t>(&blk - r.blocks.data())];
    BlockValues v;
    QX_TRY_ASSIGN(auto first, lattice_values(r, blk, parts, r.ks[0]));
    v.first = std::move(first.values);
    flags[0] = std::move(first.replaced);
    if (!equal) {
      QX_TRY_ASSIGN(auto second, lattice_values(r, blk, parts, r.ks[1]));
      v.second = std::move(second.values);
      flags[1] = std::move(second.replaced);
    } else {
      flags[1] = flags[0];
    }
    return finite_block(blk, std::move(v));
  };
  QX_TRY_ASSIGN(Matrix m, assemble(r.destination.modes.size(), r.source.modes.size(), r.blocks, value));
  r.replaced = std::move(replaced);
  return std::pair{std::move(m), std::move(r)};
}

Result<Matrix> LatticeExpansionResidual::pushforward(std::span<const basis::Position> destination_tangents,
                                                     std::span<const basis::Position> source_tangents,
                                                     const Wavenumbers& ks_tangent,
                                                     std::span<const double> kpar_tangent,
                                                     std::span<const double> lattice_tangent) const {
  QX_TRY(basis::validate_expansion_tangent(destination_tangents, source_tangents, ks_tangent,
                                           destination.positions.size(), source.positions.size()));
  const std::uint64_t d = lattice.dim;
  QX_TRY_ASSIGN(const lattice::SumTangent base,
                lattice::SumTangent::with_lattice(kpar_tangent, lattice_tangent, d, d, d));
  auto tangent = [&](const Block& b, std::uint64_t parts) -> Result<BlockValues> {
    const basis::Position& td = destination_tangents[b.destination_position];
    const basis::Position& ts = source_tangents[b.source_position];
    std::array<lattice::SumTangent, 2> t{base, base};
    for (int i = 0; i < 2; ++i) {
      t[i].dk = ks_tangent[i];
      for (int a = 0; a < 3; ++a) t[i].dr[a] = ts[a] - td[a];
    }
    const plan::TranslationPlan& p = *b.plan;
    QX_TRY_ASSIGN(const auto lists, threads::install([&] {
                    return p.pushforward_periodic(parts, ks, lattice, b.displacement, eta, t);
                  }));
    std::array<std::vector<cplx>, 2> sums;
    for (const auto& l : lists) {
      for (int i = 0; i < 2; ++i) sums[i].insert(sums[i].end(), l[i].begin(), l[i].end());
    }
    QX_TRY_ASSIGN(const auto replaced, replaced_pairs(*this, b, parts));
    std::array<std::vector<cplx>, 2> out;
    for (int i = 0; i < 2; ++i) {
      const SumTables t = sum_tables(sums[i]);
      QX_TRY_ASSIGN(out[i], p.evaluate_table(t.values));
      for (std::uint64_t k = 0; k < replaced[i].size(); ++k) {
        if (replaced[i][k]) out[i][k] = reduced_pair(p, k, t.normalised);
      }
    }
    BlockValues v;
    v.first = std::move(out[0]);
    v.second = std::move(out[1]);
    return finite_block(b, std::move(v));
  };
  return assemble(destination.modes.size(), source.modes.size(), blocks, tangent);
}

Result<basis::LatticeExpansionGradient> LatticeExpansionResidual::pullback(const Matrix& cotangent) const {
  if (cotangent.rows() != static_cast<Eigen::Index>(destination.modes.size()) ||
      cotangent.cols() != static_cast<Eigen::Index>(source.modes.size()) || !numerics::memory::all_finite(cotangent)) {
    return Error::invalid_input(kPeriodicCotangent);
  }
  QX_TRY_ASSIGN(auto g, basis::LatticeExpansionGradient::zeros(destination.positions.size(),
                                                               source.positions.size(), lattice.dim));
  const bool equal = same(ks[0], ks[1]);
  auto block_record = [&](const Block& b, std::uint64_t parts) -> Result<Record> {
    const plan::TranslationPlan& p = *b.plan;
    QX_TRY_ASSIGN(const auto replaced, replaced_pairs(*this, b, parts));
    // cotangents of the unnormalised table and, for replaced pairs, of the
    // normalised one
    std::array<std::vector<cplx>, 2> tables, normalised;
    for (std::uint8_t i = 0; i < 2; ++i) {
      QX_TRY_ASSIGN(auto gathered, b.gather(cotangent, true, i));
      tables[i].assign(harmonics(p), cplx{});
      if (!replaced[i].empty()) {
        normalised[i].assign(harmonics(p), cplx{});
        for (std::uint64_t k = 0; k < replaced[i].size(); ++k) {
          if (!replaced[i][k]) continue;
          each_reduced(p, k, [&](cplx c, std::int32_t h) {
            normalised[i][static_cast<std::size_t>(h)] += numerics::mul(std::conj(c), gathered[k]);
          });
          gathered[k] = cplx{};
        }
      }
      p.pullback_table(gathered, tables[i]);
    }
    // w = table cotangent / N(p, q) + normalised cotangent / sqrt((2p + 1) / 4 pi)
    const auto weight = [&](int i, std::size_t h, double n) {
      const cplx w = tables[i][h] / n;
      if (normalised[i].empty()) return w;
      return w + normalised[i][h] / degree_norm(static_cast<std::int32_t>(std::sqrt(static_cast<double>(h))));
    };
    const auto used = [&](int i, std::size_t h) {
      return !numerics::is_zero(tables[i][h]) || (!normalised[i].empty() && !numerics::is_zero(normalised[i][h]));
    };
    const Point shift{-b.displacement[0], -b.displacement[1], -b.displacement[2]};
    const auto groups = plan::TranslationPlan::harmonic_groups(harmonics(p), p.max_degree, parts);
    // One record per (pass, order), keyed pass * H + h, so that the sum below
    // runs in one fixed order whatever the partition into groups (the thread
    // count).
    using Keyed = std::vector<std::pair<std::size_t, Record>>;
    auto item = [&](std::uint64_t gi) -> Result<Keyed> {
      const plan::HarmonicGroup& grp = groups[gi];
      Keyed rec;
      for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 && equal) break;
        std::vector<std::int32_t> taken;
        for (std::int32_t q = grp.first_order; q <= grp.last_order; ++q) {
          const auto h = static_cast<std::size_t>(grp.degree * (grp.degree + 1) + q);
          if (equal ? used(0, h) || used(1, h) : used(pass, h)) taken.push_back(q);
        }
        if (taken.empty()) continue;
        QX_TRY_ASSIGN(const auto ds, lattice::spherical_degree_derivatives(static_cast<std::uint64_t>(grp.degree),
                                                                           taken, lattice, shift, ks[pass], eta));
        for (std::size_t j = 0; j < taken.size(); ++j) {
          const std::int32_t q = taken[j];
          const auto h = static_cast<std::size_t>(grp.degree * (grp.degree + 1) + q);
          const double n = plan::harmonic_norm(grp.degree, q);
          Record one{};
          if (used(pass, h)) one[pass].set(weight(pass, h, n), ds[j]);
          if (equal && used(1, h)) one[1].set(weight(1, h, n), ds[j]);
          rec.emplace_back(static_cast<std::size_t>(pass) * harmonics(p) + h, one);
        }
      }
      return rec;
    };
    QX_TRY_ASSIGN(const auto records, threads::install([&] {
                    return numerics::parallel::try_map(groups.size(), true, item);
                  }));
    Keyed all;
    for (const Keyed& r : records) all.insert(all.end(), r.begin(), r.end());
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Record total{};
    for (const auto& [key, r] : all) add(total, r);
    return total;
  };
  for (std::size_t begin = 0; begin < blocks.size();) {
    const std::size_t end = batch_end(blocks, begin);
    const std::span<const Block> batch = std::span<const Block>(blocks).subspan(begin, end - begin);
    const std::uint64_t parts = detail::parts(batch.size());
    QX_TRY_ASSIGN(const auto records, collect(batch, [&](const Block& b) { return block_record(b, parts); }));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Block& b = batch[i];
      for (int half = 0; half < 2; ++half) {
        const Half& c = records[i][half];
        g.add_lattice(c.lattice);
        g.ks[half] += c.k;
        for (int a = 0; a < 3; ++a) g.destination_positions[b.destination_position][a] += c.displacement[a];
        for (int a = 0; a < 3; ++a) g.source_positions[b.source_position][a] -= c.displacement[a];
      }
    }
    begin = end;
  }
  return g;
}

}  // namespace quorix_core::sw::expansion
