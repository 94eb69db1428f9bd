#include "core/linalg/blas.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <cblas.h>

#include "core/error.hpp"
#include "core/numerics/complex.hpp"
#include "platform/memory/refusal.hpp"

extern "C" {
void gotoblas_dynamic_init(void);
void gotoblas_dynamic_quit(void);
}

// The library's packing buffers are ours. The serial library hands them out
// from a process-wide table without a lock, so two threads calling GEMM or
// TRSM at once could be given the same buffer; and when it needs a new one and
// the address space has no room (under a limit such as `ulimit -v`), its
// allocation retries the refused request for good, deaf to signals. It
// reaches its allocator through its procedure linkage table, so these
// definitions (exported from the module and from our executables) take its
// place: every call into the library (LibraryCall) first sets aside one
// buffer for this thread, mapped or waited for before the library is entered,
// or refused with its size, and the library's requests on this thread are
// given that buffer. The library keeps one buffer per thread inside it and
// asks again for every kernel call; a request that finds none set aside (a
// second one in one call, a call from outside LibraryCall) goes to the
// library's own allocator, under a lock.
namespace {

using quorix_core::linalg::blas::kBufferBytes;

std::mutex blas_buffer_table;  // the library's own table, and our free list
std::atomic<std::uint64_t> guarded_allocations{0};

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Buffers not set aside, linked through their first bytes (free memory is
// ours): nothing is allocated to keep them. Guarded by blas_buffer_table.
struct FreeBuffer {
  FreeBuffer* next;
};
FreeBuffer* free_buffers = nullptr;
std::uint64_t lent_buffers = 0;  // set aside for threads inside the library
std::atomic<std::uint64_t> lend_limit{~std::uint64_t{0}};  // see limit_buffers_for_testing
// Bumped when a buffer comes back; waited on by threads that need one.
std::atomic<std::uint32_t> returns{0};

thread_local void* t_buffer = nullptr;  // set aside for this thread's call
thread_local bool t_buffer_out = false;  // and handed to the library

// A buffer for this thread: a free one, else a new mapping, else (the address
// space is full) the next one to come back; null when none can come back.
void* take_buffer() {
  for (;;) {
    std::uint32_t seen = 0;
    {
      std::lock_guard lock(blas_buffer_table);
      void* b = nullptr;
      if (lent_buffers < lend_limit.load(std::memory_order_relaxed)) {
        b = free_buffers;
        if (b != nullptr) {
          free_buffers = free_buffers->next;
        } else {
          b = mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (b == MAP_FAILED) b = nullptr;
        }
      }
      if (b != nullptr) {
        ++lent_buffers;
        return b;
      }
      if (lent_buffers == 0) return nullptr;
      seen = returns.load();
    }
    // Lent buffers come back when their calls end: the library calls nothing
    // that waits, and a thread waits here only outside the library.
    returns.wait(seen);
  }
}

void give_back(void* b) noexcept {
  {
    std::lock_guard lock(blas_buffer_table);
    auto* f = static_cast<FreeBuffer*>(b);
    f->next = free_buffers;
    free_buffers = f;
    --lent_buffers;
  }
  returns.fetch_add(1);
  returns.notify_all();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* blas_memory_alloc(int procpos) {
  guarded_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_buffer != nullptr && !t_buffer_out) {
    t_buffer_out = true;
    return t_buffer;
  }
  using Alloc = void* (*)(int);
  static const Alloc next = next_definition<Alloc>("blas_memory_alloc");
  std::lock_guard lock(blas_buffer_table);
  return next(procpos);
}

extern "C" __attribute__((visibility("default"))) void blas_memory_free(void* buffer) {
  if (buffer != nullptr && buffer == t_buffer) {
    t_buffer_out = false;
    return;
  }
  using Free = void (*)(void*);
  static const Free next = next_definition<Free>("blas_memory_free");
  std::lock_guard lock(blas_buffer_table);
  next(buffer);
}

namespace quorix_core::linalg::blas {
namespace {

// The library picks its kernels by CPU model when it is loaded. Models it does
// not know (recent Xeons under 0.3.21) get the generic Prescott kernels, about
// eight times slower. When nobody chose a kernel set (OPENBLAS_CORETYPE) and
// the processor has the features of the AVX-512 or AVX2 sets, the selection is
// run again with that set named. Done once while the module loads, before any
// kernel runs.
const char* kernel_set_for_this_cpu() {
  if (std::getenv("OPENBLAS_CORETYPE") != nullptr) return nullptr;
  if (std::strcmp(openblas_get_corename(), "Prescott") != 0) return nullptr;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
    return "SkylakeX";
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "Haswell";
  return nullptr;
}

// Threads inside a library call, and whether the exit teardown has begun.
// Entry adds itself before it reads the flag and the teardown sets the flag
// before it reads the count (both sequentially consistent), so a call either
// is seen by the teardown or sees the flag.
std::atomic<std::uint64_t> callers{0};
std::atomic<bool> closing{false};
thread_local std::uint32_t depth = 0;       // this thread's calls in progress
thread_local bool closing_thread = false;  // this thread runs the teardown

// How long exit waits at most: about one library call, which may be a large
// decomposition. A thread that never leaves (stopped, or blocked for good) must
// not hold exit up without end; past the bound exit goes on as it would have.
constexpr auto kExitWait = std::chrono::seconds(10);

// Set up when the module (or a test executable) is loaded, so its destructor
// runs from exit's handlers, before the loader runs the destructors of the
// shared libraries (and the library's own teardown) in _dl_fini.
struct Library {
  Library() {
    // A fork while a worker holds the buffer-table lock would leave the
    // child's copy locked for good: hold it across fork in the forking thread.
    // The child has only the forking thread, which is in no library call.
    // Buffers lent to the parent's other threads never come back there.
    pthread_atfork([] { blas_buffer_table.lock(); }, [] { blas_buffer_table.unlock(); },
                   [] {
                     lent_buffers = 0;
                     blas_buffer_table.unlock();
                     callers.store(0);
                   });
    const char* set = kernel_set_for_this_cpu();
    if (set == nullptr) return;
    setenv("OPENBLAS_CORETYPE", set, 1);
    gotoblas_dynamic_quit();
    gotoblas_dynamic_init();
    unsetenv("OPENBLAS_CORETYPE");
  }
  // Threads still inside the library at exit (daemon threads, pool workers
  // working for them) are waited for; from now on the others stop at entry.
  // The exiting thread itself may still call (a later exit handler) and does
  // not wait for its own call.
  ~Library() {
    closing_thread = true;
    closing.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (callers.load() > depth && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};
const Library library;

blasint extent(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(INT_MAX)) internal_error("matrix extent beyond the BLAS integer range");
  return static_cast<blasint>(v);
}

// Leading dimensions must be at least 1 even for empty operands.
blasint leading(std::uint64_t v) { return extent(v == 0 ? 1 : v); }

CBLAS_TRANSPOSE flag(Op op) {
  switch (op) {
    case Op::None:
      return CblasNoTrans;
    case Op::Transpose:
      return CblasTrans;
    case Op::Adjoint:
      return CblasConjTrans;
    case Op::Conjugate:
      return CblasConjNoTrans;
  }
  return CblasNoTrans;
}

// Calls of at most this many multiply-adds are done here: for the 2 x 2
// blocks of layer stacks the library's per-call setup, and the buffer lock
// above that every thread shares, cost more than the arithmetic.
constexpr std::uint64_t kDirect = 512;

bool direct(std::uint64_t m, std::uint64_t n, std::uint64_t k) {
  std::uint64_t w = 0;
  return !__builtin_mul_overflow(m, n, &w) && !__builtin_mul_overflow(w, k, &w) && w <= kDirect;
}

// Entry (i, j) of op(X) for column-major X with leading dimension ld.
cplx entry(Op op, const cplx* x, std::uint64_t ld, std::uint64_t i, std::uint64_t j) {
  switch (op) {
    case Op::None:
      return x[i + j * ld];
    case Op::Transpose:
      return x[j + i * ld];
    case Op::Adjoint:
      return std::conj(x[j + i * ld]);
    case Op::Conjugate:
      return std::conj(x[i + j * ld]);
  }
  return x[i + j * ld];
}

// op(X), rows x cols, into `out` row by row as (real, imaginary) pairs.
void pack_rows(Op op, const cplx* x, std::uint64_t ld, std::uint64_t rows, std::uint64_t cols, double* out) {
  const bool across = op == Op::Transpose || op == Op::Adjoint;
  const double sign = op == Op::Adjoint || op == Op::Conjugate ? -1.0 : 1.0;
  const std::uint64_t si = across ? ld : 1, sj = across ? 1 : ld;
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) {
      const cplx z = x[i * si + j * sj];
      out[2 * (i * cols + j)] = z.real();
      out[2 * (i * cols + j) + 1] = sign * z.imag();
    }
}

// Sums in index order; C is not read when beta is zero (as in the library).
void direct_gemm(Op op_a, Op op_b, std::uint64_t m, std::uint64_t n, std::uint64_t k, cplx alpha, const cplx* a,
                 std::uint64_t lda, const cplx* b, std::uint64_t ldb, cplx beta, cplx* c, std::uint64_t ldc) {
  const cplx one{1.0, 0.0}, zero{};
  // op(A) by rows and op(B)^T by rows (m k and k n are at most kDirect here).
  double pa[2 * kDirect], pb[2 * kDirect];  // left uninitialised: only the packed part is read
  pack_rows(op_a, a, lda, m, k, pa);
  const Op op_bt = op_b == Op::None ? Op::Transpose
                   : op_b == Op::Transpose ? Op::None
                   : op_b == Op::Adjoint   ? Op::Conjugate
                                           : Op::Adjoint;
  pack_rows(op_bt, b, ldb, n, k, pb);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < m; ++i) {
      cplx s{};
      const double* ra = pa + 2 * i * k;
      const double* rb = pb + 2 * j * k;
      for (std::uint64_t l = 0; l < k; ++l)
        s += numerics::mul({ra[2 * l], ra[2 * l + 1]}, {rb[2 * l], rb[2 * l + 1]});
      if (alpha != one) s = numerics::mul(alpha, s);
      cplx& out = c[i + j * ldc];
      out = beta == zero ? s : (beta == one ? out : numerics::mul(beta, out)) + s;
    }
}

// Substitution column by column; only the triangle of a is read.
void direct_trsm(Triangle uplo, Op op, Diagonal diag, std::uint64_t m, std::uint64_t n, const cplx* a,
                 std::uint64_t lda, cplx* b, std::uint64_t ldb) {
  const bool flipped = op == Op::Transpose || op == Op::Adjoint;
  const bool lower = (uplo == Triangle::Lower) != flipped;
  for (std::uint64_t j = 0; j < n; ++j) {
    cplx* x = b + j * ldb;
    for (std::uint64_t step = 0; step < m; ++step) {
      const std::uint64_t i = lower ? step : m - 1 - step;
      cplx s = x[i];
      if (lower) {
        for (std::uint64_t l = 0; l < i; ++l) s -= numerics::mul(entry(op, a, lda, i, l), x[l]);
      } else {
        for (std::uint64_t l = i + 1; l < m; ++l) s -= numerics::mul(entry(op, a, lda, i, l), x[l]);
      }
      x[i] = diag == Diagonal::Unit ? s : numerics::ratio(s, entry(op, a, lda, i, i));
    }
  }
}

}  // namespace

const char* kernel_set() { return openblas_get_corename(); }

LibraryCall::LibraryCall() {
  if (depth++ != 0) return;
  callers.fetch_add(1);
  if (closing.load() && !closing_thread) {
    // The process is ending and the library may be gone at any moment.
    callers.fetch_sub(1);
    for (;;) pause();
  }
  t_buffer = take_buffer();
  if (t_buffer == nullptr) {
    --depth;
    callers.fetch_sub(1);
    throw quorix_platform::memory::AllocationFailure(kBufferBytes);
  }
}

LibraryCall::~LibraryCall() {
  if (--depth != 0) return;
  give_back(t_buffer);
  t_buffer = nullptr;
  t_buffer_out = false;
  callers.fetch_sub(1);
}

std::uint64_t guarded_buffer_requests() { return guarded_allocations.load(std::memory_order_relaxed); }

void limit_buffers_for_testing(std::optional<std::uint64_t> buffers) {
  lend_limit.store(buffers.value_or(~std::uint64_t{0}));
}

void gemm(Op op_a, Op op_b, std::uint64_t m, std::uint64_t n, std::uint64_t k, cplx alpha, const cplx* a,
          std::uint64_t lda, const cplx* b, std::uint64_t ldb, cplx beta, cplx* c, std::uint64_t ldc) {
  if (m == 0 || n == 0) return;
  if (direct(m, n, k)) {
    direct_gemm(op_a, op_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  const LibraryCall call;
  cblas_zgemm(CblasColMajor, flag(op_a), flag(op_b), extent(m), extent(n), extent(k), &alpha, a, leading(lda), b,
              leading(ldb), &beta, c, leading(ldc));
}

void trsm(Triangle uplo, Op op, Diagonal diag, std::uint64_t m, std::uint64_t n, const cplx* a, std::uint64_t lda,
          cplx* b, std::uint64_t ldb) {
  if (m == 0 || n == 0) return;
  if (direct(m, m, n)) {
    direct_trsm(uplo, op, diag, m, n, a, lda, b, ldb);
    return;
  }
  const cplx one{1.0, 0.0};
  const LibraryCall call;
  cblas_ztrsm(CblasColMajor, CblasLeft, uplo == Triangle::Lower ? CblasLower : CblasUpper, flag(op),
              diag == Diagonal::Unit ? CblasUnit : CblasNonUnit, extent(m), extent(n), &one, a, leading(lda), b,
              leading(ldb));
}

}  // namespace quorix_core::linalg::blas
