/*
 * Builds the two coupling series of a mode pair from two Wigner 3j rows, and turns a
 * destination/source pair into translation terms. Coupling computes the order row itself and takes
 * the zero-order row from the caller. terms builds that row, picks A and/or B from parity or
 * helicity, and flattens them with q and complex coefficients.
 */
#include "core/sw/coupling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/special/factorial.hpp"

namespace quorix_core::sw::coupling {
namespace {

std::vector<SeriesTerm> series(int sigma, std::int32_t l1, std::int32_t l2, std::int32_t q,
                               const special::wigner::Wigner3jRow& order_row,
                               const special::wigner::Wigner3jRow& zero_row, double prefactor) {
  std::vector<SeriesTerm> out;
  // Degrees run down in steps of 2 from high to low; e.g. l1 = 2, l2 = 1, q = 1 gives p = 3, 1 for
  // sigma 0 and only p = 2 for sigma 1.
  const std::int32_t high = l1 + l2 - sigma;
  const std::int32_t low = std::max(std::abs(q), std::abs(l1 - l2) + sigma);
  if (low > high) return out;
  out.reserve(static_cast<std::size_t>((high - low) / 2 + 1));
  const std::int32_t sum = l1 * (l1 + 1) + l2 * (l2 + 1);
  for (std::int32_t p = high; p >= low; p -= 2) {
    double f;
    if (sigma == 0) {
      f = static_cast<double>(sum - p * (p + 1));
    } else {
      f = std::sqrt(static_cast<double>(p - l2 + l1) * static_cast<double>(p + l2 - l1) *
                    static_cast<double>(l1 + l2 + 1 - p) * static_cast<double>(l1 + l2 + 1 + p));
    }
    const double ratio = special::factorial_ratio_sqrt(p, q);
    // r equals reduced times the factorial ratio, so r can underflow or overflow while reduced
    // stays moderate.
    const double r = static_cast<double>(2 * p + 1) * ratio * order_row.value(p) * zero_row.value(p - sigma) * f *
                     prefactor;
    const double reduced =
        static_cast<double>(2 * p + 1) * order_row.value(p) * zero_row.value(p - sigma) * f * prefactor;
    // drops exact zeros (and NaN) so that later sums skip them
    if (std::fabs(reduced) > 0.0) {
      // turns = p + l2 - l1 records the shared phase i^turns.
      out.push_back({p, p + l2 - l1, r, reduced});
    }
  }
  return out;
}

}  // namespace

Coupling::Coupling(std::int32_t l1, std::int32_t m1, std::int32_t l2, std::int32_t m2,
                   const special::wigner::Wigner3jRow& zero_row, bool want_a, bool want_b) {
  if (!want_a && !want_b) return;
  const std::int32_t q = m1 - m2;
  const special::wigner::Wigner3jRow order_row(l1, l2, m1, -m2);
  // Gives the sign (-1)^m1; for odd negative m1, m1 % 2 is -1, which still selects -0.5.
  const double s = (m1 % 2 == 0) ? 0.5 : -0.5;
  // The denominator requires l1 and l2 both at least 1.
  const double prefactor =
      s * std::sqrt(static_cast<double>((2 * l1 + 1) * (2 * l2 + 1)) /
                    static_cast<double>(l1 * (l1 + 1) * l2 * (l2 + 1)));
  if (want_a) a = series(0, l1, l2, q, order_row, zero_row, prefactor);
  if (want_b) b = series(1, l1, l2, q, order_row, zero_row, prefactor);
}

std::vector<TranslationTerm> terms(const Mode& destination, const Mode& source, bool helicity) {
  const bool same = destination.pol == source.pol;
  // Different helicities never couple, so no terms.
  if (helicity && !same) return {};
  const auto ls = static_cast<std::int32_t>(source.l);
  const auto ld = static_cast<std::int32_t>(destination.l);
  const special::wigner::Wigner3jRow zero_row(ls, ld, 0, 0);
  // A serves equal parities; B serves different parities, but in the helicity basis equal
  // helicities use both.
  const Coupling c(ls, source.m, ld, destination.m, zero_row, same, helicity ? same : !same);
  const std::int32_t q = source.m - destination.m;
  // g is +1 for source pol 1 and -1 for pol 0, applied only to B terms.
  const double g = helicity ? 2.0 * source.pol - 1.0 : 1.0;
  std::vector<TranslationTerm> out(c.a.size() + c.b.size());
  TranslationTerm* next = out.data();  // filled in place: one allocation, no growth checks
  // A terms come first, then B terms, each in decreasing degree.
  for (const SeriesTerm& t : c.a) *next++ = {t.p, q, t.coefficient(), t.reduced()};
  for (const SeriesTerm& t : c.b) *next++ = {t.p, q, g * t.coefficient(), g * t.reduced()};
  return out;
}

}  // namespace quorix_core::sw::coupling
