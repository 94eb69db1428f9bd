// The Ewald engine's pieces that its ufuncs cannot reach: orders of one degree
// sharing a cache, the compensated threshold distance, the split advice, the
// self term's winding, and the refusal of an internal part code.
#include <gtest/gtest.h>

#include <cmath>

#include "core/lattice/ewald.hpp"
#include "core/lattice/reciprocal_summand.hpp"
#include "core/lattice/self_term.hpp"
#include "core/lattice/shells.hpp"
#include "core/special/integrals/gamma.hpp"

namespace {

using namespace quorix_core::lattice;
using quorix_core::Error;
using quorix_core::ErrorTag;
using quorix_core::numerics::jet::Jet;
using cplx = std::complex<double>;

cell::BlochLattice square_lattice(std::uint64_t d) {
  Matrix3 a{};
  a[0] = {1.0, 0.1, 0.0};
  a[1] = {0.35, 0.9, 0.0};
  a[2] = {0.0, 0.0, 1.0};
  if (d == 1) a[0] = {1.1, 0.0, 0.0};
  return *cell::BlochLattice::from_array(a, {0.4, -0.9, 0.0}, d);
}

// Sums of every order of one degree through one cache equal fresh evaluations
// bit for bit, past the reciprocal capacity floor(1024 / (l + 2)) and the
// 1024 real-space entries (a small k and a wide split need many shells).
TEST(LatticeEwald, SharedCacheEqualsFreshEvaluations) {
  for (const auto& [l, k, eta, shift] :
       {std::tuple{2, cplx{2.3, 0.0}, cplx{0.0, 0.0}, Vector3{0.2, 0.3, 0.0}},
        std::tuple{6, cplx{0.7, 0.05}, cplx{0.0, 0.0}, Vector3{0.1, -0.2, 0.0}},
        std::tuple{3, cplx{2.3, 0.0}, cplx{0.5, 0.0}, Vector3{0.2, 0.3, 0.15}}}) {
    const cell::BlochLattice lattice = square_lattice(2);
    ewald::SphericalCache<0> cache;
    for (std::int32_t m = -l; m <= l; ++m) {
      const Mode mode{WaveKind::Spherical, l, m};
      const auto shared = evaluate_shared<0>(mode, lattice, shift, Part::Whole, 0, k, eta, &cache);
      const auto fresh = evaluate_shared<0>(mode, lattice, shift, Part::Whole, 0, k, eta, nullptr);
      ASSERT_TRUE(shared && fresh);
      EXPECT_EQ(shared->value, fresh->value) << l << " " << m;
    }
  }
}

// q.q - k^2 for q = (0.1, 0.2, 0) and k the double nearest sqrt(0.05): the
// exact difference of the doubles, where the plain formula loses every digit.
TEST(LatticeEwald, CompensatedThresholdDistance) {
  const double k = std::sqrt(0.05);
  const cplx d = reciprocal::compensated_threshold_distance({cplx{0.1}, cplx{0.2}, cplx{}}, cplx{k});
  const __float128 a = 0.1, b = 0.2, c = k;
  const double exact = static_cast<double>(a * a + b * b - c * c);
  EXPECT_EQ(d.real(), exact);
  EXPECT_NEAR(exact, 8.14e-18, 0.01e-18);
  EXPECT_EQ(d.imag(), 0.0);
}

TEST(LatticeEwald, LargerSplitAdvice) {
  const auto text = [](Error e) { return e.message(); };
  EXPECT_EQ(text(larger_split(shells::not_converged(), {0.05, 0.0})),
            "Ewald sum did not converge within the shell limit; use a larger split (eta = 0 selects one)");
  EXPECT_EQ(text(larger_split(shells::not_converged(), {1.0, 0.0})), shells::kNotConverged);
  EXPECT_EQ(text(larger_split(Error::not_converged("other"), {0.05, 0.0})), "other");
  EXPECT_EQ(larger_split(Error::invalid_input(shells::kNotConverged), {0.05, 0.0}).tag(), ErrorTag::InvalidInput);
}

// k = 1: eta = 1 and 1 - 0.01i wind 0 times, 1 + 0.01i once backwards, which
// takes the spherical correction to 2 Gamma(-1/2) - Gamma(-1/2, w).
TEST(LatticeEwald, SelfTermSheets) {
  using quorix_core::special::integrals::gamma::upper_gamma;
  const inputs::Vec3<0> origin{};
  const Jet<0> k = Jet<0>::constant({1.0, 0.0});
  const Mode s{WaveKind::Spherical, 0, 0};
  const double four_pi = 12.566370614359172;
  const cplx t1 = ewald::self_term<0>(s, k, {1.0, 0.0}, origin).value;
  EXPECT_LT(std::abs(t1 - upper_gamma(-0.5, {-0.5, -0.0}) / four_pi), 1e-15);
  const cplx eta{1.0, 0.01};
  const cplx w = -1.0 / (2.0 * eta * eta);
  const cplx t2 = ewald::self_term<0>(s, k, eta, origin).value;
  EXPECT_LT(std::abs(t2 - (2.0 * std::tgamma(-0.5) - upper_gamma(-0.5, w)) / four_pi), 1e-14);
  const cplx eta3{1.0, -0.01};
  EXPECT_LT(std::abs(ewald::self_term<0>(s, k, eta3, origin).value -
                     upper_gamma(-0.5, -1.0 / (2.0 * eta3 * eta3)) / four_pi),
            1e-14);
  const cplx c0 = ewald::self_term<0>({WaveKind::Cylindrical, 0, 0}, k, {1.0, 0.0}, origin).value;
  EXPECT_LT(std::abs(c0 - cplx{0.0, 1.0 / M_PI} * upper_gamma(0.0, {-0.5, -0.0})), 1e-15);
  EXPECT_EQ(ewald::self_term<0>({WaveKind::Cylindrical, 3, 0}, k, {1.0, 0.0}, origin).value, cplx{});
  EXPECT_EQ(ewald::self_term<0>({WaveKind::Spherical, 2, 1}, k, {1.0, 0.0}, origin).value, cplx{});
}

TEST(LatticeEwald, EntryChecksInOrder) {
  const cell::BlochLattice l3 = square_lattice(3);
  const auto message = [&](Mode mode, Part part, std::uint64_t shell, cplx k, Vector3 r) {
    auto v = evaluate_shared<0>(mode, l3, r, part, shell, k, {}, nullptr);
    return v ? std::string() : v.error().message();
  };
  EXPECT_EQ(message({WaveKind::Cylindrical, 128, 0}, Part::Whole, 0, {0.0, 0.0}, {}), kInvalidMode);
  EXPECT_EQ(message({WaveKind::Spherical, -1, 0}, Part::Whole, 0, {1.0, 0.0}, {}), kInvalidMode);
  EXPECT_EQ(message({WaveKind::Spherical, 1, 0}, Part::Shell, 2147483648u, {0.0, 0.0}, {}), kShellIndex);
  EXPECT_EQ(message({WaveKind::Spherical, 1, 0}, Part::Shell, 2, {1.0, -0.1}, {0.1, 0.2, 0.3}), "");
  EXPECT_EQ(message({WaveKind::Spherical, 1, 0}, Part::Whole, 0, {-0.0, 0.0}, {}), kNonFiniteRequest);
  EXPECT_THROW((void)evaluate_shared<0>({WaveKind::Spherical, 0, 0}, l3, {}, Part::SplitDerivative, 0, {1.0, 0.0},
                                        {}, nullptr),
               quorix_core::InternalError);
}

}  // namespace
