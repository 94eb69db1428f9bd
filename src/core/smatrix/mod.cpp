/*
 * Checks S-matrix blocks for shape and finiteness, and scans strided views for NaN or infinite
 * parts. It copies strided views into owned column-major StoredBlocks and saves them as a flag
 * byte followed by their entries. copy_view picks the orientation whose columns are contiguous,
 * and view() undoes that choice.
 */
#include "core/smatrix/mod.hpp"

#include <bit>
#include <cstring>

#include "core/saved/reader.hpp"

namespace quorix_core::smatrix {
namespace {

constexpr const char* kBlocks = "S matrices require four finite, equally sized nonempty square blocks";

// NaN or infinite: the magnitude bits exceed those of the largest double.
bool nonfinite(double x) noexcept {
  // For example, +inf is 0x7ff0000000000000 and every NaN is larger still; masking the sign bit
  // makes -inf test the same.
  return (std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffULL) > 0x7fefffffffffffffULL;
}

bool nonfinite(cplx z) noexcept { return nonfinite(z.real()) || nonfinite(z.imag()); }

bool block_ok(const Matrix& m, std::uint64_t n) {
  if (static_cast<std::uint64_t>(m.rows()) != n || static_cast<std::uint64_t>(m.cols()) != n) return false;
  const cplx* p = m.data();
  for (std::uint64_t i = 0, e = n * n; i < e; ++i)
    if (nonfinite(p[i])) return false;
  return true;
}

}  // namespace

Result<std::uint64_t> dimension(const SMatrix& s) {
  const auto n = static_cast<std::uint64_t>(s[0].rows());
  // The order is taken from block 0, which the loop checks again; n = 0 is refused first, so empty
  // blocks never pass.
  if (n == 0) return Error::invalid_input(kBlocks);
  for (const Matrix& b : s)
    if (!block_ok(b, n)) return Error::invalid_input(kBlocks);
  return n;
}

bool any_nonfinite(View v) noexcept {
  // An empty view returns before any v(0, j) is formed. Each branch below keeps the unit stride in
  // its inner loop, and the last one covers views with neither stride equal to 1.
  if (v.rows == 0 || v.cols == 0) return false;
  if (v.row_stride == 1) {
    for (std::uint64_t j = 0; j < v.cols; ++j) {
      const cplx* col = &v(0, j);
      for (std::uint64_t i = 0; i < v.rows; ++i)
        if (nonfinite(col[i])) return true;
    }
    return false;
  }
  if (v.col_stride == 1) {
    for (std::uint64_t i = 0; i < v.rows; ++i) {
      const cplx* row = &v(i, 0);
      for (std::uint64_t j = 0; j < v.cols; ++j)
        if (nonfinite(row[j])) return true;
    }
    return false;
  }
  for (std::uint64_t j = 0; j < v.cols; ++j)
    for (std::uint64_t i = 0; i < v.rows; ++i)
      if (nonfinite(v(i, j))) return true;
  return false;
}

StoredBlock StoredBlock::copy_view(View v) {
  StoredBlock b;
  // A 2 x 3 row-major view (row_stride 3, col_stride 1) becomes a 3 x 2 view with row_stride 1,
  // stored with rows 3 and cols 2. view() then returns 2 x 3 with row_stride 3 and col_stride 1.
  if (v.row_stride != 1 && v.col_stride == 1) {
    v = v.transposed();
    b.transposed = true;
  }
  b.rows = v.rows;
  b.cols = v.cols;
  b.entries.resize(v.rows * v.cols);
  for (std::uint64_t j = 0; j < v.cols; ++j) {
    cplx* out = b.entries.data() + j * v.rows;
    if (v.row_stride == 1) {
      if (v.rows != 0) std::memcpy(static_cast<void*>(out), &v(0, j), v.rows * sizeof(cplx));
    } else {
      for (std::uint64_t i = 0; i < v.rows; ++i) out[i] = v(i, j);
    }
  }
  return b;
}

SMatrix identity(std::uint64_t n) {
  const auto k = static_cast<Eigen::Index>(n);
  return {Matrix::Identity(k, k), Matrix::Zero(k, k), Matrix::Zero(k, k), Matrix::Identity(k, k)};
}

namespace saved {

void write_stored(quorix_core::saved::Writer& out, const StoredBlock& block) {
  out.flag(block.transposed);
  for (const cplx& z : block.entries) out.complex(z);
}

Result<StoredBlock> read_stored(quorix_core::saved::Reader& in, std::uint64_t n) {
  QX_TRY_ASSIGN(const std::uint8_t flag, in.byte());
  if (flag >= 2) return quorix_core::saved::invalid();
  // The dimensions are not stored, so only square blocks of the n that the caller supplies are
  // read.
  QX_TRY_ASSIGN(Matrix m, quorix_core::saved::read_matrix(in, n, n));
  StoredBlock b;
  b.entries.assign(m.data(), m.data() + m.size());
  b.rows = n;
  b.cols = n;
  b.transposed = flag == 1;
  return b;
}

}  // namespace saved
}  // namespace quorix_core::smatrix
