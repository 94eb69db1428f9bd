/*
 * Computes every first derivative of one lattice sum in a single jet evaluation. by_dimension
 * picks the jet width from the lattice dimension, gradient_of runs evaluate_shared at that width
 * and unpacks the jet. For parts 1 and 2, derivatives_part then adds d/deta from a separate
 * one-partial evaluation along the split. spherical_degree_derivatives evaluates whole spherical
 * sums for several orders of one degree, sharing one cache.
 */
#include "core/lattice/gradient.hpp"

#include "core/lattice/ewald.hpp"

namespace quorix_core::lattice {

namespace {

using numerics::cplx;

template <std::size_t N>
Result<SumGradient> gradient_of(const Mode& mode, const cell::BlochLattice& lattice, const Vector3& shift, Part part,
                                std::uint64_t shell, cplx k, cplx eta, ewald::SphericalCache<N>* cache) {
  QX_TRY_ASSIGN(const auto jet, evaluate_shared<N>(mode, lattice, shift, part, shell, k, eta, cache));
  return inputs::unpack(jet, lattice.dim);
}

template <class F>
auto by_dimension(std::uint64_t d, F&& f) {
  // Dimensions 1 and 2 take widths 6 and 10; any other d falls through to width 16.
  if (d == 1) return f(std::integral_constant<std::size_t, 6>{});
  if (d == 2) return f(std::integral_constant<std::size_t, 10>{});
  return f(std::integral_constant<std::size_t, 16>{});
}

}  // namespace

Result<SumGradient> derivatives_part(const Mode& mode, const cell::BlochLattice& lattice, const Vector3& shift,
                                     Part part, std::uint64_t shell, cplx k, cplx eta) {
  const bool ewald_part = part == Part::Real || part == Part::Reciprocal;
  // eta = 0 selects the automatic split, so parts 1 and 2, which carry d/deta, reject it.
  if (ewald_part && eta.real() == 0.0 && eta.imag() == 0.0) return Error::invalid_input(kExplicitSplit);
  QX_TRY_ASSIGN(SumGradient g, by_dimension(lattice.dim, [&](auto width) {
                  return gradient_of<width()>(mode, lattice, shift, part, shell, k, eta, nullptr);
                }));
  if (ewald_part) {
    QX_TRY_ASSIGN(const auto split, evaluate(mode, lattice, shift, Part::SplitDerivative, shell, k, eta));
    const cplx D = split.derivatives[0];
    // The part 4 derivative D is stored as is for part 1 and negated for part 2.
    g.deta = part == Part::Real ? D : cplx{-D.real(), -D.imag()};
  }
  return g;
}

Result<std::vector<SumGradient>> spherical_degree_derivatives(std::uint64_t l, std::span<const std::int32_t> orders,
                                                              const cell::BlochLattice& lattice,
                                                              const Vector3& shift, cplx k, cplx eta) {
  // Compared before narrowing, so that a wide l cannot wrap onto a valid degree.
  const std::int32_t degree = l > kMaxDegree ? -1 : static_cast<std::int32_t>(l);
  std::vector<SumGradient> out;
  out.reserve(orders.size());
  QX_TRY(by_dimension(lattice.dim, [&](auto width) -> Status {
    // The cache is built inside the lambda so its width matches the jets, and it lives for every
    // order of this call.
    ewald::SphericalCache<width()> cache;
    // Orders are handled in the given sequence; the first failure returns its error and drops the
    // results already collected.
    for (const std::int32_t m : orders) {
      QX_TRY_ASSIGN(SumGradient g, gradient_of<width()>({WaveKind::Spherical, degree, m}, lattice, shift,
                                                        Part::Whole, 0, k, eta, &cache));
      out.push_back(g);
    }
    return {};
  }));
  return out;
}

}  // namespace quorix_core::lattice
