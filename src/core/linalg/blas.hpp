// The two level-3 kernels taken from serial OpenBLAS (column-major, one
// thread each): complex GEMM and the left triangular solve. Everything else
// stays in Eigen or in our own loops. Extents beyond the 32-bit integers of
// the library are a broken contract (InternalError). A call that reaches the
// library throws memory::AllocationFailure when its buffer cannot be had (see
// LibraryCall).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorix_core::linalg::blas {

using cplx = std::complex<double>;

// How an operand enters: as is, transposed, conjugate-transposed, or
// conjugated in place (the library's extension of the standard flags).
enum class Op : std::uint8_t { None, Transpose, Adjoint, Conjugate };

// C = alpha op(A) op(B) + beta C, C m x n, inner dimension k.
void gemm(Op op_a, Op op_b, std::uint64_t m, std::uint64_t n, std::uint64_t k, cplx alpha, const cplx* a,
          std::uint64_t lda, const cplx* b, std::uint64_t ldb, cplx beta, cplx* c, std::uint64_t ldc);

// The name of the kernel set in use ("SkylakeX", "Haswell", ...).
const char* kernel_set();

// Buffer requests of the library that went through our allocator (zero would
// mean it is not in place).
std::uint64_t guarded_buffer_requests();

// The size of the packing buffer that the library needs for each thread inside
// it (measured: it maps this much per thread, whatever the operands).
inline constexpr std::size_t kBufferBytes = std::size_t{128} << 20;

// Lends at most `buffers` at once, as if the address space had room for no
// more (nullopt lifts the limit).
void limit_buffers_for_testing(std::optional<std::uint64_t> buffers);

enum class Triangle : std::uint8_t { Lower, Upper };
enum class Diagonal : std::uint8_t { NonUnit, Unit };

// B = op(T)^-1 B in place, T the m x m triangle of a, B m x n.
void trsm(Triangle uplo, Op op, Diagonal diag, std::uint64_t m, std::uint64_t n, const cplx* a, std::uint64_t lda,
          cplx* b, std::uint64_t ldb);

// Every call into the library (the kernels above, the LAPACK drivers) runs
// inside one of these. It sets aside the library's packing buffer for this
// thread before the call enters: a free one, a new one, or, when the address
// space has no room for another, the next one another thread gives back; it
// throws memory::AllocationFailure of kBufferBytes when none can be had. At
// process exit the library's destructor frees its kernel table, which crashes
// any thread still inside it; the calls are counted so that the module's exit
// teardown can wait for them (see blas.cpp). A thread that enters after the
// teardown has begun stops there for good, as the process is ending.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

}  // namespace quorix_core::linalg::blas
