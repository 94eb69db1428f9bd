// The complex Bessel library: messages, rejected arguments, identities over
// the whole plane, reflections, signed zeros, overflow and reentrancy.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bessel/cbessel.hpp"

namespace {

using cbessel::complex;
using cbessel::Kind;
using cbessel::Status;

constexpr double pi = 3.141592653589793238462643383279502884;

std::vector<complex> seq(Kind kind, double nu, complex z, std::size_t n) {
  std::vector<complex> out(n);
  const Status st = cbessel::sequence(kind, nu, z, n, out.data());
  EXPECT_EQ(st, Status::ok) << "kind " << int(kind) << " nu " << nu << " z " << z;
  return out;
}

complex one(Kind kind, double nu, complex z) { return seq(kind, nu, z, 1)[0]; }

// Arguments over the whole plane: every quadrant, both sides of the negative
// real axis, the imaginary axis, small, switching and large moduli.
std::vector<complex> plane() {
  std::vector<complex> zs;
  for (double r : {1e-6, 0.3, 1.99, 2.01, 7.5, 24.9, 25.1, 60.0, 180.0, 700.0}) {
    for (double t : {0.0, 0.1, 0.25, 0.5, 0.7, 0.95, 1.0, -0.2, -0.5, -0.9, -0.999999})
      zs.emplace_back(r * std::cos(pi * t), r * std::sin(pi * t));
    zs.emplace_back(-r, -0.0);
  }
  return zs;
}

TEST(CBessel, MessagesAreFixed) {
  EXPECT_STREQ(cbessel::message(Status::invalid_input), "invalid input: check z and nu constraints");
  EXPECT_STREQ(cbessel::message(Status::overflow),
               "overflow: result magnitude exceeds representable range");
  EXPECT_STREQ(cbessel::message(Status::precision_loss),
               "total precision loss: no significant digits remain");
  EXPECT_STREQ(cbessel::message(Status::no_convergence),
               "convergence failure: algorithm did not meet termination criteria");
}

TEST(CBessel, RejectedArguments) {
  const double inf = INFINITY, nan = NAN;
  complex v;
  EXPECT_EQ(cbessel::besselj(nan, {1.0, 0.0}, v), Status::invalid_input);
  EXPECT_EQ(cbessel::besselj(1.0, {inf, 0.0}, v), Status::invalid_input);
  EXPECT_EQ(cbessel::bessely(1.0, {0.0, nan}, v), Status::invalid_input);
  EXPECT_EQ(cbessel::hankel(1, inf, {1.0, 0.0}, v), Status::invalid_input);
  EXPECT_EQ(cbessel::besselj(-1.0, {1.0, 0.0}, v), Status::invalid_input);
  EXPECT_EQ(cbessel::bessely(-0.5, {1.0, 0.0}, v), Status::invalid_input);
  EXPECT_EQ(cbessel::hankel(3, 0.0, {1.0, 0.0}, v), Status::invalid_input);
  EXPECT_EQ(cbessel::sequence(Kind::J, 0.0, {1.0, 0.0}, 0, &v), Status::invalid_input);
  // Y and H at z = 0 (either sign of zero); J of negative non-integer order there.
  EXPECT_EQ(cbessel::bessely(0.0, {0.0, 0.0}, v), Status::invalid_input);
  EXPECT_EQ(cbessel::hankel(1, 2.5, {-0.0, -0.0}, v), Status::invalid_input);
  EXPECT_EQ(cbessel::hankel(2, -1.0, {0.0, 0.0}, v), Status::invalid_input);
  std::vector<complex> out(3);
  EXPECT_EQ(cbessel::sequence(Kind::J, -1.5, {0.0, 0.0}, 3, out.data()), Status::invalid_input);
  // Beyond the range where digits remain.
  EXPECT_EQ(cbessel::besselj(0.0, {0x1p53, 0.0}, v), Status::precision_loss);
  EXPECT_EQ(cbessel::besselj(2e5, {1.5e5, 1.0}, v), Status::precision_loss);
  // Orders beyond the recurrences' range, decided by the bound on |J|.
  ASSERT_EQ(cbessel::besselj(1e6, {3.0, 2.0}, v), Status::ok);
  EXPECT_EQ(v, complex(0.0));
  EXPECT_EQ(cbessel::bessely(1e6, {3.0, 2.0}, v), Status::overflow);
  EXPECT_EQ(cbessel::hankel(2, -1e6, {3.0, 2.0}, v), Status::overflow);
  std::vector<complex> run(2);
  ASSERT_EQ(cbessel::sequence(Kind::J, -2e5, {1.0, 0.0}, 2, run.data()), Status::ok);
  EXPECT_EQ(run[0], complex(0.0));
  EXPECT_EQ(cbessel::sequence(Kind::J, -2e5 - 0.3, {1.0, 0.0}, 2, run.data()), Status::overflow);
  ASSERT_EQ(cbessel::sequence(Kind::Y, -2e5 - 0.5, {1.0, 0.0}, 1, run.data()), Status::ok);
  EXPECT_EQ(run[0], complex(0.0));
}

TEST(CBessel, ValuesAtZero) {
  complex v;
  ASSERT_EQ(cbessel::besselj(0.0, {0.0, -0.0}, v), Status::ok);
  EXPECT_EQ(v, complex(1.0));
  ASSERT_EQ(cbessel::besselj(2.5, {0.0, 0.0}, v), Status::ok);
  EXPECT_EQ(v, complex(0.0));
  const auto run = seq(Kind::J, -2.0, {0.0, 0.0}, 4);
  EXPECT_EQ(run, (std::vector<complex>{0.0, 0.0, 1.0, 0.0}));
}

// Cross-product Wronskians J_{nu+1} Y_nu - J_nu Y_{nu+1} = 2/(pi z) and
// H1_{nu+1} H2_nu - H1_nu H2_{nu+1} = -4i/(pi z) (10.5.4-10.5.5), through
// sequences of J, Y, H1, H2, measured against the size of the products.
TEST(CBessel, WronskiansOverThePlane) {
  for (const complex z : plane()) {
    if (std::abs(z.imag()) > 300.0) continue;  // the products would overflow
    for (double nu : {0.0, 0.5, 0.3, 0.8, 3.0, 10.5, 47.2, -0.3, -2.0, -6.5}) {
      std::vector<complex> j(2), y(2), h1(2), h2(2);
      // Skip orders whose second-kind values overflow at this z.
      if (cbessel::sequence(Kind::Y, nu, z, 2, y.data()) != Status::ok) continue;
      ASSERT_EQ(cbessel::sequence(Kind::J, nu, z, 2, j.data()), Status::ok) << nu << " " << z;
      if (cbessel::sequence(Kind::H1, nu, z, 2, h1.data()) != Status::ok) continue;
      if (cbessel::sequence(Kind::H2, nu, z, 2, h2.data()) != Status::ok) continue;
      const complex wjy = j[1] * y[0] - j[0] * y[1];
      const double sjy = std::abs(j[1] * y[0]) + std::abs(j[0] * y[1]);
      EXPECT_LT(std::abs(wjy - 2.0 / (pi * z)), 4e-14 * sjy) << "nu " << nu << " z " << z;
      const complex wh = h1[1] * h2[0] - h1[0] * h2[1];
      const double sh = std::abs(h1[1] * h2[0]) + std::abs(h1[0] * h2[1]);
      EXPECT_LT(std::abs(wh + complex(0.0, 4.0) / (pi * z)), 4e-14 * sh) << "nu " << nu << " z " << z;
      // H1 + H2 = 2J and H1 - H2 = 2iY (10.4.4) hold to rounding.
      const double scale = std::max(std::abs(j[0]), std::abs(y[0]));
      EXPECT_LT(std::abs(h1[0] + h2[0] - 2.0 * j[0]), 4e-14 * (scale + std::abs(h1[0])))
          << "nu " << nu << " z " << z;
    }
  }
}

// Three-term recurrence C_{nu-1} + C_{nu+1} = (2 nu / z) C_nu (10.6.1) between
// single calls, which take different methods (series, Hankel's expansion,
// Miller's algorithm with either normalisation) at neighbouring orders.
TEST(CBessel, RecurrenceBetweenSingleCalls) {
  for (const complex z : plane()) {
    if (std::abs(z.imag()) > 300.0) continue;
    for (Kind kind : {Kind::J, Kind::Y, Kind::H1, Kind::H2}) {
      for (double nu : {1.0, 1.5, 2.3, 6.0, 24.5, 63.0, 150.7}) {
        complex lo, mid, hi;
        if (cbessel::sequence(kind, nu - 1.0, z, 1, &lo) != Status::ok) continue;
        if (cbessel::sequence(kind, nu, z, 1, &mid) != Status::ok) continue;
        if (cbessel::sequence(kind, nu + 1.0, z, 1, &hi) != Status::ok) continue;
        const complex t = (2.0 * nu / z) * mid;
        const double scale = std::abs(lo) + std::abs(hi) + std::abs(t);
        EXPECT_LE(std::abs(lo + hi - t), 1e-13 * scale)
            << "kind " << int(kind) << " nu " << nu << " z " << z;
      }
    }
  }
}

// Half-integer orders in closed form (10.16.1):
// J_{1/2} = (2/(pi z))^{1/2} sin z, Y_{1/2} = -(2/(pi z))^{1/2} cos z.
TEST(CBessel, HalfIntegerClosedForms) {
  for (const complex z : plane()) {
    if (std::abs(z.imag()) > 300.0) continue;
    const complex zu = z.imag() == 0.0 ? complex(z.real(), 0.0) : z;
    const complex pre = std::sqrt(2.0 / pi) / std::sqrt(zu);
    const complex j = pre * std::sin(zu), y = -pre * std::cos(zu);
    const double scale = std::max(std::abs(j), std::abs(y));
    EXPECT_LT(std::abs(one(Kind::J, 0.5, z) - j), 1e-14 * scale) << z;
    EXPECT_LT(std::abs(one(Kind::Y, 0.5, z) - y), 1e-14 * scale) << z;
  }
}

TEST(CBessel, NegativeOrdersByExactReflection) {
  const complex z(3.7, 0.4);
  // Integer orders: C_{-n} = (-1)^n C_n.
  for (Kind kind : {Kind::J, Kind::Y, Kind::H1, Kind::H2}) {
    const auto neg = seq(kind, -5.0, z, 11);  // orders -5 .. 5
    for (int k = 0; k < 5; ++k) {
      const double sign = (k % 2 == 0) ? -1.0 : 1.0;  // order -(5 - k)
      EXPECT_LT(std::abs(neg[k] - sign * neg[10 - k]), 1e-14 * std::abs(neg[10 - k]));
    }
  }
  // Half-integer: J_{-1/2} = -Y_{1/2} sin(pi/2) exactly from one term, and
  // H1_{-nu} = e^{i nu pi} H1_nu (10.4.6).
  EXPECT_EQ(one(Kind::J, -0.5, z), -one(Kind::Y, 0.5, z));
  for (double nu : {0.3, 2.75, 17.2}) {
    const complex e = std::polar(1.0, pi * nu);
    EXPECT_LT(std::abs(one(Kind::H1, -nu, z) - e * one(Kind::H1, nu, z)),
              1e-14 * std::abs(one(Kind::H1, nu, z)));
    EXPECT_LT(std::abs(one(Kind::H2, -nu, z) - std::conj(e) * one(Kind::H2, nu, z)),
              1e-14 * std::abs(one(Kind::H2, nu, z)));
  }
}

// A run crossing zero returns the same values as single calls of each order.
TEST(CBessel, SequencesMatchSingleCalls) {
  for (const complex z : {complex(0.7, 0.2), complex(-9.0, 3.0), complex(40.0, -1.0),
                          complex(150.0, 0.0), complex(-3.0, -0.0), complex(0.0, 12.0)}) {
    for (Kind kind : {Kind::J, Kind::Y, Kind::H1, Kind::H2}) {
      for (double nu : {-3.3, -2.0, 0.0, 0.5, 4.25}) {
        std::vector<complex> run(30);
        if (cbessel::sequence(kind, nu, z, run.size(), run.data()) != Status::ok) continue;
        for (std::size_t k = 0; k < run.size(); ++k) {
          const complex single = one(kind, nu + double(k), z);
          // max(|J|, |Y|) up to a factor 2, from orders >= 0.
          const double a = std::fabs(nu + double(k));
          const double scale =
              std::max(std::abs(one(Kind::J, a, z)), std::abs(one(Kind::H1, a, z)));
          EXPECT_LT(std::abs(run[k] - single), 2e-14 * scale)
              << "kind " << int(kind) << " nu " << nu << " k " << k << " z " << z;
        }
      }
    }
  }
}

// Single J, H1, H2 of integer order take direct paths for 2 < |z| < 64 (J up
// to |z| = 4096); their values and statuses are those of the general run (a
// sequence of one), bit for bit, in every quadrant and on the axes.
TEST(CBessel, SingleIntegerOrdersAreTheRunsValues) {
  for (double r : {2.0001, 3.7, 11.0, 24.99, 25.0, 40.0, 63.9, 64.0, 300.0, 4000.0}) {
    for (double t : {0.0, 0.02, 0.3, 0.5, 0.8, 0.999, 1.0}) {
      for (double sy : {1.0, -1.0}) {
        const complex z(r * std::cos(pi * t), sy * r * std::sin(pi * t));
        for (int n = 0; n <= 100; n += (n < 12 ? 1 : 11)) {
          for (Kind kind : {Kind::J, Kind::H1, Kind::H2}) {
            complex single(7.0), run(7.0);
            const Status a = kind == Kind::J ? cbessel::besselj(n, z, single)
                                             : cbessel::hankel(kind == Kind::H1 ? 1 : 2, n, z, single);
            const Status b = cbessel::sequence(kind, n, z, 1, &run);
            ASSERT_EQ(a, b) << "kind " << int(kind) << " n " << n << " z " << z;
            EXPECT_EQ(std::memcmp(&single, &run, sizeof single), 0)
                << "kind " << int(kind) << " n " << n << " z " << z << ": " << single << " " << run;
          }
        }
      }
    }
  }
}

// Two elements side by side (J's Miller runs, H1's forward runs) give each
// element's value alone bit for bit: moduli with runs of different lengths,
// orders 0-30, every quadrant and the axes. An H1 pair is declined (false)
// where one element alone leaves the direct path; a J pair then takes the two
// one after the other, and is declined only for a failure or a non-integer
// order.
TEST(CBessel, PairsAreTheSingleValues) {
  std::vector<complex> zs;
  for (double r : {1.5, 2.0001, 2.6, 5.3, 9.0, 14.2, 19.7, 24.99, 30.0, 47.0, 63.9}) {
    for (double t : {0.0, 0.13, 0.5, 0.71, 1.0, -0.3, -0.5, -0.88})
      zs.emplace_back(r * std::cos(pi * t), r * std::sin(pi * t));
    zs.emplace_back(-r, -0.0);
  }
  int paired_j = 0, paired_h = 0;
  for (std::size_t a = 0; a < zs.size(); a += 3) {
    for (std::size_t b = 0; b < zs.size(); b += 2) {
      for (int na = 0; na <= 30; na += 6) {
        for (int nb : {0, 1, 7, 30}) {
          const double nu[2] = {double(na), double(nb)};
          const complex z[2] = {zs[a], zs[b]};
          complex one_j[2], one_h[2], pj[2], ph[2];
          Status st[2], sh[2];
          for (int i = 0; i < 2; ++i) {
            st[i] = cbessel::besselj(nu[i], z[i], one_j[i]);
            sh[i] = cbessel::hankel(1, nu[i], z[i], one_h[i]);
          }
          if (cbessel::besselj_pair(nu, z, pj)) {
            ++paired_j;
            for (int i = 0; i < 2; ++i) {
              ASSERT_EQ(st[i], Status::ok) << nu[i] << " " << z[i];
              EXPECT_EQ(std::memcmp(&pj[i], &one_j[i], sizeof(complex)), 0)
                  << "J n " << nu[i] << " z " << z[i] << " beside " << z[1 - i] << ": " << pj[i] << " " << one_j[i];
            }
          }
          if (cbessel::hankel1_pair(nu, z, ph)) {
            ++paired_h;
            for (int i = 0; i < 2; ++i) {
              ASSERT_EQ(sh[i], Status::ok) << nu[i] << " " << z[i];
              EXPECT_EQ(std::memcmp(&ph[i], &one_h[i], sizeof(complex)), 0)
                  << "H1 n " << nu[i] << " z " << z[i] << " beside " << z[1 - i];
            }
          }
        }
      }
    }
  }
  // Most pairs take the side-by-side path (the grid is mostly inside it).
  EXPECT_GT(paired_j, 1500);
  EXPECT_GT(paired_h, 500);
  // Beside an element outside the Miller run (|z| <= 2, the power series
  // |z|^2/4 <= n + 1, J forward below nu_f, |z| >= 64) the J pair gives both
  // values alone; it is declined for a non-integer order and for a failure
  // (J_0(800i) overflows).
  complex out[2];
  const complex inside(5.0, 1.0);
  for (auto [nu, z] : {std::pair{3.0, complex(1.5, 0.2)}, std::pair{30.0, complex(9.0, 1.0)},
                       std::pair{3.0, complex(30.0, 1.0)}, std::pair{1.0, complex(12.0, 0.5)},
                       std::pair{40.0, complex(70.0, 1.0)}, std::pair{2.5, inside},
                       std::pair{0.0, complex(0.0, 800.0)}}) {
    const double orders[2] = {nu, 2.0}, swapped[2] = {2.0, nu};
    const complex args[2] = {z, inside}, swapped_args[2] = {inside, z};
    complex alone, other;
    const bool ok = nu == std::trunc(nu) && cbessel::besselj(nu, z, alone) == Status::ok;
    ASSERT_EQ(cbessel::besselj(2.0, inside, other), Status::ok);
    EXPECT_EQ(cbessel::besselj_pair(orders, args, out), ok) << nu << " " << z;
    if (ok) {
      EXPECT_TRUE(std::memcmp(&out[0], &alone, sizeof alone) == 0 && std::memcmp(&out[1], &other, sizeof other) == 0);
    }
    EXPECT_EQ(cbessel::besselj_pair(swapped, swapped_args, out), ok) << nu << " " << z;
    if (ok) {
      EXPECT_TRUE(std::memcmp(&out[1], &alone, sizeof alone) == 0 && std::memcmp(&out[0], &other, sizeof other) == 0);
    }
  }
}

// On the negative real axis an imaginary part of -0 gives the value from
// above: C(-x +- 0i) = value of the analytic continuation (10.11.1, 10.11.5).
TEST(CBessel, NegativeRealAxisTakesTheValueFromAbove) {
  for (double x : {0.5, 3.0, 40.0}) {
    for (double nu : {0.0, 0.3, 1.5, 7.0}) {
      const complex e = std::polar(1.0, pi * nu);
      for (double zero : {0.0, -0.0}) {
        const complex z(-x, zero);
        for (Kind kind : {Kind::J, Kind::Y, Kind::H1, Kind::H2})
          EXPECT_EQ(one(kind, nu, z), one(kind, nu, complex(-x, 0.0)));
        const complex jx = one(Kind::J, nu, x), hx = one(Kind::H1, nu, x);
        EXPECT_LT(std::abs(one(Kind::J, nu, z) - e * jx), 1e-15 * std::abs(hx));
        EXPECT_LT(std::abs(one(Kind::H1, nu, z) + std::conj(e) * std::conj(hx)),
                  1e-15 * std::abs(hx));
      }
    }
  }
}

// Values against mpmath (40 digits) at points where other libraries failed:
// premature overflow and a lost real part at tiny |z|, and the largest
// representable Y_n at x = 1e-3.
TEST(CBessel, HardPointsAgainstReferences) {
  struct Case {
    Kind kind;
    double nu;
    complex z, expected;
  };
  const Case cases[] = {
      {Kind::H1, 1.0, {2e-32, 0.0}, {1e-32, -3.1830988618379065e+31}},
      {Kind::H1, 10.0, {1e-30, 0.0}, {0.0, -1.1828049049433484e+308}},
      {Kind::H1, 0.3, {-5.0, 0.0}, {0.015049409319569658, -0.35596692192418388}},
      {Kind::H1, 7.0, {std::sqrt(224.0), 0.0}, {0.028099885144514171, -0.21733228481429355}},
      {Kind::J, 100.5, {3350.507, 0.0}, {0.00089574072209304134, 0.0}},
      {Kind::J, 2.3, {-50.0, -50.0}, {-2.3673354437123375e+20, -3.8565995823587205e+19}},
      {Kind::Y, 0.75, {90.0, -3.0}, {0.076266526502872354, -0.83883562612397888}},
      {Kind::Y, 65.0, {1e-3, 0.0}, {-1.4901e+303, 0.0}},
  };
  for (const Case& c : cases) {
    const complex v = one(c.kind, c.nu, c.z);
    const double tol = c.nu == 65.0 ? 1e-4 : 2e-14;
    EXPECT_LT(std::abs(v - c.expected), tol * std::abs(c.expected)) << c.nu << " " << c.z;
  }
}

TEST(CBessel, OverflowIsAnErrorNotAnInfinity) {
  complex v;
  EXPECT_EQ(cbessel::bessely(66.0, {1e-3, 0.0}, v), Status::overflow);
  EXPECT_EQ(cbessel::hankel(1, 300.0, {1.0, 0.5}, v), Status::overflow);
  EXPECT_EQ(cbessel::besselj(0.0, {0.0, 800.0}, v), Status::overflow);
  // A sequence fails as a whole when one member overflows.
  std::vector<complex> out(100);
  EXPECT_EQ(cbessel::sequence(Kind::Y, 0.0, {1e-3, 0.0}, 100, out.data()), Status::overflow);
  // Values below the double range are zero, not errors.
  ASSERT_EQ(cbessel::hankel(1, 0.0, {0.0, 800.0}, v), Status::ok);
  EXPECT_EQ(v, complex(0.0));
  ASSERT_EQ(cbessel::besselj(200.0, {1e-3, 0.0}, v), Status::ok);
  EXPECT_EQ(v, complex(0.0));
}

// Subnormal and huge moduli: representable values come back (2/z itself
// overflows at 1e-310), the rest is zero or the overflow code.
TEST(CBessel, ExtremeModuli) {
  complex v;
  ASSERT_EQ(cbessel::bessely(0.0, {1e-310, 0.0}, v), Status::ok);
  EXPECT_NEAR(v.real(), -454.493875600354, 1e-12);  // mpmath
  ASSERT_EQ(cbessel::bessely(0.9, {0.0, 1e-310}, v), Status::ok);
  EXPECT_TRUE(std::isfinite(v.real()) && std::abs(v) > 1e270);
  EXPECT_EQ(cbessel::bessely(1.0, {1e-310, 0.0}, v), Status::overflow);
  ASSERT_EQ(cbessel::besselj(1.0, {5e-324, 0.0}, v), Status::ok);
  EXPECT_LT(std::abs(v), 1e-320);
  ASSERT_EQ(cbessel::hankel(1, 0.3, {-1e-310, -0.0}, v), Status::ok);
  EXPECT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
  // |z| = 1e15 off the axis: J overflows, H1 underflows to zero.
  EXPECT_EQ(cbessel::besselj(0.3, {0.0, 1e15}, v), Status::overflow);
  ASSERT_EQ(cbessel::hankel(1, 0.3, {0.0, 1e15}, v), Status::ok);
  EXPECT_EQ(v, complex(0.0));
}

TEST(CBessel, ConcurrentCallsAgreeWithSerialOnes) {
  const auto zs = plane();
  auto sweep = [&](std::vector<complex>& out) {
    out.clear();
    for (const complex z : zs)
      for (Kind kind : {Kind::J, Kind::H1}) {
        std::vector<complex> run(40);
        if (cbessel::sequence(kind, -0.7, z, run.size(), run.data()) == Status::ok)
          out.insert(out.end(), run.begin(), run.end());
      }
  };
  std::vector<complex> serial;
  sweep(serial);
  std::vector<std::vector<complex>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back(sweep, std::ref(r));
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, serial);
}

}  // namespace
