/*
 * Tests the cluster interaction solver: local T matrices built dense or block-diagonal, a
 * factorization of I - T C for a coupling C, and recorded illuminations giving scattered x = (I -
 * T C)^-1 T a and exciting a + C x. Each result is checked against a dense Eigen reference, its
 * tangents by central differences and its cotangents by dot-product tests built on pair. Residuals
 * are saved and restored, with exact sizes, header fields and rejected byte layouts.
 */
#include "core/cluster/interaction.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::cluster::interaction;
using quorix_test::error_text;
using namespace quorix_test::linalg;

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Re tr(A^H B)
double pair(const Matrix& a, const Matrix& b) { return (a.conjugate().cwiseProduct(b)).sum().real(); }

// Consecutive seeds give each block different entries; the 0.3 factor keeps entries small.
Blocks small_blocks(std::uint64_t seed, std::initializer_list<std::uint64_t> orders) {
  Blocks out;
  for (std::uint64_t n : orders) out.push_back(random_matrix(n, n, seed++) * 0.3);
  return out;
}

Matrix dense_of(const Blocks& blocks) {
  const auto n = static_cast<Eigen::Index>(order(blocks));
  Matrix t = Matrix::Zero(n, n);
  Eigen::Index o = 0;
  for (const Matrix& b : blocks) {
    t.block(o, o, b.rows(), b.rows()) = b;
    o += b.rows();
  }
  return t;
}

// record takes the factor by shared pointer, so the factor is wrapped as shared and const.
std::shared_ptr<const InteractionFactor> make_factor(const Blocks& blocks, const Matrix& c) {
  auto local = LocalMatrix::from_blocks(blocks);
  EXPECT_TRUE(local);
  auto f = InteractionFactor::factorize(std::move(*local), c);
  EXPECT_TRUE(f) << error_text(f);
  return std::make_shared<const InteractionFactor>(std::move(*f));
}

// Blocks a + h d for the finite differences below.
Blocks scaled(const Blocks& a, const Blocks& d, double h) {
  Blocks out;
  for (std::size_t k = 0; k < a.size(); ++k) out.push_back(a[k] + h * d[k]);
  return out;
}

TEST(ClusterInteraction, LocalMatrixAndFactorErrors) {
  Matrix nan_entry = random_matrix(2, 2, 1);
  nan_entry(1, 0) = cplx(0, kNan);
  const char* dense = "local matrix must be finite, square and nonempty";
  // An empty matrix, a 2-by-3 matrix and a NaN imaginary part each fail from_dense with the same
  // text.
  for (const Matrix& m : {Matrix(0, 0), random_matrix(2, 3, 2), nan_entry}) {
    EXPECT_EQ(error_text(LocalMatrix::from_dense(m)), dense);
  }
  const char* blocks = "local blocks must be finite nonempty square matrices";
  EXPECT_EQ(error_text(LocalMatrix::from_blocks({})), blocks);
  // One non-square block rejects the whole list.
  EXPECT_EQ(error_text(LocalMatrix::from_blocks({random_matrix(2, 2, 1), random_matrix(1, 1, 2), random_matrix(2, 3, 3)})),
            blocks);
  EXPECT_EQ(error_text(interaction_blocks({}, Matrix::Zero(1, 1))), blocks);

  Matrix inf_c = Matrix::Zero(5, 5);
  inf_c(3, 1) = INFINITY;
  // A 5-by-4 coupling against order 5, and an infinite entry, both fail the coupling check.
  for (const Matrix& c : {Matrix(Matrix::Zero(5, 4)), inf_c}) {
    auto f = InteractionFactor::factorize(*LocalMatrix::from_blocks(small_blocks(1, {2, 3})), c);
    EXPECT_EQ(error_text(f), "invalid cluster coupling matrix");
  }
  // Every entry of I - T C is 1: the second pivot is exactly zero.
  Matrix c(2, 2);
  // With T = I, I - T C is [[1, 1], [1, 1]]; elimination leaves the second pivot 1 - 1 = 0.
  c << 0, -1, -1, 0;
  EXPECT_EQ(error_text(InteractionFactor::factorize(*LocalMatrix::from_dense(Matrix::Identity(2, 2)), c)),
            "singular linear system");
  // T C overflows.
  Matrix big = Matrix::Constant(2, 2, 1e300);
  EXPECT_EQ(error_text(InteractionFactor::factorize(*LocalMatrix::from_dense(big), big)),
            "require a finite nonempty square operator");

  auto f = make_factor(small_blocks(3, {2, 3}), random_matrix(5, 5, 9) * 0.2);
  const char* columns = "require finite channel-by-illumination columns matching the factorization";
  Matrix nan_g = random_matrix(5, 2, 1);
  nan_g(4, 1) = kNan;
  // No columns, 6 rows against order 5, and a NaN: record and pullback_incident both reject each
  // with the same text.
  for (const Matrix& a : {Matrix(5, 0), random_matrix(6, 1, 1), nan_g}) {
    EXPECT_EQ(error_text(InteractionFactor::record(f, a)), columns);
    EXPECT_EQ(error_text(f->pullback_incident(a)), columns);
  }
}

// The dense reference: x = (I - T C)^-1 T a.
TEST(ClusterInteraction, SolvesMatchDenseReference) {
  // Layouts of one block of order 4, orders {2, 3} and orders {1, 2, 2}.
  for (auto orders : {std::initializer_list<std::uint64_t>{4}, {2, 3}, {1, 2, 2}}) {
    const Blocks b = small_blocks(5, orders);
    const Matrix t = dense_of(b);
    const auto n = t.rows();
    const Matrix c = random_matrix(n, n, 7) * 0.4;
    auto f = make_factor(b, c);
    const Matrix a = random_matrix(n, 3, 8);
    const Matrix m = Matrix::Identity(n, n) - t * c;
    const Matrix x_ref = m.partialPivLu().solve(t * a);
    auto r = InteractionFactor::record(f, a);
    ASSERT_TRUE(r);
    EXPECT_LT(max_abs(r->scattered - x_ref), 1e-13);
    // The exciting field is the incident field plus the coupled scattered field, a + C x.
    EXPECT_LT(max_abs(r->exciting - (a + c * x_ref)), 1e-13);
    const Matrix g = random_matrix(n, 3, 9);
    auto ga = f->pullback_incident(g);
    ASSERT_TRUE(ga);
    // The incident cotangent is T^H (I - T C)^-H g.
    EXPECT_LT(max_abs(*ga - t.adjoint() * m.adjoint().partialPivLu().solve(g)), 1e-13);
    auto x = solve_interacting(*LocalMatrix::from_blocks(b), c);
    ASSERT_TRUE(x);
    // The interacting matrix is (I - T C)^-1 T.
    EXPECT_LT(max_abs(x->interacting - m.partialPivLu().solve(t)), 1e-13);
  }
  // C = 0: x = T a and the incident cotangent is T^H g.
  const Blocks b = small_blocks(2, {2, 3});
  auto f = make_factor(b, Matrix::Zero(5, 5));
  const Matrix a = random_matrix(5, 2, 3);
  // With no coupling no elimination rounds away from the direct product, hence the tighter 1e-15.
  EXPECT_LT(max_abs(InteractionFactor::record(f, a)->scattered - dense_of(b) * a), 1e-15);
  EXPECT_LT(max_abs(*f->pullback_incident(a) - dense_of(b).adjoint() * a), 1e-15);
}

TEST(ClusterInteraction, InteractingDerivatives) {
  const Blocks b = small_blocks(11, {2, 3});
  const Matrix c = random_matrix(5, 5, 12) * 0.4;
  const Blocks dt = small_blocks(13, {2, 3});
  const Matrix dc = random_matrix(5, 5, 14);
  auto r = solve_interacting(*LocalMatrix::from_blocks(b), c);
  ASSERT_TRUE(r);
  // Directional derivative of the interacting matrix along block tangents dt and coupling tangent
  // dc.
  auto dx = r->pushforward_blocks(dt, dc);
  ASSERT_TRUE(dx);
  // The central difference with h = 1e-6 has error of order h^2, well inside 1e-8.
  const double h = 1e-6;
  auto plus = solve_interacting(*LocalMatrix::from_blocks(scaled(b, dt, h)), c + h * dc);
  auto minus = solve_interacting(*LocalMatrix::from_blocks(scaled(b, dt, -h)), c - h * dc);
  EXPECT_LT(max_abs((plus->interacting - minus->interacting) / (2 * h) - *dx), 1e-8);

  const Matrix g = random_matrix(5, 5, 15);
  // Returns the block cotangents and the coupling cotangent as a pair.
  auto bar = r->pullback_blocks(g);
  ASSERT_TRUE(bar);
  double rhs = pair(bar->second, dc);
  for (std::size_t k = 0; k < dt.size(); ++k) rhs += pair(bar->first[k], dt[k]);
  EXPECT_NEAR(pair(g, *dx), rhs, 1e-12 * std::abs(rhs));
  // The dense form holds the block cotangents on its diagonal.
  auto dense = r->pullback(g);
  ASSERT_TRUE(dense);
  EXPECT_LT(max_abs(dense->first.block(2, 2, 3, 3) - bar->first[1]), 1e-14);
  EXPECT_EQ(dense->second, bar->second);

  const char* tangents = "local tangent blocks must be finite and match the local matrices";
  // One tangent block for two blocks, alongside a 4-by-4 coupling tangent, reports the block
  // message, so blocks are checked before the coupling.
  EXPECT_EQ(error_text(r->pushforward_blocks({dt[0]}, Matrix(4, 4))), tangents);
  EXPECT_EQ(error_text(r->pushforward_blocks({dt[0], random_matrix(3, 4, 1)}, dc)), tangents);
  EXPECT_EQ(error_text(r->pushforward_blocks(dt, Matrix(5, 4))),
            "coupling tangent must be finite and match the coupling matrix");
  Matrix nan_g = g;
  nan_g(0, 0) = kNan;
  // A wrong shape and a NaN entry are both rejected by the dense and block pullbacks.
  for (const Matrix& bad : {random_matrix(5, 6, 1), nan_g}) {
    EXPECT_EQ(error_text(r->pullback(bad)), "invalid interacting-matrix cotangent");
    EXPECT_EQ(error_text(r->pullback_blocks(bad)), "invalid interacting-matrix cotangent");
  }
}

TEST(ClusterInteraction, IlluminationDerivatives) {
  const Blocks b = small_blocks(21, {2, 3});
  const Matrix c = random_matrix(5, 5, 22) * 0.4;
  const Matrix a = random_matrix(5, 2, 23);
  const Blocks dt = small_blocks(24, {2, 3});
  const Matrix dc = random_matrix(5, 5, 25), da = random_matrix(5, 2, 26);
  auto r = InteractionFactor::record(make_factor(b, c), a);
  ASSERT_TRUE(r);
  // Derivative of the scattered fields along block, coupling and incident tangents together.
  auto dx = r->pushforward(dt, dc, da);
  ASSERT_TRUE(dx);
  const double h = 1e-6;
  auto plus = InteractionFactor::record(make_factor(scaled(b, dt, h), c + h * dc), a + h * da);
  auto minus = InteractionFactor::record(make_factor(scaled(b, dt, -h), c - h * dc), a - h * da);
  EXPECT_LT(max_abs((plus->scattered - minus->scattered) / (2 * h) - *dx), 1e-8);

  const Matrix g = random_matrix(5, 2, 27);
  auto bar = r->pullback(g);
  ASSERT_TRUE(bar);
  // The cotangents come back as blocks, coupling and incident field, in that order.
  const auto& [tb, cb, ab] = *bar;
  double rhs = pair(cb, dc) + pair(ab, da);
  for (std::size_t k = 0; k < dt.size(); ++k) rhs += pair(tb[k], dt[k]);
  EXPECT_NEAR(pair(g, *dx), rhs, 1e-12 * std::abs(rhs));
  // The incident part of the full pullback matches the factor's own pullback_incident.
  EXPECT_LT(max_abs(ab - *r->factor->pullback_incident(g)), 1e-15);

  // Columns never mix.
  auto first = InteractionFactor::record(r->factor, a.leftCols(1));
  EXPECT_LT(max_abs(first->scattered - r->scattered.leftCols(1)), 1e-15);

  Matrix nan_da = da;
  nan_da(2, 1) = kNan;
  // NaN in the incident tangent gives the incident message; with a short block list the block
  // message wins, so blocks are checked first.
  EXPECT_EQ(error_text(r->pushforward(dt, dc, nan_da)), "incident tangent must be finite and match the incident fields");
  EXPECT_EQ(error_text(r->pushforward({dt[0]}, dc, nan_da)),
            "local tangent blocks must be finite and match the local matrices");
  // A column-count mismatch has its own message, while a row mismatch is reported by the
  // factorization's column check.
  EXPECT_EQ(error_text(r->pullback(random_matrix(5, 3, 1))), "cotangent shape must match scattered fields");
  EXPECT_EQ(error_text(r->pullback(random_matrix(6, 2, 1))),
            "require finite channel-by-illumination columns matching the factorization");
}

// Eight little-endian bytes of v, least significant first.
std::vector<std::uint8_t> le(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

TEST(ClusterInteractionState, SizesAndRoundTrips) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::uint64_t columns, interaction, illumination;
  };
  // Each case gives the block orders, the illumination column count and the expected byte sizes of
  // both residual kinds.
  for (const Case& k : {Case{{1}, 1, 104, 128}, Case{{2}, 3, 320, 456}, Case{{2, 3}, 3, 1552, 1640}}) {
    EXPECT_EQ(*InteractionResidual::state_size(k.sizes), k.interaction);
    EXPECT_EQ(*IlluminateResidual::state_size(k.sizes, k.columns), k.illumination);
    Blocks b;
    for (std::uint64_t n : k.sizes) b.push_back(random_matrix(n, n, n) * 0.3);
    const auto n = order(b);
    const Matrix c = random_matrix(n, n, 3) * 0.3;
    auto x = solve_interacting(*LocalMatrix::from_blocks(b), c);
    auto xs = x->save_state();
    ASSERT_EQ(xs->size(), k.interaction);
    auto x2 = InteractionResidual::from_state(*xs);
    ASSERT_TRUE(x2) << error_text(x2);
    // Saving the restored residual reproduces the same bytes.
    EXPECT_EQ(*x2->save_state(), *xs);
    const Matrix g = random_matrix(n, n, 4);
    EXPECT_TRUE(same_bits(x2->pullback(g)->second, x->pullback(g)->second));

    auto r = InteractionFactor::record(make_factor(b, c), random_matrix(n, k.columns, 5));
    auto rs = r->save_state();
    ASSERT_EQ(rs->size(), k.illumination);
    auto r2 = IlluminateResidual::from_state(*rs);
    ASSERT_TRUE(r2) << error_text(r2);
    EXPECT_EQ(*r2->save_state(), *rs);
    const Matrix gx = random_matrix(n, k.columns, 6);
    EXPECT_TRUE(same_bits(std::get<1>(*r2->pullback(gx)), std::get<1>(*r->pullback(gx))));
    // The saved residual is rebuilt and must give the same pushforward bits as the original, here
    // fed b, c and gx as tangents.
    EXPECT_TRUE(same_bits(*r2->pushforward(b, c, gx), *r->pushforward(b, c, gx)));
  }
}

TEST(ClusterInteractionState, HeaderFaults) {
  Matrix c = random_matrix(2, 2, 3) * 0.3;
  auto r = InteractionFactor::record(make_factor({random_matrix(2, 2, 1)}, c), random_matrix(2, 3, 2));
  const auto state = *r->save_state();
  ASSERT_EQ(state.size(), 456u);
  // The three leading 8-byte fields equal the column count 3, block count 1 and block order 2 of
  // this record.
  EXPECT_EQ(std::vector<std::uint8_t>(state.begin(), state.begin() + 8), le(3));
  EXPECT_EQ(std::vector<std::uint8_t>(state.begin() + 8, state.begin() + 16), le(1));
  EXPECT_EQ(std::vector<std::uint8_t>(state.begin() + 16, state.begin() + 24), le(2));
  const auto inter = *solve_interacting(*LocalMatrix::from_dense(random_matrix(2, 2, 1)), c)->save_state();

  const std::string cluster = "invalid cluster derivative state", native = "invalid native derivative state";
  // Copy of s with 8 bytes at offset at replaced by le(v).
  auto with = [](std::vector<std::uint8_t> s, std::size_t at, std::uint64_t v) {
    auto b = le(v);
    std::copy(b.begin(), b.end(), s.begin() + at);
    return s;
  };
  // States one byte longer or shorter than saved.
  auto longer = state, shorter = state, inter_longer = inter, inter_shorter = inter;
  longer.push_back(0);
  shorter.pop_back();
  inter_longer.push_back(0);
  inter_shorter.pop_back();
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool illumination;
    std::string message;
  };
  // Overlong and short illumination states, a short interaction state and zeroed header fields
  // give the cluster message. An overlong interaction state and 7 bytes, too few for one 8-byte
  // field, give the native message.
  const Case cases[] = {
      {longer, true, cluster},
      {shorter, true, cluster},
      {inter_longer, false, native},
      {inter_shorter, false, cluster},
      {with(state, 8, 0), true, cluster},
      {with(state, 16, 0), true, cluster},
      {with(inter, 0, 0), false, cluster},
      {with(inter, 8, 0), false, cluster},
      {with(state, 0, 0), true, cluster},
      {std::vector<std::uint8_t>(7), true, native},
      {std::vector<std::uint8_t>(7), false, native},
      // n = 0 with nothing after it: the block count is read first.
      {std::vector<std::uint8_t>(12), true, native},
  };
  for (const Case& k : cases) {
    if (k.illumination) {
      EXPECT_EQ(error_text(IlluminateResidual::from_state(k.bytes)), k.message);
    } else {
      EXPECT_EQ(error_text(InteractionResidual::from_state(k.bytes)), k.message);
    }
  }
}

}  // namespace
