/*
 * Builds zero-filled cotangent accumulators, sums them field by field, checks pushforward tangents
 * and forms one entry's tangent. zeros sizes the accumulators to the bases' position counts (and,
 * for lattices, to the dimension) before add or add_lattice sums into them.
 * validate_expansion_tangent checks the tangent lists that pair_tangent indexes.
 */
#include "core/basis/gradient.hpp"

#include <cmath>
#include <new>

#include "core/numerics/complex.hpp"
#include "core/numerics/memory.hpp"

namespace quorix_core::basis {
namespace {

// Reserving first makes an allocation failure come back as a Status; assign then fills n zeros.
Status zero_positions(std::vector<Position>& v, std::uint64_t n) {
  QX_TRY(numerics::memory::reserve(v, n));
  v.assign(static_cast<std::size_t>(n), Position{0.0, 0.0, 0.0});
  return {};
}

bool finite(const Position& p) noexcept {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace

Result<ExpansionGradient> ExpansionGradient::zeros(std::uint64_t destinations, std::uint64_t sources) {
  ExpansionGradient g;
  QX_TRY(zero_positions(g.destination_positions, destinations));
  QX_TRY(zero_positions(g.source_positions, sources));
  return g;
}

void ExpansionGradient::add(const ExpansionGradient& other) noexcept {
  const auto add_positions = [](std::vector<Position>& to, const std::vector<Position>& from) {
    // Runs over the shorter list, so only gradients of the same shape add every entry.
    for (std::size_t i = 0; i < to.size() && i < from.size(); ++i) {
      for (int a = 0; a < 3; ++a) to[i][a] += from[i][a];
    }
  };
  add_positions(destination_positions, other.destination_positions);
  add_positions(source_positions, other.source_positions);
  ks[0] += other.ks[0];
  ks[1] += other.ks[1];
}

Result<LatticeExpansionGradient> LatticeExpansionGradient::zeros(std::uint64_t destinations, std::uint64_t sources,
                                                                 std::size_t dim) {
  // A dimension outside 1..3 is an internal error, not a returned Status.
  if (dim < 1 || dim > 3) internal_error("lattice dimension outside 1..3");
  LatticeExpansionGradient g;
  QX_TRY(zero_positions(g.destination_positions, destinations));
  QX_TRY(zero_positions(g.source_positions, sources));
  // Allocation failure in either the vector or the Eigen matrix is reported as OutOfMemory for dim
  // * dim doubles.
  try {
    g.kpar.assign(dim, 0.0);
    g.lattice = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(dim));
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(dim * dim, sizeof(double));
  }
  return g;
}

void LatticeExpansionGradient::add_lattice(const LatticeCotangent& part) noexcept {
  // d comes from kpar as zeros sized it, and the part's fixed 3-wide arrays keep every index in
  // bounds.
  const std::size_t d = kpar.size();
  for (std::size_t i = 0; i < d; ++i) {
    kpar[i] += part.kpar[i];
    for (std::size_t j = 0; j < d; ++j) {
      // Row j, column i receives component i of lattice vector j. With d = 2, the third row and
      // column of the part are dropped.
      lattice(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) += part.lattice[j][i];
    }
  }
}

Status validate_expansion_tangent(std::span<const Position> destination_tangents,
                                  std::span<const Position> source_tangents,
                                  const std::array<std::complex<double>, 2>& ks_tangent,
                                  std::uint64_t destinations, std::uint64_t sources) {
  // A length mismatch and any nonfinite component all yield the same single error.
  bool ok = destination_tangents.size() == destinations && source_tangents.size() == sources;
  for (const Position& p : destination_tangents) ok = ok && finite(p);
  for (const Position& p : source_tangents) ok = ok && finite(p);
  ok = ok && numerics::is_finite(ks_tangent[0]) && numerics::is_finite(ks_tangent[1]);
  if (!ok) return Error::invalid_input("expansion tangents must be finite and match inputs");
  return {};
}

std::complex<double> pair_tangent(std::span<const Position> destination_tangents,
                                  std::span<const Position> source_tangents,
                                  const std::array<std::complex<double>, 2>& ks_tangent, const EntryPair& pair,
                                  std::complex<double> c, const std::array<std::complex<double>, 3>& g) {
  if (pair.destination >= destination_tangents.size() || pair.source >= source_tangents.size() ||
      pair.wavenumber > 1) {
    internal_error("expansion pair outside its tangent lists");
  }
  const Position& td = destination_tangents[pair.destination];
  const Position& ts = source_tangents[pair.source];
  // ((0 + dx gx) + dy gy) + dz gz, each term a real times a complex number.
  double re = 0.0, im = 0.0;
  // Example: td = (1, 0, 0), ts = 0 and g_x = 2 + 3i give re = 2 and im = 3.
  for (int a = 0; a < 3; ++a) {
    const double delta = td[a] - ts[a];
    re = re + delta * g[a].real();
    im = im + delta * g[a].imag();
  }
  // Continuing the example, c = 1 with tangent 0.5 gives (0.5 + 2) + 3i = 2.5 + 3i.
  const std::complex<double> ct = numerics::mul(c, ks_tangent[pair.wavenumber]);
  return {ct.real() + re, ct.imag() + im};
}

}  // namespace quorix_core::basis
