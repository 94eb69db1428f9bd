// The cylindrical expansion matrix and its tangent and cotangent maps, all
// walking the distinct couplings: each is evaluated once per call and its
// value, tangent or cotangent reaches every entry that uses it.
#include "core/cw/expansion.hpp"

#include <cmath>

#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::cw::expansion {
namespace {

using cartesian::CartesianTranslation;

// element(c) for every distinct coupling, in coupling order: serial below 64
// couplings or two threads, else on the worker pool. The error of the lowest
// failing coupling is returned either way.
template <class Element>
auto per_coupling(const ExpansionResidual& r, Element&& element) {
  return numerics::broadcast::map(r.couplings.distinct.size(), kParallelCouplings, 1,
                                  std::forward<Element>(element));
}

// Evaluates a coupling at its first coupled pair. Any pair with the same key gives the same value,
// because an entry depends only on the two positions, kz, the order difference and the wavenumber.
// In an achiral medium the key drops the polarization, and the pair's source polarization then
// picks one of two equal wavenumbers.
Result<CartesianTranslation> representative(const ExpansionResidual& r, std::uint64_t c) {
  const DistinctCoupling& d = r.couplings.distinct[c];
  return r.translation(d.destination, d.source);
}

// The cotangents of the positions and wavenumbers from the gathered
// cotangents, in coupling order; with groups, also the axial cotangents.
struct Accumulated {
  basis::ExpansionGradient gradient;
  // One entry per axial group when groups are given; otherwise left empty.
  std::vector<double> axial;
};

// Gathers the cotangent per coupling. It then evaluates translations in parallel, only for
// couplings that receive a nonzero cotangent, and sums them serially in coupling order, so the
// result does not depend on the thread count.
Result<Accumulated> accumulate(const ExpansionResidual& r, const Matrix& cotangent, const std::vector<double>* groups) {
  // The shape must match exactly, although gather alone would accept a larger matrix. A NaN or
  // infinite entry is rejected before any translation is evaluated.
  if (cotangent.rows() != static_cast<Eigen::Index>(r.destination.modes.size()) ||
      cotangent.cols() != static_cast<Eigen::Index>(r.source.modes.size()) || !numerics::memory::all_finite(cotangent)) {
    return Error::invalid_input("invalid cylindrical expansion cotangent");
  }
  QX_TRY_ASSIGN(const auto g, r.couplings.gather(r.destination.modes, r.source.modes, cotangent));
  // An empty optional marks a coupling whose two gathered cotangents are both exactly zero. Its
  // translation is never evaluated, and the loop below skips it.
  auto evaluate = [&](std::uint64_t c) -> Result<std::optional<CartesianTranslation>> {
    const auto& [g0, g1] = g[c];
    if (numerics::is_zero(g0) && numerics::is_zero(g1)) return std::optional<CartesianTranslation>{};
    QX_TRY_ASSIGN(auto v, representative(r, c));
    return std::optional<CartesianTranslation>{v};
  };
  QX_TRY_ASSIGN(const auto t, per_coupling(r, evaluate));
  Accumulated out;
  QX_TRY_ASSIGN(out.gradient,
                basis::ExpansionGradient::zeros(r.destination.positions.size(), r.source.positions.size()));
  if (groups) {
    QX_TRY_ASSIGN(out.axial, numerics::memory::allocate<double>(groups->size()));
  }
  for (std::uint64_t c = 0; c < t.size(); ++c) {
    if (!t[c]) continue;
    const CartesianTranslation& v = *t[c];
    const auto& [g0, g1] = g[c];
    const CouplingKey& key = r.couplings.distinct[c].key;
    // g0 sums the entries whose source has polarization 0, which used ks[0]. The wavenumber
    // derivative therefore pairs with g0 for ks[0] and with g1 for ks[1].
    out.gradient.ks[0] += numerics::mul(std::conj(v.dk), g0);
    out.gradient.ks[1] += numerics::mul(std::conj(v.dk), g1);
    // Position and kz derivatives are the same for both polarizations. A chiral key holds one
    // source polarization, so only one of g0 and g1 receives entries, and an achiral key uses two
    // equal wavenumbers.
    const cplx s = g0 + g1;
    auto& dst = out.gradient.destination_positions[key.destination_position];
    auto& src = out.gradient.source_positions[key.source_position];
    // The displacement is destination minus source position. Each real part m therefore goes to
    // the destination with a plus and to the source with a minus: m = 0.5 adds 0.5 to one and
    // subtracts 0.5 from the other.
    for (int a = 0; a < 3; ++a) {
      const double m = numerics::mul(std::conj(v.gradient[a]), s).real();
      dst[a] += m;
      src[a] -= m;
    }
    // Destination and source share kz in a coupling. lower_bound compares as numbers, so a key
    // with +0.0 finds the group kept for -0.0.
    if (groups) out.axial[axial_group(*groups, key.kz)] += numerics::mul(std::conj(v.dkz), s).real();
  }
  return out;
}

}  // namespace

// The destination is validated first, so its error is the one reported when both bases are
// invalid. Couplings are built only from validated bases.
Result<ExpansionResidual> ExpansionResidual::prepare(CwBasis destination, CwBasis source, const Wavenumbers& ks,
                                                     bool singular) {
  QX_TRY(destination.validate());
  QX_TRY(source.validate());
  for (const cplx& k : ks) {
    if (!numerics::is_finite(k) || numerics::is_zero(k)) {
      return Error::invalid_input("medium wavenumbers must be finite and nonzero");
    }
  }
  // A finite nonzero wavenumber can still square to zero: k = 1e-200 passes the check above, but
  // its squared modulus 1e-400 underflows to 0.0.
  for (const cplx& k : ks) {
    if (k.real() * k.real() + k.imag() * k.imag() == 0.0) {
      return Error::invalid_input("medium wavenumber squared underflows to zero");
    }
  }
  QX_TRY_ASSIGN(Couplings couplings, Couplings::build(destination.modes, source.modes, ks));
  return ExpansionResidual{std::move(destination), std::move(source), std::move(couplings), ks, singular};
}

Result<CartesianTranslation> ExpansionResidual::translation(std::uint64_t i, std::uint64_t j) const {
  const auto& [p, d] = destination.modes[i];
  const auto& [q, s] = source.modes[j];
  const basis::Position& a = destination.positions[p];
  const basis::Position& b = source.positions[q];
  return cartesian::cartesian_translation(d, s, {a[0] - b[0], a[1] - b[1], a[2] - b[2]}, singular, ks[s.pol]);
}

Result<std::pair<Matrix, ExpansionResidual>> expansion(CwBasis destination, CwBasis source, const Wavenumbers& ks,
                                                       bool singular) {
  QX_TRY_ASSIGN(ExpansionResidual r, ExpansionResidual::prepare(std::move(destination), std::move(source), ks,
                                                                singular));
  // The lambda holds r by reference; r is moved into the result only after every value has been
  // evaluated and scattered.
  auto value = [&](std::uint64_t c) -> Result<cplx> {
    QX_TRY_ASSIGN(const auto t, representative(r, c));
    return t.value;
  };
  QX_TRY_ASSIGN(const auto values, per_coupling(r, value));
  QX_TRY_ASSIGN(Matrix m, r.couplings.matrix(r.destination.modes, r.source.modes, values));
  return std::pair{std::move(m), std::move(r)};
}

Result<Matrix> ExpansionResidual::pushforward_impl(std::span<const basis::Position> destination_tangents,
                                                   std::span<const basis::Position> source_tangents,
                                                   const Wavenumbers& ks_tangent,
                                                   std::optional<std::span<const double>> axial_tangent) const {
  QX_TRY(basis::validate_expansion_tangent(destination_tangents, source_tangents, ks_tangent,
                                           destination.positions.size(), source.positions.size()));
  std::vector<double> groups;
  if (axial_tangent) {
    groups = axial_groups(destination.modes, source.modes);
    // Exactly one tangent per axial group. Destination kz {0.5, -0.0} with source kz {+0.0, 0.5}
    // sort to -0.0, +0.0, 0.5, 0.5 and give groups {-0.0, 0.5}, so two tangents are needed.
    bool ok = axial_tangent->size() == groups.size();
    for (const double v : *axial_tangent) ok = ok && std::isfinite(v);
    if (!ok) return Error::invalid_input("axial tangents must be finite and match shared labels");
  }
  auto tangent = [&](std::uint64_t c) -> Result<std::array<cplx, 2>> {
    QX_TRY_ASSIGN(const auto t, representative(*this, c));
    const CouplingKey& key = couplings.distinct[c].key;
    // The kz tangent enters both polarizations identically; without an axial tangent it is zero.
    const cplx o = axial_tangent ? t.dkz * (*axial_tangent)[axial_group(groups, key.kz)] : cplx{};
    std::array<cplx, 2> out;
    // Both polarizations are filled, but the matrix overload reads out[p] only at entries whose
    // source polarization is p.
    for (std::uint8_t p = 0; p < 2; ++p) {
      out[p] = basis::pair_tangent(destination_tangents, source_tangents, ks_tangent,
                                   {key.destination_position, key.source_position, p}, t.dk, t.gradient) +
               o;
    }
    return out;
  };
  QX_TRY_ASSIGN(const auto d, per_coupling(*this, tangent));
  return couplings.matrix(destination.modes, source.modes, d);
}

Result<basis::ExpansionGradient> ExpansionResidual::pullback(const Matrix& cotangent) const {
  QX_TRY_ASSIGN(Accumulated a, accumulate(*this, cotangent, nullptr));
  return std::move(a.gradient);
}

Result<std::pair<basis::ExpansionGradient, std::vector<double>>> ExpansionResidual::pullback_axial(
    const Matrix& cotangent) const {
  const std::vector<double> groups = axial_groups(destination.modes, source.modes);
  QX_TRY_ASSIGN(Accumulated a, accumulate(*this, cotangent, &groups));
  return std::pair{std::move(a.gradient), std::move(a.axial)};
}

}  // namespace quorix_core::cw::expansion
