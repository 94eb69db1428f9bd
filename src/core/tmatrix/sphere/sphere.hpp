// T-matrix of a radially layered, optionally chiral sphere over the spherical
// modes of degrees 1 ... lmax (sw::modes): degree l ascending, order m = -l ... l,
// polarization 1 before 0. The (l, m) pair k = l^2 - 1 + (m + l) owns rows and
// columns 2k and 2k + 1 and carries the Mie block of degree l (tmatrix/blocks.hpp);
// everything else is zero, so the matrix is a calloc buffer of which only the
// 2 x 2 diagonal blocks are written.
//
// One Mie residual per degree serves all 2l + 1 orders, also for the
// derivatives. Everything runs on the calling thread and keeps no shared
// state: the cluster solvers call sphere, the residual's operations and
// degree_indices from worker threads, one sphere per task.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/coeffs/material.hpp"
#include "core/coeffs/mie/mie.hpp"
#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"
#include "core/tmatrix/blocks.hpp"

namespace quorix_core::tmatrix::sphere {

using coeffs::material::Material;
using coeffs::mie::MieResidual;
using tmatrix::CotangentView;
using tmatrix::Layout;
using tmatrix::block_cotangent;

struct SphereGradient {
  std::vector<double> radii;
  std::vector<coeffs::material::cplx> epsilon;
  std::vector<coeffs::material::cplx> mu;
  std::vector<coeffs::material::cplx> kappa;
  double k0 = 0.0;
};

struct SphereResidual {
  std::vector<double> radii;
  std::vector<MieResidual> degrees;  // index l - 1 holds degree l
  double k0 = 0.0;

  // The N x N tangent for tangents of k0, the b radii and the b + 1 materials.
  Result<numerics::memory::ZeroedMatrix> pushforward(double k0, std::span<const double> radii,
                                                     std::span<const Material> materials,
                                                     Layout layout = Layout::ColumnMajor) const;
  // Checks shape and finiteness of the whole N x N cotangent, then pulls back
  // its diagonal blocks.
  Result<SphereGradient> pullback(const CotangentView& cotangent) const;
  // The 2 x 2 cotangent of every (l, m) pair in mode order (column-major
  // G00, G10, G01, G11; lmax (lmax + 2) of them), already checked finite.
  Result<SphereGradient> pullback_blocks(std::span<const Mat2> pairs) const;

  // lmax (1048 b + 184) + 8 b + 24 bytes.
  static Result<std::uint64_t> state_size(std::uint64_t lmax, std::uint64_t boundaries);
  Result<saved::Bytes> save_state() const;
  static Result<SphereResidual> from_state(saved::ByteView bytes);
  // Appends the layout to w (which the caller has sized).
  void write_state(saved::Writer& w) const;
  // One residual at the reader's position; leaves the reader after it.
  static Result<SphereResidual> read_state(saved::Reader& r);
};

struct Sphere {
  numerics::memory::ZeroedMatrix matrix;  // N x N in the requested layout
  SphereResidual residual;
};

Result<Sphere> sphere(std::uint32_t lmax, std::span<const double> radii, std::span<const Material> materials,
                      double k0, Layout layout = Layout::ColumnMajor);
// The checks of `sphere` that need only k0, lmax and the list lengths, in its
// order: k0, lmax, then the counts of the first Mie degree.
Status check_counts(std::uint32_t lmax, double k0, std::uint64_t radii, std::uint64_t materials);

// l - 1 for every (l, m) pair in mode order: l - 1 repeated 2l + 1 times.
std::vector<std::uint32_t> degree_indices(std::uint32_t lmax);

}  // namespace quorix_core::tmatrix::sphere
