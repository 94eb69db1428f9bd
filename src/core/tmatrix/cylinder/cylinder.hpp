// T-matrix of an infinite layered, optionally chiral cylinder over the
// cylindrical modes of a list of axial wavenumbers and all orders |m| <= mmax.
//
// Mode order: kz outermost (input order), m from -mmax to mmax, polarization
// 1 before 0; mode j owns rows and columns 2j (polarization 1) and 2j + 1
// (polarization 0), and T[(j, p), (j, q)] = M_pq of the Mie block of its
// (kz, m). Everything outside the 2 x 2 diagonal blocks is zero.
//
// Mirror identity: block(-kz, -m) = block(kz, m), since J_-m = (-1)^m J_m and
// H_-m = (-1)^m H_m scale whole columns of both side matrices. A mode is
// mirrored when kz < 0 (or kz = 0 and m < 0) and -kz is listed too; it shares
// its partner's Mie residual, and its kz derivatives change sign.
//
// Blocks and derivatives run in parallel over descriptors or modes on the
// worker pool; results are collected in index order, the pullback's sums run
// in mode order on the calling thread, and a failure reports the lowest
// failing index, so nothing depends on the thread count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/coeffs/material.hpp"
#include "core/coeffs/mie_cyl/mie_cyl.hpp"
#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"
#include "core/tmatrix/blocks.hpp"

namespace quorix_core::tmatrix::cylinder {

using coeffs::material::Material;
using coeffs::mie_cyl::MieCylResidual;
using coeffs::small::Mat2;

using tmatrix::CotangentView;
using tmatrix::Layout;
using tmatrix::block_cotangent;

struct Block {
  std::uint64_t kz_index = 0;
  std::uint64_t residual = 0;
  bool mirrored = false;
};

struct CylinderGradient {
  std::vector<double> kzs;
  coeffs::material::LayerGradient layers;
  double k0 = 0.0;
};

struct CylinderResidual {
  std::vector<Block> blocks;             // one per mode, in mode order
  std::vector<MieCylResidual> residuals;  // the distinct blocks
  std::uint64_t kz_count = 0;
  std::uint64_t boundaries = 0;

  Result<numerics::memory::ZeroedMatrix> pushforward(std::span<const double> kzs, double k0,
                                                     std::span<const double> radii,
                                                     std::span<const Material> materials,
                                                     Layout layout = Layout::ColumnMajor) const;
  // Checks shape and finiteness of the whole cotangent, then pulls back its
  // diagonal blocks.
  Result<CylinderGradient> pullback(const CotangentView& cotangent) const;
  // The 2 x 2 cotangent of each mode's Mie block (column-major G00, G10, G01,
  // G11), one per mode in mode order, already checked finite.
  Result<CylinderGradient> pullback_blocks(std::span<const Mat2> blocks) const;

  // 24 + N (1304 b + 112 + 9) bytes with N = K (2 mmax + 1).
  static Result<std::uint64_t> state_size(std::uint64_t kz_count, std::uint64_t mmax, std::uint64_t boundaries);
  Result<saved::Bytes> save_state() const;
  static Result<CylinderResidual> from_state(saved::ByteView bytes);
};

struct Cylinder {
  numerics::memory::ZeroedMatrix matrix;  // 2N x 2N in the requested layout
  CylinderResidual residual;
};

Result<Cylinder> cylinder(std::span<const double> kzs, std::uint32_t mmax, double k0, std::span<const double> radii,
                          std::span<const Material> materials, Layout layout = Layout::ColumnMajor);

}  // namespace quorix_core::tmatrix::cylinder
