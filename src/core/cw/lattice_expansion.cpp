// The cylindrical lattice expansion: one Ewald lattice sum (or its
// derivatives) per distinct coupling, on the worker pool, results in
// coupling order; accumulations are serial in coupling order.
#include "core/cw/lattice_expansion.hpp"

#include <cmath>

#include "core/lattice/ewald.hpp"
#include "core/lattice/gradient.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/complex.hpp"
#include "core/numerics/passive_root.hpp"
#include "core/saved/basis.hpp"
#include "core/saved/reader.hpp"

namespace quorix_core::cw::expansion {
namespace {

// The imaginary unit, used in the derivatives of the z phase exp(-i kz dz).
constexpr cplx kI{0.0, 1.0};

template <class Element>
auto per_coupling(const LatticeExpansionResidual& r, Element&& element) {
  // The threshold here is 1 rather than kParallelCouplings, so even a single coupling may go to
  // the pool. Each element is a full lattice sum or its derivatives.
  return numerics::broadcast::map(r.couplings.distinct.size(), 1, 1, std::forward<Element>(element));
}

lattice::Mode order(const CouplingKey& key) noexcept {
  // The lattice sum is taken for a cylindrical wave of order m(source) - m(destination).
  return lattice::Mode{lattice::WaveKind::Cylindrical, key.order_difference, 0};
}

// Only the in-plane shift enters the lattice sum; the z offset enters through the phase built in
// geometry.
lattice::Vector3 shift_of(const CouplingGeometry& g) noexcept { return {g.shift[0], g.shift[1], 0.0}; }

// The finiteness and nonzero test, shared here by prepare and from_state.
Status check_wavenumbers(const Wavenumbers& ks) {
  for (const cplx& k : ks) {
    if (!numerics::is_finite(k) || numerics::is_zero(k)) {
      return Error::invalid_input("medium wavenumbers must be finite and nonzero");
    }
  }
  return {};
}

// The engine refuses both itself once a pair couples; without a coupled pair
// they would otherwise reach a saved state that cannot be read back.
Status check_lattice(const lattice::cell::BlochLattice& lattice, cplx eta) {
  if (lattice.dim != 1 && lattice.dim != 2) return Error::invalid_input(lattice::kInvalidMode);
  if (!numerics::is_finite(eta)) return Error::invalid_input(lattice::kNonFiniteRequest);
  return {};
}

// Per-coupling cotangent record.
struct Record {
  // Cotangents of the two wavenumbers, taken with g0 and g1 separately.
  std::array<cplx, 2> ks{};
  // Real cotangents of the shift q - p in x and y, and of the z offset.
  std::array<double, 3> shift{};
  basis::LatticeCotangent lattice{};
  // This coupling's share of its axial group's cotangent; set only when axial is requested.
  double axial = 0.0;
};

struct Accumulated {
  basis::LatticeExpansionGradient gradient;
  std::vector<double> axial;
};

// Every coupling gets a record, computed in parallel, including couplings with zero cotangent. The
// records are then summed serially in coupling order, so the gradient does not depend on the
// thread count.
Result<Accumulated> accumulate(const LatticeExpansionResidual& r, const Matrix& cotangent, bool axial) {
  if (cotangent.rows() != static_cast<Eigen::Index>(r.destination.modes.size()) ||
      cotangent.cols() != static_cast<Eigen::Index>(r.source.modes.size()) || !numerics::memory::all_finite(cotangent)) {
    return Error::invalid_input(kPeriodicCotangent);
  }
  QX_TRY_ASSIGN(const auto g, r.couplings.gather(r.destination.modes, r.source.modes, cotangent));
  auto record = [&](std::uint64_t c) -> Result<Record> {
    const CouplingKey& key = r.couplings.distinct[c].key;
    const CouplingGeometry geo = r.geometry(c);
    QX_TRY_ASSIGN(const lattice::SumGradient d, lattice::derivatives_part(order(key), r.lattice, shift_of(geo),
                                                                         lattice::Part::Whole, 0, geo.k_rho, r.eta));
    const auto& [g0, g1] = g[c];
    const cplx s = g0 + g1;
    // An entry is sum * phase, so each derivative of the sum is multiplied by the phase before it
    // is paired with s. The real part is the cotangent of a real parameter.
    const auto re = [&](cplx x) { return numerics::mul(std::conj(x * geo.phase), s).real(); };
    Record out;
    // The sum depends on k through k_rho = sqrt(k^2 - kz^2), so dk_rho/dk = k / k_rho. For
    // example, k = 5 and kz = 3 give k_rho = 4 and a factor of 1.25.
    const cplx dk = d.dk * (geo.k / geo.k_rho);
    out.ks[0] = numerics::mul(std::conj(dk * geo.phase), g0);
    out.ks[1] = numerics::mul(std::conj(dk * geo.phase), g1);
    out.shift[0] = re(d.dr[0]);
    out.shift[1] = re(d.dr[1]);
    // The derivative of sum * exp(-i kz dz) with respect to dz is -i kz times the sum; re supplies
    // the phase factor.
    out.shift[2] = re(-kI * key.kz * d.value);
    for (int j = 0; j < 3; ++j) out.lattice.kpar[j] = re(d.dkpar[j]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) out.lattice.lattice[i][j] = re(d.da[i][j]);
    // kz reaches the entry twice: through k_rho, with dk_rho/dkz = -kz / k_rho, and through the
    // phase, whose derivative is -i dz times the sum.
    if (axial) out.axial = re(d.dk * (-key.kz / geo.k_rho) - kI * geo.dz * d.value);
    return out;
  };
  QX_TRY_ASSIGN(const auto records, per_coupling(r, record));
  Accumulated out;
  QX_TRY_ASSIGN(out.gradient, basis::LatticeExpansionGradient::zeros(r.destination.positions.size(),
                                                                     r.source.positions.size(), r.lattice.dim));
  std::vector<double> groups;
  if (axial) {
    groups = axial_groups(r.destination.modes, r.source.modes);
    QX_TRY_ASSIGN(out.axial, numerics::memory::allocate<double>(groups.size()));
  }
  for (std::uint64_t c = 0; c < records.size(); ++c) {
    const Record& rec = records[c];
    const CouplingKey& key = r.couplings.distinct[c].key;
    out.gradient.add_lattice(rec.lattice);
    out.gradient.ks[0] += rec.ks[0];
    out.gradient.ks[1] += rec.ks[1];
    auto& dst = out.gradient.destination_positions[key.destination_position];
    auto& src = out.gradient.source_positions[key.source_position];
    for (int a = 0; a < 3; ++a) {
      // The shift is source minus destination (see geometry), the reverse of the Cartesian
      // expansion's displacement, so here the destination gets the minus sign.
      dst[a] -= rec.shift[a];
      src[a] += rec.shift[a];
    }
    if (axial) out.axial[axial_group(groups, key.kz)] += rec.axial;
  }
  return out;
}

// Checks run in this order: bases, wavenumbers, couplings, lattice. A coupling-table overflow is
// therefore reported before a bad lattice or eta, and check_lattice runs even when no pair
// couples.
Result<LatticeExpansionResidual> prepare(CwBasis destination, CwBasis source, const Wavenumbers& ks,
                                         const lattice::cell::BlochLattice& lattice, cplx eta) {
  QX_TRY(destination.validate());
  QX_TRY(source.validate());
  QX_TRY(check_wavenumbers(ks));
  QX_TRY_ASSIGN(Couplings couplings, Couplings::build(destination.modes, source.modes, ks));
  QX_TRY(check_lattice(lattice, eta));
  return LatticeExpansionResidual{lattice, std::move(destination), std::move(source), std::move(couplings), ks, eta};
}

}  // namespace

// Everything a coupling's lattice sum needs is derived from its key alone. k comes from the key's
// polarization, which is 0 in an achiral medium, where ks[0] equals ks[1].
CouplingGeometry LatticeExpansionResidual::geometry(std::uint64_t coupling) const noexcept {
  const CouplingKey& key = couplings.distinct[coupling].key;
  CouplingGeometry g;
  g.k = ks[key.polarization];
  const double kr = g.k.real(), ki = g.k.imag();
  // The passive root, as the cylindrical waves take it: for a lossless medium
  // with Re k < 0 a propagating krho is negative, which the lattice sums
  // refuse exactly as they refuse the same medium with a small loss.
  g.k_rho = numerics::passive_root(g.k, std::sqrt(cplx{kr * kr - ki * ki - key.kz * key.kz, 2.0 * kr * ki}));
  const basis::Position& p = destination.positions[key.destination_position];
  const basis::Position& q = source.positions[key.source_position];
  // Source minus destination in the plane; dz is kept separately for the phase.
  g.shift = {q[0] - p[0], q[1] - p[1]};
  g.dz = q[2] - p[2];
  // exp(-i kz dz): with kz = 0 the phase is 1, and the entry is the lattice sum itself.
  g.phase = std::exp(cplx{0.0, -key.kz * g.dz});
  return g;
}

Result<std::pair<Matrix, LatticeExpansionResidual>> lattice_expansion(CwBasis destination, CwBasis source,
                                                                      const Wavenumbers& ks,
                                                                      const lattice::cell::BlochLattice& lattice,
                                                                      cplx eta) {
  // One lattice sum per distinct coupling is evaluated, then scattered. r moves into the result
  // only after the lambda, which holds it by reference, has finished.
  QX_TRY_ASSIGN(LatticeExpansionResidual r, prepare(std::move(destination), std::move(source), ks, lattice, eta));
  auto value = [&](std::uint64_t c) -> Result<cplx> {
    const CouplingGeometry geo = r.geometry(c);
    QX_TRY_ASSIGN(const auto s, lattice::evaluate_shared<0>(order(r.couplings.distinct[c].key), r.lattice,
                                                           shift_of(geo), lattice::Part::Whole, 0, geo.k_rho, r.eta,
                                                           nullptr));
    return s.value * geo.phase;
  };
  QX_TRY_ASSIGN(const auto values, per_coupling(r, value));
  QX_TRY_ASSIGN(Matrix m, r.couplings.matrix(r.destination.modes, r.source.modes, values));
  return std::pair{std::move(m), std::move(r)};
}

Result<Matrix> LatticeExpansionResidual::pushforward_impl(std::span<const basis::Position> destination_tangents,
                                                          std::span<const basis::Position> source_tangents,
                                                          const Wavenumbers& ks_tangent,
                                                          std::span<const double> kpar_tangent,
                                                          std::span<const double> lattice_tangent,
                                                          std::optional<std::span<const double>> axial_tangent) const {
  QX_TRY(basis::validate_expansion_tangent(destination_tangents, source_tangents, ks_tangent,
                                           destination.positions.size(), source.positions.size()));
  const std::uint64_t d = lattice.dim;
  // Bloch vector and lattice tangents shared by every coupling; each coupling copies this base and
  // sets dr and dk itself.
  QX_TRY_ASSIGN(const lattice::SumTangent base,
                lattice::SumTangent::with_lattice(kpar_tangent, lattice_tangent, d, d, d));
  std::vector<double> groups;
  if (axial_tangent) {
    groups = axial_groups(destination.modes, source.modes);
    // Exactly one finite tangent per axial group, as in the Cartesian expansion.
    bool ok = axial_tangent->size() == groups.size();
    for (const double v : *axial_tangent) ok = ok && std::isfinite(v);
    if (!ok) return Error::invalid_input("axial tangent must be finite and match the shared wavenumbers");
  }
  auto tangent = [&](std::uint64_t c) -> Result<std::array<cplx, 2>> {
    const CouplingKey& key = couplings.distinct[c].key;
    // a is the kz tangent of this coupling's axial group, or 0 without axial tangents.
    const double a = axial_tangent ? (*axial_tangent)[axial_group(groups, key.kz)] : 0.0;
    const CouplingGeometry geo = geometry(c);
    QX_TRY_ASSIGN(const lattice::SumGradient dv, lattice::derivatives_part(order(key), lattice, shift_of(geo),
                                                                          lattice::Part::Whole, 0, geo.k_rho, eta));
    const basis::Position& tp = destination_tangents[key.destination_position];
    const basis::Position& tq = source_tangents[key.source_position];
    lattice::SumTangent t = base;
    // In-plane tangent of the shift q - p, matching shift_of.
    t.dr = {tq[0] - tp[0], tq[1] - tp[1], 0.0};
    const double ddz = tq[2] - tp[2];
    // Tangent of exp(-i kz dz) through both kz (tangent a) and dz (tangent ddz).
    const cplx dphase = -kI * (a * geo.dz + key.kz * ddz) * geo.phase;
    std::array<cplx, 2> out;
    for (int p = 0; p < 2; ++p) {
      // Tangent of k_rho = sqrt(k^2 - kz^2) is (k dk - kz dkz) / k_rho. With k = 5, kz = 3, dk = 1
      // and a = 0 it is 5 / 4 = 1.25.
      t.dk = (geo.k * ks_tangent[p] - key.kz * a) / geo.k_rho;
      // Product rule on sum * phase; out[p] is read only at entries whose source polarization is
      // p.
      out[p] = lattice::Derivatives::pushforward(dv, t) * geo.phase + dv.value * dphase;
    }
    return out;
  };
  QX_TRY_ASSIGN(const auto values, per_coupling(*this, tangent));
  return couplings.matrix(destination.modes, source.modes, values);
}

Result<basis::LatticeExpansionGradient> LatticeExpansionResidual::pullback(const Matrix& cotangent) const {
  QX_TRY_ASSIGN(Accumulated a, accumulate(*this, cotangent, false));
  return std::move(a.gradient);
}

Result<std::pair<basis::LatticeExpansionGradient, std::vector<double>>> LatticeExpansionResidual::pullback_axial(
    const Matrix& cotangent) const {
  QX_TRY_ASSIGN(Accumulated a, accumulate(*this, cotangent, true));
  return std::pair{std::move(a.gradient), std::move(a.axial)};
}

// Saved state: destination and source basis blocks (21-byte mode records),
// ks[0], ks[1], eta (real, imaginary f64 each), the saved lattice.
namespace {
// 48 bytes for ks[0], ks[1] and eta, two f64 each, followed by the lattice's own state.
constexpr std::uint64_t kTail = 48 + lattice::cell::BlochLattice::kStateSize;
}  // namespace

Result<std::uint64_t> LatticeExpansionResidual::state_size(std::uint64_t nd, std::uint64_t pd, std::uint64_t ns,
                                                           std::uint64_t ps) {
  return saved::basis_pair_size(nd, pd, ns, ps, saved::kCylindricalRecordSize, kTail);
}

// The write order must match from_state: both bases, ks[0], ks[1], eta, then the lattice.
Result<saved::Bytes> LatticeExpansionResidual::save_state() const {
  return saved::save_exact(state_size(destination.modes.size(), destination.positions.size(), source.modes.size(),
                                      source.positions.size()),
                           [&](saved::Writer& w) {
                             saved::write_cw_basis(w, destination);
                             saved::write_cw_basis(w, source);
                             w.complex(ks[0]);
                             w.complex(ks[1]);
                             w.complex(eta);
                             lattice.write_state(w);
                           });
}

Result<LatticeExpansionResidual> LatticeExpansionResidual::from_state(saved::ByteView bytes) {
  // The byte length is checked against the mode and position counts before anything is read.
  QX_TRY(saved::check_basis_pair_length(bytes, saved::kCylindricalRecordSize, kTail));
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(CwBasis destination, saved::read_cw_basis(r));
  QX_TRY_ASSIGN(CwBasis source, saved::read_cw_basis(r));
  Wavenumbers ks;
  QX_TRY_ASSIGN(ks[0], r.complex());
  QX_TRY_ASSIGN(ks[1], r.complex());
  QX_TRY_ASSIGN(const cplx eta, r.complex());
  QX_TRY_ASSIGN(const auto lattice, lattice::cell::BlochLattice::read_state(r));
  QX_TRY(std::move(r).finish());
  // After reading, the wavenumbers, the lattice dimension and eta are rechecked. A bad lattice or
  // eta reports a saved-state error rather than the messages of check_lattice.
  QX_TRY(check_wavenumbers(ks));
  if ((lattice.dim != 1 && lattice.dim != 2) || !numerics::is_finite(eta)) return saved::invalid();
  // The couplings are not stored; they are rebuilt from the read bases and wavenumbers.
  QX_TRY_ASSIGN(Couplings couplings, Couplings::build(destination.modes, source.modes, ks));
  return LatticeExpansionResidual{lattice, std::move(destination), std::move(source), std::move(couplings), ks, eta};
}

}  // namespace quorix_core::cw::expansion
