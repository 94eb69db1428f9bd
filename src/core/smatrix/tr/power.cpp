#include "core/smatrix/tr/power.hpp"

#include <array>
#include <cmath>
#include <span>

#include "core/linalg/product.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::smatrix::tr {
namespace {

// 1/2 Re(Ea conj(Hb) - Eb conj(Ha)): time-averaged Poynting flux along +axis.
double flux(const Fields& x) {
  return 0.5 * (x[0] * std::conj(x[3]) - x[1] * std::conj(x[2])).real();
}

// Storage for `count` values of one call: inline up to N, on the heap beyond.
template <class T, std::size_t N>
class Scratch {
 public:
  explicit Scratch(std::size_t count) : count_(count) {
    if (count > N) heap_.resize(count);
  }
  T* data() noexcept { return count_ > N ? heap_.data() : inline_.data(); }
  std::span<T> span() noexcept { return {data(), count_}; }

 private:
  std::size_t count_;
  std::array<T, N> inline_;
  std::vector<T> heap_;
};

// C = A B summed in index order from zero with the plain complex product, as
// the linear algebra sums products of at most 512 multiply-adds: the same
// values without its packing and dispatch, for the common small S-matrices.
constexpr std::uint64_t kSmallProduct = 512;

// `c` is column-major (unit row stride). Each entry still sums over l in
// order from zero; the loop over i runs innermost along a column of `a`.
void small_product(MutView c, View a, View b) {
  for (std::uint64_t j = 0; j < c.cols; ++j) {
    cplx* out = &c(0, j);
    for (std::uint64_t i = 0; i < c.rows; ++i) out[i] = cplx{};
    for (std::uint64_t l = 0; l < a.cols; ++l) {
      const cplx blj = b(l, j);
      const cplx* al = &a(0, l);
      for (std::uint64_t i = 0; i < c.rows; ++i)
        out[i] += numerics::mul(al[static_cast<std::int64_t>(i) * a.row_stride], blj);
    }
  }
}

}  // namespace

Status check_shapes(View transmission, View reflection, std::uint64_t incident_rows, std::uint64_t incident_cols,
                    const TrPorts& ports) {
  const std::uint64_t n = ports.modes.size();
  const bool shapes = n >= 1 && incident_rows == n && incident_cols >= 1 && transmission.rows == n &&
                      transmission.cols == n && reflection.rows == n && reflection.cols == n;
  if (!shapes) return Error::invalid_input(kShapeMessage);
  return {};
}

namespace {

// Shapes, finite entries and valid ports, in that order.
Status check_inputs(View transmission, View reflection, View incident, const TrPorts& ports) {
  QX_TRY(check_shapes(transmission, reflection, incident.rows, incident.cols, ports));
  if (any_nonfinite(incident) || any_nonfinite(transmission) || any_nonfinite(reflection))
    return Error::invalid_input(kShapeMessage);
  return ports.validate();
}

// The port fields of every group into `boundaries`, the transmitted and
// reflected amplitudes into the n x columns column-major buffers, the powers
// into `powers` (2 x columns, column-major) and the incident flux per column.
// `incident` is column-major with leading dimension n.
Status powers_into(View transmission, View reflection, View incident, const TrPorts& ports,
                   std::span<PortFields> boundaries, cplx* transmitted, cplx* reflected, std::span<GroupSums> sums,
                   double* powers, double* incident_flux) {
  const std::uint64_t n = ports.modes.size(), columns = incident.cols;
  for (std::uint64_t g = 0; g < boundaries.size(); ++g) {
    QX_TRY_ASSIGN(boundaries[g], port_fields(ports, g));
  }
  const MutView t{transmitted, n, columns, 1, static_cast<std::int64_t>(n)};
  const MutView r{reflected, n, columns, 1, static_cast<std::int64_t>(n)};
  if (n * n * columns <= kSmallProduct) {
    small_product(t, transmission, incident);
    small_product(r, reflection, incident);
  } else {
    linalg::product_into(t, transmission, incident);
    linalg::product_into(r, reflection, incident);
  }
  const std::size_t d = ports.direction;
  const double s = d == 0 ? 1.0 : -1.0;
  for (std::uint64_t j = 0; j < columns; ++j) {
    field_sums(ports, boundaries, incident, t, r, j, sums);
    double phi_inc = 0.0, phi_t = 0.0, phi_r = 0.0;
    for (const auto& [I, T, R] : sums) {
      Fields ir;
      for (std::size_t c = 0; c < 4; ++c) ir[c] = I[c] + R[c];
      // Net flux in the incident medium minus the reflected wave's own flux:
      // the interference of incident and reflected waves stays in.
      phi_inc += s * (flux(ir) - flux(R));
      phi_t += s * flux(T);
      phi_r += -s * flux(R);
    }
    incident_flux[j] = phi_inc;
    if (!(phi_inc > 0.0 && phi_inc < INFINITY))
      return Error::invalid_input("transmittance requires positive finite incident power flux");
    powers[2 * j] = phi_t / phi_inc;
    powers[2 * j + 1] = phi_r / phi_inc;
  }
  for (std::uint64_t k = 0; k < 2 * columns; ++k)
    if (!std::isfinite(powers[k])) return Error::non_finite("non-finite transmission or reflection");
  return {};
}

}  // namespace

void field_sums(const TrPorts& ports, std::span<const PortFields> boundaries, View incident, View transmitted,
                View reflected, std::uint64_t j, std::span<GroupSums> sums) {
  for (auto& g : sums) g = {};
  const std::size_t d = ports.direction;
  for (std::size_t i = 0; i < ports.modes.size(); ++i) {
    const Mode m = ports.modes[i];
    const PortFields& F = boundaries[m.group];
    const cplx a = incident(i, j), t = transmitted(i, j), b = reflected(i, j);
    const std::size_t inc = field_index(1 - d, d, m.polarization), out = field_index(d, d, m.polarization),
                      ref = field_index(1 - d, 1 - d, m.polarization);
    auto& sum = sums[m.group];
    // Finite operands: the plain product is the library product without its NaN recovery branch.
    for (std::size_t c = 0; c < 4; ++c) {
      sum[0][c] += numerics::mul(a, F[inc + c]);
      sum[1][c] += numerics::mul(t, F[out + c]);
      sum[2][c] += numerics::mul(b, F[ref + c]);
    }
  }
}

Result<TrForward> evaluate(View transmission, View reflection, const Matrix& incident, const TrPorts& ports) {
  const View a = linalg::view(incident);
  QX_TRY(check_inputs(transmission, reflection, a, ports));
  TrForward f;
  const Eigen::Index n = incident.rows(), columns = incident.cols();
  f.boundaries.resize(ports.q.size());
  f.transmitted = Matrix::Zero(n, columns);
  f.reflected = Matrix::Zero(n, columns);
  f.powers = PowerMatrix::Zero(2, columns);
  f.incident_flux.assign(static_cast<std::size_t>(columns), 0.0);
  std::vector<GroupSums> sums(ports.q.size());
  QX_TRY(powers_into(transmission, reflection, a, ports, f.boundaries, f.transmitted.data(), f.reflected.data(), sums,
                     f.powers.data(), f.incident_flux.data()));
  return f;
}

Result<TrResidual> tr(View transmission, View reflection, Matrix incident, TrPorts ports, bool fixed_q) {
  QX_TRY_ASSIGN(TrForward f, evaluate(transmission, reflection, incident, ports));
  TrResidual r;
  r.transmission = StoredBlock::copy_view(transmission);
  r.reflection = StoredBlock::copy_view(reflection);
  r.incident = std::move(incident);
  r.ports = std::move(ports);
  r.forward = std::move(f);
  r.fixed_q = fixed_q;
  return r;
}

Result<PowerMatrix> tr_value(View transmission, View reflection, const Matrix& incident, const TrPorts& ports) {
  PowerMatrix p(2, incident.cols());
  QX_TRY(tr_value_into(transmission, reflection, linalg::view(incident), ports, p.data()));
  return p;
}

Status tr_value_into(View transmission, View reflection, View incident, const TrPorts& ports, double* powers) {
  QX_TRY(check_inputs(transmission, reflection, incident, ports));
  const std::uint64_t n = incident.rows, columns = incident.cols, groups = ports.q.size();
  // The products read a column-major incident, as in `tr`: a lent view in
  // another layout is copied first.
  const bool column_major =
      (n == 1 || incident.row_stride == 1) && (columns == 1 || incident.col_stride == static_cast<std::int64_t>(n));
  Scratch<cplx, 16> copy(column_major ? 0 : n * columns);
  View a{incident.data, n, columns, 1, static_cast<std::int64_t>(n)};
  if (!column_major) {
    for (std::uint64_t j = 0; j < columns; ++j)
      for (std::uint64_t i = 0; i < n; ++i) copy.data()[i + j * n] = incident(i, j);
    a.data = copy.data();
  }
  Scratch<PortFields, 2> boundaries(groups);
  Scratch<GroupSums, 2> sums(groups);
  Scratch<cplx, 16> transmitted(n * columns), reflected(n * columns);
  Scratch<double, 16> flux(columns);
  return powers_into(transmission, reflection, a, ports, boundaries.span(), transmitted.data(), reflected.data(),
                     sums.span(), powers, flux.data());
}

}  // namespace quorix_core::smatrix::tr
