// Saved state of an iterative solve (little-endian, no header):
//   lmax | n | columns (u64) | k0 | rtol | atol (f64) | restart | max_iterations (u64)
//   | n radii | n positions (x, y, z) | n x lmax Mie residuals of one boundary
//   (1232 bytes each, sphere by sphere, degree 1 ... lmax)
//   | incident | solution (D x columns complex, column-major)
//   | columns x {iterations u64, residual f64, rhs_norm f64}
// with D = n 2 lmax (lmax + 2). The translation plan is rebuilt on reading.
#include <utility>

#include "core/basis/spherical.hpp"
#include "core/cluster/iterative.hpp"
#include "core/coeffs/mie/saved.hpp"

namespace quorix_core::cluster::iterative {

namespace {

// One Mie residual of one boundary.
constexpr std::uint64_t kMieBytes = coeffs::mie::saved::kFixedBytes + coeffs::mie::saved::kBytesPerInterface;

// Entries n 2 lmax (lmax + 2) columns of each stored matrix stay below this.
constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 59;

// A rows x cols matrix stored column by column, entries taken as they are.
Result<Matrix> read_entries(saved::Reader& in, std::uint64_t rows, std::uint64_t cols) {
  QX_TRY_ASSIGN(Matrix m, numerics::memory::zeros(rows, cols));
  cplx* at = m.data();
  for (std::uint64_t e = 0; e < rows * cols; ++e) {
    QX_TRY_ASSIGN(at[e], in.complex());
  }
  return m;
}

}  // namespace

Result<std::uint64_t> IterativeResidual::state_size(std::uint64_t lmax, std::uint64_t particles, std::uint64_t columns) {
  if (lmax < 1 || lmax > sw::kMaxDegree || particles == 0 || columns == 0) return saved::invalid();
  const std::uint64_t b = 2 * lmax * (lmax + 2);
  std::uint64_t rows = 0, entries = 0;
  if (__builtin_mul_overflow(particles, b, &rows) || __builtin_mul_overflow(rows, columns, &entries) ||
      entries >= kMaxEntries) {
    return saved::invalid();
  }
  saved::StateSize size;
  size.add(64).add(particles, 32 + kMieBytes * lmax).add(entries, 32).add(columns, 24);
  return size.total();
}

Result<saved::Bytes> IterativeResidual::save_state() const {
  const IterativeSphereCluster& c = *cluster;
  const std::uint64_t lmax = c.lmax();
  if (lmax > 0xFFFFFFFFu) return saved::invalid();
  const std::uint64_t n = c.radii.size();
  const std::uint64_t columns = static_cast<std::uint64_t>(solution.cols());
  return saved::save_exact(state_size(lmax, n, columns), [&](saved::Writer& w) {
    w.usize(lmax);
    w.usize(n);
    w.usize(columns);
    w.f64(c.k0);
    w.f64(options.rtol);
    w.f64(options.atol);
    w.usize(options.restart);
    w.usize(options.max_iterations);
    for (double r : c.radii) w.f64(r);
    for (const Point& p : c.positions) {
      for (double x : p) w.f64(x);
    }
    for (const auto& sphere : c.mie_residuals) {
      for (const MieResidual& m : sphere) m.write_state(w);
    }
    w.matrix(incident);
    w.matrix(solution);
    for (const ColumnConvergence& r : convergence) {
      w.usize(r.iterations);
      w.f64(r.residual);
      w.f64(r.rhs_norm);
    }
  });
}

Result<IterativeResidual> IterativeResidual::from_state(saved::ByteView bytes) {
  saved::Reader in(bytes);
  if (bytes.size() < 8) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t lmax, in.usize());
  if (lmax > 0xFFFFFFFFu || bytes.size() < 24) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t columns, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(lmax, n, columns));
  if (bytes.size() != size) return saved::invalid();

  IterativeResidual r;
  QX_TRY_ASSIGN(const double k0, in.f64());
  QX_TRY_ASSIGN(r.options.rtol, in.f64());
  QX_TRY_ASSIGN(r.options.atol, in.f64());
  QX_TRY_ASSIGN(r.options.restart, in.usize());
  QX_TRY_ASSIGN(r.options.max_iterations, in.usize());
  QX_TRY(r.options.validate());
  std::vector<double> radii(n);
  for (double& x : radii) {
    QX_TRY_ASSIGN(x, in.f64());
  }
  std::vector<Point> positions(n);
  for (Point& p : positions) {
    for (double& x : p) {
      QX_TRY_ASSIGN(x, in.f64());
    }
  }
  // Each record is read from its own slice, so a record that claims another
  // boundary count cannot reach into the next one.
  std::vector<std::vector<MieResidual>> mie(n);
  for (auto& sphere : mie) {
    sphere.reserve(lmax);
    for (std::uint64_t l = 0; l < lmax; ++l) {
      QX_TRY_ASSIGN(const saved::ByteView record, in.raw(kMieBytes));
      saved::Reader slice(record);
      QX_TRY_ASSIGN(MieResidual m, MieResidual::read_state(slice));
      QX_TRY(std::move(slice).finish());
      sphere.push_back(std::move(m));
    }
  }
  const std::uint64_t rows = n * 2 * lmax * (lmax + 2);
  QX_TRY_ASSIGN(r.incident, read_entries(in, rows, columns));
  QX_TRY_ASSIGN(r.solution, read_entries(in, rows, columns));
  r.convergence.resize(columns);
  for (ColumnConvergence& c : r.convergence) {
    QX_TRY_ASSIGN(c.iterations, in.usize());
    QX_TRY_ASSIGN(c.residual, in.f64());
    QX_TRY_ASSIGN(c.rhs_norm, in.f64());
  }
  QX_TRY(std::move(in).finish());
  QX_TRY_ASSIGN(IterativeSphereCluster cluster,
                IterativeSphereCluster::assemble(k0, std::move(radii), std::move(positions), std::move(mie)));
  r.cluster = std::make_shared<const IterativeSphereCluster>(std::move(cluster));
  return r;
}

}  // namespace quorix_core::cluster::iterative
