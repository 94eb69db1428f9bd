// Evaluates the complex Bessel library for the accuracy scripts.
// Input lines:  kind nu re im count     (kind 0 J, 1 Y, 2 H1, 3 H2)
// Output lines: status re_0 im_0 ... re_{count-1} im_{count-1}
// (status -1 on success, else the library's error code and no values).
#include <cstdio>
#include <vector>

#include "platform/bessel/cbessel.hpp"

int main() {
  int kind;
  double nu, re, im;
  long count;
  std::vector<cbessel::complex> out;
  while (std::scanf("%d %lf %lf %lf %ld", &kind, &nu, &re, &im, &count) == 5) {
    out.assign(static_cast<std::size_t>(count), {});
    const auto st = cbessel::sequence(static_cast<cbessel::Kind>(kind), nu, {re, im},
                                      static_cast<std::size_t>(count), out.data());
    std::printf("%d", static_cast<int>(st));
    if (st == cbessel::Status::ok)
      for (const auto& v : out) std::printf(" %.17g %.17g", v.real(), v.imag());
    std::printf("\n");
  }
  return 0;
}
