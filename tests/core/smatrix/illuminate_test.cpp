/*
 * Tests illuminate and its IlluminateResidual. illuminate takes a lower and an upper S matrix plus
 * the mode-by-illumination inputs up and down, and it returns four field blocks. The residual
 * supports pushforward, pullback and saving and loading its state as bytes. Each case is built
 * from seeded random S matrices. Values are checked against a dense reference solve and against
 * the S matrix that compose::add builds. Derivatives are checked against central differences and a
 * dot-product adjoint identity. Error tests compare exact message text, and state tests require
 * bitwise round trips and the rejection of altered bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/smatrix/compose.hpp"
#include "core/smatrix/illuminate.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
namespace linalg = quorix_core::linalg;
using quorix_core::Result;
using illuminate::BlockViews;
using illuminate::Fields;
using illuminate::IlluminateResidual;
using quorix_test::error_text;
using quorix_test::smatrix::random_block;
using quorix_test::smatrix::random_smatrix;

// These are shared error texts. The tests compare error_text for string equality, so every
// malformed input and every bad state must produce exactly one of these strings.
constexpr const char* kInputs = "require matching finite S matrices and mode-by-illumination inputs";
constexpr const char* kState = "invalid native derivative state";

// Draws a square random block of order max(rows, cols) and crops it to its top-left rows x cols
// corner. A 3 x 7 request therefore draws a 7 x 7 block first, and the same seed and shape always
// give the same matrix.
Matrix random_matrix(Eigen::Index rows, Eigen::Index cols, std::uint64_t seed) {
  Matrix m = random_block(static_cast<std::uint64_t>(std::max(rows, cols)), seed);
  return m.topLeftCorner(rows, cols);
}

// Returns views of the four blocks in block order 0 to 3, the form that illuminate and
// illuminate_value take for both S matrices.
BlockViews views(const SMatrix& s) {
  return {linalg::view(s[0]), linalg::view(s[1]), linalg::view(s[2]), linalg::view(s[3])};
}

// One test problem: two S matrices of order n, and up and down inputs of size n x cols.
struct Case {
  SMatrix lower, upper;
  Matrix up, down;
};

// Offsets the seed by 0, 10, 20 and 21 so the four parts differ while the whole case stays
// reproducible from one seed. The scale argument goes to random_smatrix for both S matrices.
Case random_case(std::uint64_t n, Eigen::Index cols, std::uint64_t seed, double scale = 0.5) {
  const auto k = static_cast<Eigen::Index>(n);
  return {random_smatrix(n, seed, scale), random_smatrix(n, seed + 10, scale), random_matrix(k, cols, seed + 20),
          random_matrix(k, cols, seed + 21)};
}

// Value-only path: everything is passed as views and no residual is kept.
Result<Fields> value(const Case& c) {
  return illuminate::illuminate_value(views(c.lower), views(c.upper), {linalg::view(c.up), linalg::view(c.down)});
}

// Recording path: the S matrices go in as views, but up and down go in as matrices. It returns the
// fields together with the residual needed for derivatives.
Result<std::pair<Fields, IlluminateResidual>> record(const Case& c) {
  return illuminate::illuminate(views(c.lower), views(c.upper), {c.up, c.down});
}

// Returns the largest absolute entry over the four block differences. Both sides must have equal
// block shapes.
double difference(const Fields& a, const Fields& b) {
  double d = 0.0;
  for (int k = 0; k < 4; ++k) d = std::max(d, (a[k] - b[k]).cwiseAbs().maxCoeff());
  return d;
}

// Exact comparison: shapes must match and every entry must compare equal, so a NaN anywhere makes
// the result false.
bool identical(const Fields& a, const Fields& b) {
  for (int k = 0; k < 4; ++k)
    if (a[k].rows() != b[k].rows() || a[k].cols() != b[k].cols() || !(a[k].array() == b[k].array()).all())
      return false;
  return true;
}

// The fields by a dense solve of c = L00 up + L01 d, d = U10 c + U11 down.
Fields reference(const Case& c) {
  const Eigen::Index n = c.up.rows();
  // Substituting d into c gives c = L00 up + L01 (U10 c + U11 down), which rearranges to (I - L01
  // U10) c = L00 up + L01 U11 down.
  const Matrix m = Matrix::Identity(n, n) - c.lower[1] * c.upper[2];
  const Matrix cc = m.partialPivLu().solve(c.lower[0] * c.up + c.lower[1] * c.upper[3] * c.down);
  const Matrix d = c.upper[2] * cc + c.upper[3] * c.down;
  // The first two blocks are U00 c + U01 down and L10 up + L11 d; c and d themselves follow as the
  // third and fourth blocks.
  return {c.upper[0] * cc + c.upper[1] * c.down, c.lower[2] * c.up + c.lower[3] * d, cc, d};
}

TEST(Illuminate, FieldsMatchADenseSolveAndTheStackedSMatrix) {
  // The sizes include the scalar case 1 x 1 and a case with more columns than modes (3 x 7). The
  // seed 3n + cols gives each size its own case.
  for (auto [n, cols] : {std::pair<std::uint64_t, Eigen::Index>{1, 1}, {4, 2}, {3, 7}}) {
    const Case c = random_case(n, cols, 3 * n + static_cast<std::uint64_t>(cols));
    const Fields f = *value(c);
    EXPECT_LT(difference(f, reference(c)), 1e-13) << n << " x " << cols;
    // The first two field blocks must also equal the composed S matrix applied to (up, down),
    // which ties illuminate to compose::add.
    const SMatrix s = compose::add(c.lower, c.upper)->first;
    EXPECT_LT((f[0] - (s[0] * c.up + s[1] * c.down)).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_LT((f[1] - (s[2] * c.up + s[3] * c.down)).cwiseAbs().maxCoeff(), 1e-13);
  }
}

TEST(Illuminate, IdentityStackPassesTheIlluminationThrough) {
  Case c = random_case(3, 2, 7);
  // With identity S matrices on both sides, the fields must equal the inputs exactly, not just
  // within a tolerance.
  c.lower = identity(3);
  c.upper = identity(3);
  const Fields f = *value(c);
  EXPECT_TRUE(identical(f, Fields{c.up, c.down, c.up, c.down}));
}

TEST(Illuminate, RecordEqualsValueWhateverTheStrides) {
  const Case c = random_case(5, 3, 31);
  const Fields plain = *value(c);
  // Row-major storage (transposed stored blocks) and a strided, non-contiguous
  // view for every block.
  SMatrix lt, big;
  BlockViews rows, strided;
  for (int k = 0; k < 4; ++k) {
    lt[k] = c.lower[k].transpose();
    // The transposed copy, read through a transposed view, has the same values as c.lower[k] but
    // is stored row-major, and the view's transposed flag is set.
    rows[k] = linalg::view(lt[k]).transposed();
    big[k] = Matrix::Zero(10, 10);
    for (int j = 0; j < 5; ++j)
      for (int i = 0; i < 5; ++i) big[k](2 * i, 2 * j) = c.upper[k](i, j);
    // Entry (i, j) of this 5 x 5 view lies at offset 2i + 20j of the 10 x 10 column-major buffer
    // filled above, so entry (1, 1) is read from offset 22.
    strided[k] = View{big[k].data(), 5, 5, 2, 20};
  }
  auto rec = illuminate::illuminate(rows, strided, {c.up, c.down});
  ASSERT_TRUE(rec) << error_text(rec);
  // The result must be identical, not merely close: storage layout must not change a single bit.
  EXPECT_TRUE(identical(rec->first, plain));
  // The residual records each lower view's transposed flag. The strided upper views are not
  // transposed.
  EXPECT_TRUE(rec->second.lower[0].transposed);
  EXPECT_FALSE(rec->second.upper[0].transposed);
  EXPECT_TRUE(identical(*illuminate::illuminate_value(rows, strided, {linalg::view(c.up), linalg::view(c.down)}),
                        plain));
}

TEST(Illuminate, WeakReflectionByGmresMatchesTheDenseSolve) {
  // |L01| |U10| has row sums below 1: the matrix-free iteration is taken.
  Case c = random_case(600, 3, 41);
  // Scaling both coupling blocks by 0.002 is what brings the row sums below 1 at n = 600.
  c.lower[1] *= 0.002;
  c.upper[2] *= 0.002;
  auto rec = record(c);
  ASSERT_TRUE(rec) << error_text(rec);
  EXPECT_EQ(rec->second.solve.kind(), 0);  // matrix-free iteration
  const Fields ref = reference(c);
  EXPECT_LT(difference(rec->first, ref), 1e-10);
  // Derivatives through the iterative factor: dot-product test.
  const SMatrix dl = random_smatrix(600, 51, 0.01), du = random_smatrix(600, 61, 0.01);
  const Matrix dup = random_matrix(600, 3, 71), ddown = random_matrix(600, 3, 72);
  const Fields t = *rec->second.pushforward(dl, du, dup, ddown);
  const Fields g{random_matrix(600, 3, 81), random_matrix(600, 3, 82), random_matrix(600, 3, 83),
                 random_matrix(600, 3, 84)};
  const auto p = *rec->second.pullback(g);
  // lhs pairs the cotangent g with the pushforward t, and rhs pairs the pullback of g with the
  // input tangents. Agreement to 1e-9 relative shows that pullback is the adjoint of pushforward
  // through the iterative factor.
  double lhs = 0.0, rhs = 0.0;
  for (int k = 0; k < 4; ++k) lhs += (g[k].conjugate().cwiseProduct(t[k])).sum().real();
  rhs += quorix_test::smatrix::pairing(p.lower, dl) + quorix_test::smatrix::pairing(p.upper, du);
  rhs += (p.up.conjugate().cwiseProduct(dup)).sum().real() + (p.down.conjugate().cwiseProduct(ddown)).sum().real();
  EXPECT_NEAR(lhs, rhs, 1e-9 * std::abs(lhs));
}

TEST(Illuminate, InputErrors) {
  // Each Spoil names a case, its order n, an edit that breaks a fresh valid case, and the message
  // both paths must return.
  struct Spoil {
    const char* name;
    std::uint64_t n;
    void (*spoil)(Case&);
    const char* message;
  };
  const Spoil cases[] = {
      {"U11 of order n + 1", 3, [](Case& c) { c.upper[3] = random_block(4, 1); }, kInputs},
      {"down with another column count", 3, [](Case& c) { c.down = random_matrix(3, 3, 2); }, kInputs},
      {"up with n + 1 rows", 3, [](Case& c) { c.up = random_matrix(4, 2, 2); }, kInputs},
      {"no columns", 3, [](Case& c) { c.up = Matrix(3, 0), c.down = Matrix(3, 0); }, kInputs},
      {"NaN in down", 3, [](Case& c) { c.down(1, 1) = cplx(0.0, std::nan("")); }, kInputs},
      {"NaN in down, parallel scan", 300, [](Case& c) { c.down(299, 1) = cplx(std::nan(""), 0.0); }, kInputs},
      {"infinity in L10, parallel scan", 300,
       [](Case& c) { c.lower[2](0, 7) = std::numeric_limits<double>::infinity(); }, kInputs},
      {"overflowing field above", 3,
       [](Case& c) {
         // Scaling up by 1e300 and U00 by 1e10 drives the products past the double range. The
         // expected text is then the solver's message, not kInputs.
         c.up *= 1e300;
         c.upper[0] *= 1e10;
       },
       "singular linear system"},
  };
  // Every spoiled case must fail identically through the value path and the recording path.
  for (const auto& k : cases) {
    Case c = random_case(k.n, 2, 91);
    k.spoil(c);
    EXPECT_EQ(error_text(value(c)), k.message) << k.name;
    EXPECT_EQ(error_text(record(c)), k.message) << k.name;
  }
  // Uses order-zero lower blocks with zero-row inputs while upper stays at order 1; the value path
  // must reject this with kInputs.
  Case empty = random_case(1, 1, 1);
  empty.lower = {Matrix(0, 0), Matrix(0, 0), Matrix(0, 0), Matrix(0, 0)};
  empty.up = Matrix(0, 1);
  empty.down = Matrix(0, 1);
  EXPECT_EQ(error_text(value(empty)), kInputs);
}

TEST(IlluminateResidual, PushforwardMatchesCentralDifferences) {
  const Case c = random_case(4, 3, 101);
  const IlluminateResidual r = record(c)->second;
  const SMatrix dl = random_smatrix(4, 111), du = random_smatrix(4, 121);
  const Matrix dup = random_matrix(4, 3, 131), ddown = random_matrix(4, 3, 132);
  const Fields t = *r.pushforward(dl, du, dup, ddown);
  // at(h) moves every input along its tangent by h, including all four blocks of both S matrices,
  // and recomputes the fields through the value path.
  auto at = [&](double h) {
    Case s = c;
    for (int k = 0; k < 4; ++k) {
      s.lower[k] += h * dl[k];
      s.upper[k] += h * du[k];
    }
    s.up += h * dup;
    s.down += h * ddown;
    return *value(s);
  };
  // Central differences with h = 1e-6 have an error of order h^2 times third derivatives, far
  // below the 1e-7 relative bound used.
  const double h = 1e-6;
  const Fields fp = at(h), fm = at(-h);
  for (int k = 0; k < 4; ++k) {
    const Matrix fd = (fp[k] - fm[k]) / (2 * h);
    EXPECT_LT((fd - t[k]).cwiseAbs().maxCoeff(), 1e-7 * (1.0 + t[k].cwiseAbs().maxCoeff())) << k;
  }
  // Zero tangents give exact zeros, zero cotangents too.
  const SMatrix zero{Matrix::Zero(4, 4), Matrix::Zero(4, 4), Matrix::Zero(4, 4), Matrix::Zero(4, 4)};
  const Matrix z = Matrix::Zero(4, 3);
  const Fields zt = *r.pushforward(zero, zero, z, z);
  // Any rounding would leave tiny nonzero entries and fail these exact comparisons.
  for (const Matrix& m : zt) EXPECT_TRUE((m.array() == cplx{}).all());
  const auto p = *r.pullback({z, z, z, z});
  for (int k = 0; k < 4; ++k) EXPECT_TRUE((p.lower[k].array() == cplx{}).all() && (p.upper[k].array() == cplx{}).all());
  EXPECT_TRUE((p.up.array() == cplx{}).all() && (p.down.array() == cplx{}).all());
}

// Returns the real part of sum(conj(a) b) over the four blocks. This real pairing is the one under
// which pushforward and pullback must be adjoint.
double pairing(const Fields& a, const Fields& b) {
  double s = 0.0;
  for (int k = 0; k < 4; ++k) s += (a[k].conjugate().cwiseProduct(b[k])).sum().real();
  return s;
}

TEST(IlluminateResidual, PullbackIsTheAdjoint) {
  for (auto [n, cols] : {std::pair<std::uint64_t, Eigen::Index>{1, 1}, {5, 2}, {2, 6}}) {
    const auto k = static_cast<Eigen::Index>(n);
    const IlluminateResidual r = record(random_case(n, cols, 200 + n))->second;
    const SMatrix dl = random_smatrix(n, 211), du = random_smatrix(n, 221);
    const Matrix dup = random_matrix(k, cols, 231), ddown = random_matrix(k, cols, 232);
    const Fields g{random_matrix(k, cols, 241), random_matrix(k, cols, 242), random_matrix(k, cols, 243),
                   random_matrix(k, cols, 244)};
    const double lhs = pairing(g, *r.pushforward(dl, du, dup, ddown));
    const auto p = *r.pullback(g);
    // up and down are padded with two zero blocks so that the four-block pairing can pair them
    // with dup and ddown.
    const double rhs = quorix_test::smatrix::pairing(p.lower, dl) + quorix_test::smatrix::pairing(p.upper, du) +
                       pairing({p.up, p.down, Matrix::Zero(k, cols), Matrix::Zero(k, cols)},
                               {dup, ddown, Matrix::Zero(k, cols), Matrix::Zero(k, cols)});
    // The tolerance 1e-12 (1 + |lhs|) acts as an absolute bound when lhs is small and a relative
    // one when it is large.
    EXPECT_NEAR(lhs, rhs, 1e-12 * (1.0 + std::abs(lhs))) << n << " x " << cols;
  }
}

TEST(IlluminateResidual, TangentAndCotangentErrors) {
  const IlluminateResidual r = record(random_case(3, 2, 301))->second;
  const SMatrix ok = random_smatrix(3, 1), big = random_smatrix(4, 1);
  SMatrix nan = ok;
  nan[1](0, 0) = std::numeric_limits<double>::quiet_NaN();
  const Matrix a = random_matrix(3, 2, 2), wide = random_matrix(3, 3, 2);
  const char* dim = "S matrices require four finite, equally sized nonempty square blocks";
  // A 4 x 4 tangent for an order-3 residual gets a residual-specific message. A 3 x 3 tangent
  // holding a NaN fails with the generic S matrix text instead.
  EXPECT_EQ(error_text(r.pushforward(big, ok, a, a)), "invalid lower illumination S matrix tangent");
  EXPECT_EQ(error_text(r.pushforward(nan, ok, a, a)), dim);
  EXPECT_EQ(error_text(r.pushforward(ok, big, a, a)), "invalid upper illumination S matrix tangent");
  EXPECT_EQ(error_text(r.pushforward(ok, nan, a, a)), dim);
  // wide has three columns where the residual recorded two.
  EXPECT_EQ(error_text(r.pushforward(ok, ok, wide, a)), "invalid illumination input tangent");
  Matrix bad = a;
  bad(2, 1) = std::numeric_limits<double>::infinity();
  EXPECT_EQ(error_text(r.pushforward(ok, ok, a, bad)), "invalid illumination input tangent");
  // Cotangents are checked for both an infinite entry in the third block and a wrong width in the
  // fourth.
  EXPECT_EQ(error_text(r.pullback({a, a, bad, a})), "invalid field coefficient cotangent");
  EXPECT_EQ(error_text(r.pullback({a, a, a, wide})), "invalid field coefficient cotangent");
}

TEST(IlluminateResidual, StateRoundTripAndCorruption) {
  // For n = 3 and cols = 2, the factors 9 and 6 equal 3 * 3 and 3 * 2, and the internal solve's
  // own size is added on top.
  EXPECT_EQ(*IlluminateResidual::state_size(1, 1), 273u);
  EXPECT_EQ(*IlluminateResidual::state_size(3, 2),
            128u * 9 + 24 + 48 * 6 + *solve::InternalSolve::state_size(3, 2));
  EXPECT_EQ(error_text(IlluminateResidual::state_size(0, 1)), kState);
  EXPECT_EQ(error_text(IlluminateResidual::state_size(1, 0)), kState);
  // Zero order, zero columns and an order of 2^40 must each be refused rather than return a size.
  EXPECT_EQ(error_text(IlluminateResidual::state_size(std::uint64_t{1} << 40, 1)), kState);

  // A row-major lower block makes a stored flag of 1 part of the state.
  Case c = random_case(3, 2, 401);
  SMatrix lt;
  BlockViews lower;
  for (int k = 0; k < 4; ++k) {
    lt[k] = c.lower[k].transpose();
    lower[k] = linalg::view(lt[k]).transposed();
  }
  const IlluminateResidual r = illuminate::illuminate(lower, views(c.upper), {c.up, c.down})->second;
  const auto bytes = *r.save_state();
  ASSERT_EQ(bytes.size(), *IlluminateResidual::state_size(3, 2));
  // Reloading and then re-saving must reproduce the bytes exactly. The reloaded residual must also
  // give bitwise equal pushforward and pullback results.
  const IlluminateResidual back = *IlluminateResidual::from_state(bytes);
  EXPECT_EQ(*back.save_state(), bytes);
  const SMatrix dl = random_smatrix(3, 411), du = random_smatrix(3, 421);
  const Matrix a = random_matrix(3, 2, 431);
  EXPECT_TRUE(identical(*back.pushforward(dl, du, a, a), *r.pushforward(dl, du, a, a)));
  const auto p = *back.pullback({a, a, a, a}), q = *r.pullback({a, a, a, a});
  EXPECT_TRUE(quorix_test::smatrix::same_bits(p.lower, q.lower) && quorix_test::smatrix::same_bits(p.upper, q.upper));

  // Applies one change to a copy of the saved bytes and returns the text of the resulting load
  // error.
  auto corrupt = [&](auto&& change) {
    auto b = bytes;
    change(b);
    return error_text(IlluminateResidual::from_state(b));
  };
  // d_at = 16 + 8 * 145 + 192 = 1368, so the NaN is written into the eight bytes starting at 1376.
  const std::size_t flag = 16, d_at = 16 + 8 * (1 + 16 * 9) + 2 * 16 * 6;
  // Only 0 and 1 are accepted in the flag byte; 2 must be refused.
  EXPECT_EQ(corrupt([&](auto& b) { b[flag] = 2; }), kState);
  EXPECT_EQ(bytes[flag], 1);
  EXPECT_EQ(corrupt([&](auto& b) {
              const double x = std::numeric_limits<double>::quiet_NaN();
              std::memcpy(&b[d_at + 8], &x, 8);
            }),
            kState);
  // A length one byte longer, one byte shorter, or cut to 15 bytes is refused, and so is a changed
  // first byte.
  EXPECT_EQ(corrupt([](auto& b) { b.push_back(0); }), kState);
  EXPECT_EQ(corrupt([](auto& b) { b.pop_back(); }), kState);
  EXPECT_EQ(corrupt([](auto& b) { b[0] = 4; }), kState);
  EXPECT_EQ(corrupt([](auto& b) { b.resize(15); }), kState);
}

}  // namespace
