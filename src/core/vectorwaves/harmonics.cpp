/*
 * Builds, on the first call, the table of sectoral start values and (A_i, B_i) recurrence
 * coefficients that harmonics() reads, and then returns the same function-local static table on
 * every call.
 */
#include "core/vectorwaves/harmonics.hpp"

namespace quorix_core::vectorwaves::detail {

namespace {

RecurrenceTable build() {
  RecurrenceTable t{};
  double start = kY00;
  for (std::uint32_t M = 0; M <= RecurrenceTable::kMax; ++M) {
    // Sectoral start: Y00 times prod_{i=1..M} -sqrt((2i + 1) / (2i)).
    if (M > 0) start *= -std::sqrt(static_cast<double>(2 * M + 1) / (2.0 * M));
    t.start[M] = start;
    // Row M begins here and holds kMax - M pairs. For example, M = 126 has pairs for i = 127 and
    // 128.
    t.offset[M] = static_cast<std::uint32_t>(t.pairs.size());
    const double m2 = static_cast<double>(M) * M;
    for (std::uint32_t i = M + 1; i <= RecurrenceTable::kMax; ++i) {
      const double di = i, i2 = di * di;
      t.pairs.push_back(std::sqrt((4.0 * i2 - 1.0) / (i2 - m2)));
      t.pairs.push_back(i == M + 1 ? 0.0
                                   : std::sqrt((2.0 * di + 1.0) * ((di - 1.0) * (di - 1.0) - m2) /
                                               ((2.0 * di - 3.0) * (i2 - m2))));
    }
  }
  // The closing offset marks the end of the last row.
  t.offset[RecurrenceTable::kMax + 1] = static_cast<std::uint32_t>(t.pairs.size());
  return t;
}

}  // namespace

const RecurrenceTable& recurrence_table() {
  static const RecurrenceTable table = build();
  return table;
}

}  // namespace quorix_core::vectorwaves::detail
