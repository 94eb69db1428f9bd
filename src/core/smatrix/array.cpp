/*
 * Builds the S-matrix of a layer from its response and channel arrays, together with the residual
 * needed for derivatives. from_array checks shapes and finiteness, forms the products R A_0 and R
 * A_1 once and keeps them with the inputs in FromArrayResidual. pushforward and pullback reuse
 * those stored products through the product rule and its adjoint. state_size, save_state and
 * from_state share one layout, so from_state can check the full length from the two leading
 * dimensions before reading any matrix.
 */
#include "core/smatrix/array.hpp"

#include "core/linalg/product.hpp"
#include "core/linalg/solve.hpp"
#include "core/saved/state.hpp"

namespace quorix_core::smatrix::array {
namespace {

using linalg::all_finite;
using linalg::Form;
using linalg::product_views;
using linalg::view;
using quorix_core::saved::invalid;

// Tests shape and finiteness together.
bool shaped(const Matrix& m, Eigen::Index rows, Eigen::Index cols) {
  return m.rows() == rows && m.cols() == cols && all_finite(m);
}

constexpr const char* kFromArrayInput =
    "require a finite square response and four matching multipole-by-plane channel arrays";

}  // namespace

Status check_shapes(std::uint64_t rows, std::uint64_t cols, std::uint64_t channel_rows, std::uint64_t channel_cols) {
  if (rows < 1 || channel_cols < 1 || cols != rows || channel_rows != rows) return Error::invalid_input(kFromArrayInput);
  return {};
}

Result<std::pair<SMatrix, FromArrayResidual>> from_array(Matrix response, Channels channels) {
  // m is taken from channels[0]; the loop below still requires every channel, channels[0]
  // included, to be v x m.
  const Eigen::Index v = response.rows(), m = channels[0].cols();
  bool ok = v >= 1 && m >= 1 && shaped(response, v, v);
  for (const Matrix& c : channels) ok = ok && shaped(c, v, m);
  if (!ok) return Error::invalid_input(kFromArrayInput);
  std::array<Matrix, 2> p{product_views(view(response), view(channels[0])),
                          product_views(view(response), view(channels[1]))};
  SMatrix s;
  // k = 2 i + j selects block (i, j), built from B_i in channels[2 + i] and R A_j in p[j]: k = 1
  // is B_0^T R A_1 and k = 2 is B_1^T R A_0.
  for (int k = 0; k < 4; ++k) s[k] = product_views(view(channels[2 + k / 2]).transposed(), view(p[k % 2]));
  // The identity goes only on the diagonal blocks, which are m x m.
  for (Eigen::Index d = 0; d < m; ++d) {
    s[0](d, d) += 1.0;
    s[3](d, d) += 1.0;
  }
  // A failure of dimension on the assembled blocks is reported as a non-finite matrix.
  if (!dimension(s)) return Error::non_finite("non-finite array scattering matrix");
  return std::pair{std::move(s), FromArrayResidual{std::move(response), std::move(channels), std::move(p)}};
}

Result<SMatrix> FromArrayResidual::pushforward(const Matrix& dresponse, const Channels& dchannels) const {
  const Eigen::Index v = response.rows(), m = channels[0].cols();
  bool ok = shaped(dresponse, v, v);
  for (const Matrix& c : dchannels) ok = ok && shaped(c, v, m);
  if (!ok) return Error::invalid_input("invalid array scattering tangent");
  std::array<Matrix, 2> dp;
  for (int j = 0; j < 2; ++j) {
    // Product rule for P_j = R A_j: dP_j = dR A_j + R dA_j.
    dp[j] = product_views(view(dresponse), view(channels[j]));
    dp[j] += product_views(view(response), view(dchannels[j]));
  }
  SMatrix ds;
  for (int k = 0; k < 4; ++k) {
    const int i = k / 2, j = k % 2;
    // dS(i, j) = dB_i^T P_j + B_i^T dP_j, using the stored products instead of recomputing R A_j;
    // the identity term has no tangent.
    ds[k] = product_views(view(dchannels[2 + i]).transposed(), view(products[j]));
    ds[k] += product_views(view(channels[2 + i]).transposed(), view(dp[j]));
  }
  return ds;
}

Result<std::pair<Matrix, Channels>> FromArrayResidual::pullback(const SMatrix& g) const {
  QX_TRY_ASSIGN(const std::uint64_t order, dimension(g));
  const Eigen::Index v = response.rows(), m = channels[0].cols();
  // The cotangent's order must equal m, the order of the blocks of S.
  if (order != static_cast<std::uint64_t>(m)) return Error::invalid_input("invalid array scattering cotangent shape");
  Matrix rbar = Matrix::Zero(v, v);
  Channels cbar;
  for (int j = 0; j < 2; ++j) {
    // pbar collects the cotangent of P_j from blocks g(0, j) and g(1, j), since both B_0 and B_1
    // multiply P_j.
    Matrix pbar = product_views(view(channels[2]), view(g[j]), Form::LeftConjugated);
    pbar += product_views(view(channels[3]), view(g[2 + j]), Form::LeftConjugated);
    // From P_j = R A_j, R receives pbar times A_j^T and A_j receives R^T times pbar, each with the
    // conjugation its Form selects.
    rbar += product_views(view(pbar), view(channels[j]).transposed(), Form::RightConjugated);
    cbar[j] = product_views(view(response).transposed(), view(pbar), Form::LeftConjugated);
    // cbar[2 + j] is the cotangent of B_j, which appears in blocks g(j, 0) and g(j, 1) at indices
    // 2 j and 2 j + 1, paired with P_0 and P_1.
    cbar[2 + j] = product_views(view(products[0]), view(g[2 * j]).transposed(), Form::LeftConjugated);
    cbar[2 + j] += product_views(view(products[1]), view(g[2 * j + 1]).transposed(), Form::LeftConjugated);
  }
  return std::pair{std::move(rbar), std::move(cbar)};
}

// v | m | R (v x v) | A_0, A_1, B_0, B_1, R A_0, R A_1 (v x m each)
Result<std::uint64_t> FromArrayResidual::state_size(std::uint64_t multipoles, std::uint64_t modes) {
  // Zero dimensions are rejected, matching from_array's requirement that v and m be at least 1.
  if (multipoles == 0 || modes == 0) return invalid();
  std::uint64_t vv = 0, vm = 0;
  if (__builtin_mul_overflow(multipoles, multipoles, &vv) || __builtin_mul_overflow(multipoles, modes, &vm)) {
    return invalid();
  }
  // 16 header bytes hold v and m, each entry of R takes 16 bytes, and each v x m position takes 96
  // = 6 x 16 bytes across the four channels and two products. For v = 2 and m = 3 that gives 16 +
  // 64 + 576 = 656.
  return quorix_core::saved::StateSize{}.add(16).add(vv, 16).add(vm, 96).total();
}

Result<quorix_core::saved::Bytes> FromArrayResidual::save_state() const {
  // The dimensions are read from channels[0], which from_array has already checked against the
  // response.
  const auto v = static_cast<std::uint64_t>(channels[0].rows()), m = static_cast<std::uint64_t>(channels[0].cols());
  return quorix_core::saved::save_exact(state_size(v, m), [&](quorix_core::saved::Writer& w) {
    w.usize(v);
    w.usize(m);
    w.matrix(response);
    for (const Matrix& c : channels) w.matrix(c);
    for (const Matrix& p : products) w.matrix(p);
  });
}

Result<FromArrayResidual> FromArrayResidual::from_state(quorix_core::saved::ByteView bytes) {
  // Both dimensions must be present before state_size can be computed.
  if (bytes.size() < 16) return invalid();
  quorix_core::saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t v, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t m, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(v, m));
  // Checking the exact length first means a truncated or padded state fails before any matrix is
  // allocated, and every later read_matrix finds its bytes.
  if (size != bytes.size()) return invalid();
  FromArrayResidual res;
  QX_TRY_ASSIGN(res.response, quorix_core::saved::read_matrix(in, v, v));
  for (Matrix& c : res.channels) {
    QX_TRY_ASSIGN(c, quorix_core::saved::read_matrix(in, v, m));
  }
  for (Matrix& p : res.products) {
    QX_TRY_ASSIGN(p, quorix_core::saved::read_matrix(in, v, m));
  }
  QX_TRY(std::move(in).finish());
  return res;
}

}  // namespace quorix_core::smatrix::array
