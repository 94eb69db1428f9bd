/*
 * Out-of-line Writer members: the reserving factory, which returns a reserve failure as its error,
 * and the writing of doubles as raw bit patterns and of matrices as entries in storage order.
 */
#include "core/saved/writer.hpp"

#include <bit>

namespace quorix_core::saved {

Result<Writer> Writer::with_capacity(std::uint64_t size) {
  Writer w;
  QX_TRY(numerics::memory::reserve(w.bytes_, size));
  return w;
}

void Writer::f64(double v) { put_le(std::bit_cast<std::uint64_t>(v), 8); }

void Writer::matrix(const numerics::memory::Matrix& m) {
  const std::complex<double>* p = m.data();
  const auto n = static_cast<std::uint64_t>(m.size());
  for (std::uint64_t k = 0; k < n; ++k) complex(p[k]);
}

}  // namespace quorix_core::saved
