#include "core/sw/expansion/lattice.hpp"

#include <algorithm>

#include "core/lattice/gradient.hpp"
#include "core/numerics/complex.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::sw::expansion {
namespace {

bool same(cplx a, cplx b) noexcept { return a.real() == b.real() && a.imag() == b.imag(); }

std::uint64_t harmonics(const plan::TranslationPlan& p) noexcept {
  const auto n = static_cast<std::uint64_t>(p.max_degree) + 1;
  return n * n;
}

// The block's values as the matrix receives them (per source column the list
// of its polarization) must be finite. A table entry S_(p,q) / N_(p,q) leaves
// the double range at large positive q (N_(p,q) is then below 1e-250), and
// the couplings that multiply it by their own factorial ratio give inf or
// NaN: such a block is refused, never returned.
Result<BlockValues> finite_block(const Block& b, BlockValues v) {
  if (!v.first) return v;
  const std::size_t r = b.rows.size();
  for (std::size_t k = 0; k < b.columns.size(); ++k) {
    const std::vector<cplx>& from = (v.second && b.polarizations[k] == 1) ? *v.second : *v.first;
    for (std::size_t i = 0; i < r; ++i) {
      if (!numerics::is_finite(from[k * r + i])) {
        return Error::invalid_input("lattice table requires matching finite harmonic values");
      }
    }
  }
  return v;
}

// The plan's table of lattice sums over unnormalised harmonics.
Result<std::vector<cplx>> lattice_values(const LatticeExpansionResidual& r, const Block& b, std::uint64_t parts,
                                         cplx k) {
  const plan::TranslationPlan& p = *b.plan;
  QX_TRY_ASSIGN(const auto lists, threads::install([&] {
                  return p.evaluate_periodic(parts, k, r.lattice, b.displacement, r.eta);
                }));
  std::vector<cplx> table;
  table.reserve(harmonics(p));
  std::int32_t deg = 0, q = 0;
  for (const auto& list : lists) {
    for (const cplx& s : list) {
      if (deg > p.max_degree) break;
      table.push_back(s / plan::harmonic_norm(deg, q));
      if (++q > deg) q = -(++deg);
    }
  }
  return p.evaluate_table(table);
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
  LatticeExpansionResidual r{lattice, std::move(destination), std::move(source), std::move(b), ks, eta, helicity};
  const std::uint64_t parts = detail::parts(std::max<std::size_t>(1, r.blocks.size()));
  const bool equal = same(ks[0], ks[1]);
  auto value = [&](const Block& blk, std::uint64_t) -> Result<BlockValues> {
    BlockValues v;
    QX_TRY_ASSIGN(v.first, lattice_values(r, blk, parts, r.ks[0]));
    if (!equal) {
      QX_TRY_ASSIGN(v.second, lattice_values(r, blk, parts, r.ks[1]));
    }
    return finite_block(blk, std::move(v));
  };
  QX_TRY_ASSIGN(Matrix m, assemble(r.destination.modes.size(), r.source.modes.size(), r.blocks, value));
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
    std::array<std::vector<cplx>, 2> tables;
    for (const auto& l : lists) {
      for (int i = 0; i < 2; ++i) tables[i].insert(tables[i].end(), l[i].begin(), l[i].end());
    }
    BlockValues v;
    QX_TRY_ASSIGN(v.first, p.evaluate_table(tables[0]));
    QX_TRY_ASSIGN(v.second, p.evaluate_table(tables[1]));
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
    std::array<std::vector<cplx>, 2> tables;
    for (std::uint8_t i = 0; i < 2; ++i) {
      QX_TRY_ASSIGN(const auto gathered, b.gather(cotangent, true, i));
      tables[i].assign(harmonics(p), cplx{});
      p.pullback_table(gathered, tables[i]);
    }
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
          const bool used = equal ? !numerics::is_zero(tables[0][h]) || !numerics::is_zero(tables[1][h])
                                  : !numerics::is_zero(tables[pass][h]);
          if (used) taken.push_back(q);
        }
        if (taken.empty()) continue;
        QX_TRY_ASSIGN(const auto ds, lattice::spherical_degree_derivatives(static_cast<std::uint64_t>(grp.degree),
                                                                           taken, lattice, shift, ks[pass], eta));
        for (std::size_t j = 0; j < taken.size(); ++j) {
          const std::int32_t q = taken[j];
          const auto h = static_cast<std::size_t>(grp.degree * (grp.degree + 1) + q);
          const double n = plan::harmonic_norm(grp.degree, q);
          Record one{};
          if (!numerics::is_zero(tables[pass][h])) one[pass].set(tables[pass][h] / n, ds[j]);
          if (equal && !numerics::is_zero(tables[1][h])) one[1].set(tables[1][h] / n, ds[j]);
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
