// Q matrix of the extended boundary condition method for a body of revolution
// about the z axis, from samples of its generating curve r(theta):
//
//   Q[i, j] = sum_s w_s F[2 p_i + p_j] ((A_i(P_s) x B_j(P_s)) . n_s)  if m_i = m_j, else 0,
//
// with P = (r sin t, 0, r cos t) (azimuth 0), w = weight sin t (times r with
// the radial area factor), n = r e_r - s e_t = (r sin t - s cos t, 0,
// r cos t + s sin t) unnormalised, A_i the regular helicity wave of
// (l_i, -m_i, p_i) with ks[0][p_i], B_j the wave of (l_j, m_j, p_j) with
// ks[1][p_j], regular or outgoing, and F = (2 p_j - 1) zs0 + (2 p_i - 1) zs1.
// No azimuthal integral, 2 pi or normalisation is applied. Products are plain
// complex products (no conjugation).
//
// Samples are evaluated in parallel; each column sums its samples in
// ascending order and a failure reports the lowest failing sample, so the
// matrix, its tangents and its cotangents do not depend on the thread count.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/basis/spherical.hpp"
#include "core/fields/waveset.hpp"
#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::ebcm {

using cplx = std::complex<double>;
using sw::Mode;

// Columns of equal length N: polar angle in [0, pi], quadrature weight in
// theta, radius r(theta) > 0, slope dr/dtheta.
struct Surface {
  std::vector<double> theta;
  std::vector<double> weight;
  std::vector<double> radius;
  std::vector<double> slope;
  friend bool operator==(const Surface&, const Surface&) = default;
};

// Row i: destination (0) or source (1); column: polarization index.
using Wavenumbers = std::array<std::array<cplx, 2>, 2>;

struct QmatGradient {
  std::vector<double> radii;
  std::vector<double> slopes;
  std::array<cplx, 4> ks{};  // (0,0), (0,1), (1,0), (1,1)
  std::array<cplx, 2> zs{};
};

struct QmatResidual {
  std::vector<Mode> destination;
  std::vector<Mode> source;
  Surface surface;
  Wavenumbers ks{};
  std::array<cplx, 2> zs{};
  bool singular = false;
  bool radial_area_factor = false;

  Status validate() const;
  // Destination (orders negated, row 0, regular) and source (row 1, singular
  // as recorded) helicity wave sets at the origin.
  Result<std::pair<fields::WaveSet, fields::WaveSet>> wave_sets() const;
  // Destination rows by order m (index m + 128), ascending.
  std::vector<std::vector<std::uint32_t>> rows_by_order() const;

  // The column-major tangent of Q.
  Result<numerics::memory::ZeroedMatrix> pushforward(std::span<const double> radii, std::span<const double> slopes,
                                                     const std::array<cplx, 4>& ks_tangent,
                                                     const std::array<cplx, 2>& zs_tangent) const;
  // cotangent: column-major, destination rows by source columns.
  Result<QmatGradient> pullback(std::span<const cplx> cotangent) const;

  // 122 + 9 (D + S) + 32 N bytes; the invalid-state error for a zero count or overflow.
  static Result<std::uint64_t> state_size(std::uint64_t samples, std::uint64_t destinations, std::uint64_t sources);
  Result<saved::Bytes> save_state() const;
  static Result<QmatResidual> from_state(saved::ByteView bytes);
};

struct Qmat {
  numerics::memory::ZeroedMatrix matrix;  // column-major
  QmatResidual residual;
};

Result<Qmat> qmat(std::vector<Mode> destination, std::vector<Mode> source, Surface surface, const Wavenumbers& ks,
                  const std::array<cplx, 2>& zs, bool singular, bool radial_area_factor);

// The waves of modes 0 .. count - 1 at point: 3 complex values each (values
// form) or 15 (derivative form: values, d/dx_k by component, d/dk), written
// to out. Stops at the first failure.
Status evaluate_waves(const fields::WaveSet& waves, std::size_t count, const fields::Point& point,
                      fields::SampleCache<0>& cache, cplx* out);
Status evaluate_waves(const fields::WaveSet& waves, std::size_t count, const fields::Point& point,
                      fields::SampleCache<4>& cache, cplx* out);

}  // namespace quorix_core::ebcm
