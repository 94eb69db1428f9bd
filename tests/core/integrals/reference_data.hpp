// Reading the reference tables of the integrals tests and summarising
// relative errors.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorix_test {

// Rows of whitespace-separated numbers; lines starting with '#' are comments.
// `folder` is the test folder that holds the table.
inline std::vector<std::vector<double>> read_table(const std::string& name, const std::string& folder = "integrals") {
  std::vector<std::vector<double>> rows;
  std::ifstream in(std::string(QUORIX_TEST_SOURCE_DIR) + "/" + folder + "/" + name);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<double> row;
    std::string f;
    while (fields >> f) row.push_back(std::strtod(f.c_str(), nullptr));
    rows.push_back(std::move(row));
  }
  return rows;
}

// |computed - reference| / |reference|, infinite when the computed value is
// not finite.
inline double relative_error(std::complex<double> computed, std::complex<double> reference) {
  if (!std::isfinite(computed.real()) || !std::isfinite(computed.imag())) return INFINITY;
  return std::abs(computed - reference) / std::abs(reference);
}

// Maximum and 99th percentile of a set of relative errors.
struct ErrorStats {
  std::vector<double> errors;
  void add(double e) { errors.push_back(e); }
  std::size_t count() const { return errors.size(); }
  double max() const { return errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end()); }
  double percentile(double p) const {
    if (errors.empty()) return 0.0;
    std::vector<double> e = errors;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(e.size() - 1));
    std::nth_element(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(k), e.end());
    return e[k];
  }
  void print(const char* label) const {
    std::printf("  %-46s %7zu points  max %9.2e  p99 %9.2e  median %9.2e\n", label, count(), max(), percentile(0.99),
                percentile(0.5));
  }
};

}  // namespace quorix_test
