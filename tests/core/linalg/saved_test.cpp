/*
 * Tests the byte format that saves and restores the linear-solve, eigen and singular-value
 * residuals and their LU factor. It covers exact state sizes, round trips that reproduce the bytes
 * and derivatives bit for bit, and rejection of truncated, padded or corrupted states with one
 * shared message. Integers and doubles are eight little-endian bytes each, which lets the tests
 * overwrite single fields at known offsets.
 */
#include "core/linalg/saved.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/linalg/eig.hpp"
#include "core/linalg/solve.hpp"
#include "core/linalg/svd.hpp"
#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::linalg;
using quorix_test::error_text;
using namespace quorix_test::linalg;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kInvalid = "invalid native derivative state";

void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  // Byte i holds bits 8i to 8i + 7, so the lowest byte comes first.
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_f64(Bytes& b, std::size_t at, double x) {
  std::uint64_t v;
  std::memcpy(&v, &x, 8);
  put_u64(b, at, v);
}

TEST(LinalgSaved, Sizes) {
  // The sizes fit a factor of 16n^2 + 24n bytes (n^2 complex entries, n permutation entries and 2n
  // scales): 40 for n = 1 and 216 for n = 3. An eigen residual adds 8 + 16n + 16n^2 + 8n + 8 + 1
  // bytes, giving 97 and 449. A solve residual adds 16 + 16nm, giving 72 and 224.
  EXPECT_EQ(*Lu::state_size(1), 40u);
  EXPECT_EQ(*Lu::state_size(3), 216u);
  EXPECT_EQ(*SolveResidual::state_size(1, 1), 72u);
  EXPECT_EQ(*SolveResidual::state_size(2, 3), 224u);
  EXPECT_EQ(*EigResidual::state_size(1), 97u);
  EXPECT_EQ(*EigResidual::state_size(3), 449u);
  EXPECT_EQ(*SvdvalsResidual::state_size(2, 3), 192u);
  EXPECT_EQ(*SvdvalsResidual::state_size(3, 2), 192u);
  EXPECT_EQ(*SvdvalsResidual::state_size(1, 1), 56u);
  // The factor size limit lies between 2^30 - 1 and 2^30. Zero dimensions and sizes whose product
  // overflows are rejected too.
  EXPECT_TRUE(Lu::state_size(1073741823));
  EXPECT_EQ(error_text(Lu::state_size(1073741824)), kInvalid);
  EXPECT_EQ(error_text(EigResidual::state_size(0)), kInvalid);
  EXPECT_EQ(error_text(SolveResidual::state_size(3, 0)), kInvalid);
  EXPECT_EQ(error_text(SolveResidual::state_size(0, 1)), kInvalid);
  EXPECT_EQ(error_text(SvdvalsResidual::state_size(0, 5)), kInvalid);
  EXPECT_EQ(error_text(SvdvalsResidual::state_size(~0ull, ~0ull)), kInvalid);
}

template <class R>
void expect_round_trip(const R& r) {
  auto bytes = r.save_state();
  ASSERT_TRUE(bytes);
  auto back = R::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back->save_state(), *bytes);
  // Every truncation and one extra byte are rejected.
  for (std::size_t cut = 0; cut < bytes->size(); cut += 1 + bytes->size() / 97) {
    // The step 1 + size / 97 tries every cut of a state under 97 bytes and about 97 evenly spaced
    // cuts otherwise; a 241-byte state is cut every 3 bytes.
    EXPECT_EQ(error_text(R::from_state(quorix_core::saved::ByteView(bytes->data(), cut))), kInvalid) << cut;
  }
  Bytes longer = *bytes;
  longer.push_back(0);
  EXPECT_EQ(error_text(R::from_state(longer)), kInvalid);
}

TEST(LinalgSaved, RoundTripsAndIdenticalDerivatives) {
  Matrix a = random_matrix(4, 4, 1);
  a.row(1) *= 1e9;  // equilibrated factor
  auto solve = solve_owned(a, random_matrix(4, 2, 2));
  ASSERT_TRUE(solve);
  expect_round_trip(*solve);
  auto restored = SolveResidual::from_state(*solve->save_state());
  const Matrix da = random_matrix(4, 4, 3), db = random_matrix(4, 2, 4);
  // The restored residual must give a tangent with the same bits as the original, so restoring
  // loses nothing the pushforward reads.
  EXPECT_TRUE(same_bits(*restored->pushforward(da, db), *solve->pushforward(da, db)));

  auto e = eig(random_matrix(3, 3, 5));
  ASSERT_TRUE(e);
  expect_round_trip(*e);
  auto e2 = EigResidual::from_state(*e->save_state());
  auto t1 = e->pushforward(da.topLeftCorner(3, 3));
  auto t2 = e2->pushforward(da.topLeftCorner(3, 3));
  EXPECT_TRUE(same_bits(t1->second, t2->second));

  auto s = svdvals(random_matrix(2, 3, 6));
  ASSERT_TRUE(s);
  expect_round_trip(*s);
}

TEST(LinalgSaved, SingularEigenvectorFactor) {
  // A 1 x 1 residual whose eigenvector matrix cannot be factored.
  EigResidual r;
  r.values = {2.0};
  r.vectors = Matrix::Zero(1, 1);
  r.pivots = {0};
  r.scale = 2.0;
  auto bytes = r.save_state();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 97u);
  // For n = 1 the flag follows 8 + 16 + 16 + 8 + 8 = 56 bytes of size, value, vector, pivot and
  // scale. A value of 1 marks the eigenvector factor as singular, so from_state succeeds and
  // vectors_lu reports the failure later.
  EXPECT_EQ((*bytes)[56], 1);  // flag
  auto back = EigResidual::from_state(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(error_text(back->vectors_lu()), "singular linear system");
}

TEST(LinalgSaved, CorruptStates) {
  auto e = eig(random_matrix(2, 2, 7));
  const Bytes good = *e->save_state();  // n = 2: 8 + 32 + 64 + 16 + 8 + 1 + 112 = 241
  // For n = 2 the pivots follow the size, two values and four vector entries, and lu is where the
  // factor's own state starts. Its permutation sits at lu + 64 and its scales from lu + 80. A
  // pivot of 2 equals n and is out of range.
  const std::size_t pivots = 8 + 32 + 64, scale = pivots + 16, flag = scale + 8, lu = flag + 1;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  const Case cases[] = {
      {"flag 2", [&](Bytes& b) { b[flag] = 2; }},
      {"scale 0", [&](Bytes& b) { put_f64(b, scale, 0.0); }},
      {"scale -1", [&](Bytes& b) { put_f64(b, scale, -1.0); }},
      {"pivot n", [&](Bytes& b) { put_u64(b, pivots, 2); }},
      {"NaN value", [&](Bytes& b) { put_f64(b, 8, NAN); }},
      {"zero LU pivot -0", [&](Bytes& b) { put_f64(b, lu, -0.0), put_f64(b, lu + 8, 0.0); }},
      {"repeated perm", [&](Bytes& b) { put_u64(b, lu + 64, 0), put_u64(b, lu + 72, 0); }},
      {"zero scale", [&](Bytes& b) { put_f64(b, lu + 80, 0.0); }},
      {"infinite scale", [&](Bytes& b) { put_f64(b, lu + 104, INFINITY); }},
      {"n = 0", [&](Bytes& b) { put_u64(b, 0, 0); }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.spoil(b);
    EXPECT_EQ(error_text(EigResidual::from_state(b)), kInvalid) << c.what;
  }
  // Accepted: a swapped permutation, the smallest subnormal scale.
  Bytes swapped = good;
  // Entries 1, 0 form a valid permutation, and 5e-324, the smallest positive subnormal, counts as
  // a positive finite scale.
  put_u64(swapped, lu + 64, 1), put_u64(swapped, lu + 72, 0);
  EXPECT_TRUE(EigResidual::from_state(swapped));
  Bytes tiny = good;
  put_f64(tiny, lu + 80, 5e-324);
  EXPECT_TRUE(EigResidual::from_state(tiny));

  // Scales all 1.0 restore an unscaled factor; one row scale 2.0 keeps both lists.
  auto solve = solve_owned(random_matrix(2, 2, 8), random_matrix(2, 1, 9));
  Bytes sb = *solve->save_state();
  EXPECT_FALSE(SolveResidual::from_state(sb)->lu.equilibration);
  // After 16 header bytes, 64 bytes of factor entries and 16 bytes of permutation, this offset is
  // the first row scale.
  put_f64(sb, 16 + 64 + 16, 2.0);
  auto scaled = SolveResidual::from_state(sb);
  ASSERT_TRUE(scaled && scaled->lu.equilibration);
  EXPECT_EQ(scaled->lu.equilibration->column_scales, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(scaled->lu.perm_inv.size(), 2u);

  // Singular values: -0 passes, -5e-324 and NaN do not.
  auto s = svdvals(random_matrix(1, 1, 10));
  Bytes vb = *s->save_state();
  for (auto [x, ok] : {std::pair{-0.0, true}, std::pair{-5e-324, false}, std::pair{double(NAN), false}}) {
    // For a 1 x 1 matrix the single singular value sits at byte 48. The sign of zero is allowed
    // there, but any negative nonzero value is not.
    put_f64(vb, 48, x);
    EXPECT_EQ(SvdvalsResidual::from_state(vb).ok(), ok) << x;
  }
}

}  // namespace
