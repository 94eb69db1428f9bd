#include "core/linalg/blas.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "linalg/linalg_support.hpp"
#include "platform/memory/refusal.hpp"

namespace {

using namespace quorix_core::linalg;
using namespace quorix_test::linalg;
using quorix_platform::memory::AllocationFailure;

std::uint64_t address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// The library's own allocator, which ours stands in for, maps no more for a
// new buffer than ours gives.
TEST(LinalgBlas, BuffersAreAsLargeAsTheLibrarysOwn) {
  using Alloc = void* (*)(int);
  using Free = void (*)(void*);
  const auto alloc = reinterpret_cast<Alloc>(dlsym(RTLD_NEXT, "blas_memory_alloc"));
  const auto release = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "blas_memory_free"));
  ASSERT_NE(alloc, nullptr);
  ASSERT_NE(release, nullptr);
  // Two held at once: the second is a new mapping whatever the first found.
  void* first = alloc(0);
  const std::uint64_t before = address_space();
  void* second = alloc(0);
  const std::uint64_t grown = address_space() - before;
  release(second);
  release(first);
  EXPECT_GT(grown, 0u);
  EXPECT_LE(grown, blas::kBufferBytes);
}

struct BufferLimit {
  explicit BufferLimit(std::uint64_t n) { blas::limit_buffers_for_testing(n); }
  ~BufferLimit() { blas::limit_buffers_for_testing(std::nullopt); }
};

Matrix library_product(const Matrix& a, const Matrix& b) {
  Matrix c = Matrix::Zero(a.rows(), b.cols());
  blas::gemm(blas::Op::None, blas::Op::Adjoint, a.rows(), b.cols(), a.cols(), 1.0, a.data(), a.rows(), b.data(),
             b.rows(), 0.0, c.data(), c.rows());
  return c;
}

// Without a buffer the call is refused with the buffer's size before it
// enters the library; calls that the library does not serve go on.
TEST(LinalgBlas, NoBufferIsARefusalOfItsSize) {
  const Matrix a = random_matrix(40, 40, 3);
  const Matrix expected = library_product(a, a);
  {
    const BufferLimit none(0);
    try {
      (void)library_product(a, a);
      ADD_FAILURE() << "no refusal";
    } catch (const AllocationFailure& e) {
      EXPECT_EQ(e.bytes(), blas::kBufferBytes);
    }
    Matrix b = a;
    EXPECT_THROW(blas::trsm(blas::Triangle::Lower, blas::Op::None, blas::Diagonal::NonUnit, 40, 40, a.data(), 40,
                            b.data(), 40),
                 AllocationFailure);
    Matrix small = Matrix::Zero(4, 4);
    blas::gemm(blas::Op::None, blas::Op::None, 4, 4, 4, 1.0, a.data(), 40, a.data(), 40, 0.0, small.data(), 4);
  }
  EXPECT_TRUE(same_bits(library_product(a, a), expected));
}

// With room for one buffer, concurrent calls take turns with it, and each
// gives the bits it gives alone.
TEST(LinalgBlas, CallsShareTheBuffersThereIsRoomFor) {
  std::vector<Matrix> inputs, expected;
  for (std::uint64_t s = 0; s < 8; ++s) {
    inputs.push_back(random_matrix(120, 120, 10 + s));
    expected.push_back(library_product(inputs.back(), inputs.back()));
  }
  const BufferLimit one(1);
  std::vector<Matrix> got(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    threads.emplace_back([&, s] {
      for (int r = 0; r < 20; ++r) got[s] = library_product(inputs[s], inputs[s]);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t s = 0; s < inputs.size(); ++s) EXPECT_TRUE(same_bits(got[s], expected[s])) << s;
}

}  // namespace
