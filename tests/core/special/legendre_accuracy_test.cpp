// Accuracy of the Legendre, Ferrers and angular functions against mpmath
// (legendre_reference.txt, written by legendre_reference.py). Prints the
// table of relative errors per group and holds each group to its bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/special/legendre/legendre.hpp"
#include "test_support.hpp"

namespace ql = quorix_core::special::legendre;
using ql::cplx;

namespace {

struct Reference {
  std::string group;
  int function;
  double degree, order;
  cplx x, value, derivative;
};

std::vector<Reference> load() {
  const auto path = std::filesystem::path(QUORIX_TEST_SOURCE_DIR) / "special" / "legendre_reference.txt";
  std::ifstream in(path);
  std::vector<Reference> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Reference r;
    double xr, xi, vr, vi, dr, di;
    s >> r.group >> r.function >> r.degree >> r.order >> xr >> xi >> vr >> vi >> dr >> di;
    r.x = {xr, xi};
    r.value = {vr, vi};
    r.derivative = {dr, di};
    out.push_back(r);
  }
  return out;
}

// |got - want| / |want|; a failed evaluation counts as infinitely wrong.
double relative_error(const quorix_core::Result<cplx>& got, cplx want) {
  if (!got) return INFINITY;
  return std::abs(*got - want) / std::abs(want);
}

struct Stats {
  std::vector<double> errors;
  double worst_bar_ratio = 0;  // error / bar, at most 1 when the group passes
  std::string worst;
};

void add(Stats& s, double error, double bar, const Reference& r) {
  s.errors.push_back(error);
  if (!(error / bar <= s.worst_bar_ratio)) {
    s.worst_bar_ratio = error / bar;
    std::ostringstream o;
    o.precision(17);
    o << "f=" << r.function << " v=" << r.degree << " m=" << r.order << " x=" << r.x << " err=" << error;
    s.worst = o.str();
  }
}

// Away from x = -1 the non-integer degrees meet 1e-12; towards it the bar
// grows with the logarithm of the distance, as the function itself does.
double ferrers_bar(const Reference& r) {
  const double x = r.x.real();
  return 1e-12 * std::fmax(1.0, std::fabs(std::log(1.0 + x)));
}

// Relative condition number |x f'(x) / f(x)| of an integer-degree value, from
// the derivative on jets (used only to classify the point); infinite where
// the derivative is undefined.
double condition(const Reference& r) {
  const auto d = ql::detail::angular_derivative(static_cast<ql::AngularFunction>(r.function), r.degree, r.order, r.x);
  if (!d) return INFINITY;
  return std::abs(r.x) * std::abs(*d) / std::abs(r.value);
}

}  // namespace

// Integer degrees: the bar 1e-13 holds where the value is well conditioned,
// |x f'/f| <= 100 (away from zeros of f and from the cancellation in 1 - x^2
// near |x| = 1); every point meets 1e-13 in the relative error divided by
// 1 + |x f'/f|, the error that the rounding of x alone would cause.
TEST(LegendreAccuracy, AgainstMpmath) {
  const auto cases = load();
  ASSERT_GT(cases.size(), 1000u) << "reference data missing";
  std::map<std::string, Stats> table;
  for (const auto& r : cases) {
    const auto f = static_cast<ql::AngularFunction>(r.function);
    const auto got = ql::angular_value(f, r.degree, r.order, r.x);
    const double e = relative_error(got, r.value);
    const bool integer = std::trunc(r.degree) == r.degree;
    if (integer) {
      const double kappa = condition(r);
      if (kappa <= 100) add(table[r.group], e, 1e-13, r);
      add(table[r.group + " all, /(1+k)"], std::isinf(kappa) ? e : e / (1 + kappa), 1e-13, r);
    } else {
      add(table[r.group], e, ferrers_bar(r), r);
      const auto d = ql::detail::angular_derivative(f, r.degree, r.order, r.x);
      add(table[r.group + " dP/dx"], relative_error(d, r.derivative), 10 * ferrers_bar(r), r);
    }
  }
  std::printf("%-26s %7s %12s %12s %12s\n", "group (relative error)", "cases", "max", "p99", "median");
  for (auto& [group, s] : table) {
    auto e = s.errors;
    std::sort(e.begin(), e.end());
    const auto at = [&](double q) { return e[std::min(e.size() - 1, static_cast<std::size_t>(q * e.size()))]; };
    std::printf("%-26s %7zu %12.3g %12.3g %12.3g   worst: %s\n", group.c_str(), e.size(), e.back(), at(0.99),
                at(0.5), s.worst.c_str());
    EXPECT_LE(s.worst_bar_ratio, 1.0) << group << ": " << s.worst;
  }
}
