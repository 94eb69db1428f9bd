// Byte layouts of the linear-algebra records: the LU section (embedded, never
// saved alone), and the solve, eigen and singular-value states.
//
//   LU section (order n from the enclosing state), 16 n^2 + 24 n bytes:
//     factors (n x n column-major) | perm (n u64) | row scales (n f64) | column scales (n f64)
//     (scales written as 1.0 when the factor is unscaled; perm_inv rebuilt on reading)
//   solve:   n | m | LU section | solution (n x m)
//   eigen:   n | values (n complex) | vectors (n x n) | pivots (n u64) | scale | flag u8 | LU section
//            (flag 1: the eigenvector matrix is singular; the section is an identity placeholder)
//   svdvals: m | n | u (m x k) | v (n x k) | values (k f64)
#pragma once

#include "core/linalg/matrix.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::linalg::saved {

using quorix_core::saved::ByteView;
using quorix_core::saved::Bytes;
using quorix_core::saved::Reader;
using quorix_core::saved::Writer;

// Entries column by column, each as two f64; the shape is not written.
void write_matrix(Writer& out, View v);
// A rows x cols section of finite entries.
Result<Matrix> read_dense(Reader& in, std::uint64_t rows, std::uint64_t cols);

}  // namespace quorix_core::linalg::saved
