// Time per value of the complex Bessel library: single orders and whole
// sequences 0..lmax, for integer, half-integer and general orders, at small
// and large |z|. Compare with scripts/bessel/scipy_bench.py (same cases).
#include <chrono>
#include <complex>
#include <cstdio>
#include <vector>

#include "platform/bessel/cbessel.hpp"

namespace {

using cbessel::complex;
using cbessel::Kind;

// 64 arguments around z0 (moduli spread by up to 6%), as an array evaluation would see them.
std::vector<complex> around(complex z0) {
  // Each argument is z0 scaled by 1 + 1e-3 k for k = 0..63, so the argument angle stays fixed and
  // the modulus grows by up to 6.3%; for z0 = 10+2i the last one is 10.63+2.126i.
  std::vector<complex> zs;
  for (int k = 0; k < 64; ++k) zs.push_back(z0 * (1.0 + 1e-3 * k));
  return zs;
}

// Makes whole passes over the 64 arguments until at least 0.2 s of steady-clock time has passed,
// then divides that time by the number of sequence calls, failed calls included. Each call asks
// for count values, so the caller divides by count for a time per value.
double seconds_per_call(const std::vector<complex>& zs, Kind kind, double nu, std::size_t count,
                        double& sink) {
  std::vector<complex> out(count);
  long calls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0.0;
  do {
    for (const complex z : zs) {
      // Adding the last value to sink keeps the call from being dropped by the optimiser; count
      // must be at least 1 for out[count - 1] to exist.
      if (cbessel::sequence(kind, nu, z, count, out.data()) == cbessel::Status::ok)
        sink += out[count - 1].real();
      ++calls;
    }
    // The clock is read only after a full pass, so every timing covers a whole number of passes
    // over the arguments.
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (elapsed < 0.2);
  return elapsed / calls;
}

}  // namespace

int main() {
  const complex args[] = {{0.7, 0.3}, {10.0, 2.0}, {300.0, 5.0}, {1e4, 0.0}};
  // Fractional parts of the orders, matched by position with names: 0 gives integer orders, 0.5
  // half-integer, 0.3 general.
  const double mus[] = {0.0, 0.5, 0.3};
  const char* names[] = {"integer", "half-int", "general"};
  double sink = 0.0;
  std::printf("%-8s %-9s %-16s %-12s %12s\n", "kind", "orders", "z", "call", "ns/value");
  for (Kind kind : {Kind::J, Kind::H1}) {
    for (const complex z0 : args) {
      const auto zs = around(z0);
      for (int m = 0; m < 3; ++m) {
        char zname[32];
        std::snprintf(zname, sizeof zname, "%g%+gi", z0.real(), z0.imag());
        // Single orders at base plus the fractional part, e.g. 2.3 and 50.3 in the general case.
        for (double base : {2.0, 50.0}) {
          const double t = seconds_per_call(zs, kind, base + mus[m], 1, sink);
          char call[32];
          std::snprintf(call, sizeof call, "single %g", base + mus[m]);
          std::printf("%-8s %-9s %-16s %-12s %12.1f\n", kind == Kind::J ? "J" : "H1", names[m],
                      zname, call, 1e9 * t);
        }
        // Sequences start at the fractional part and hold lmax + 1 orders, e.g. 41 values
        // mu..mu+40 for lmax 40; the time is then divided by lmax + 1.
        for (std::size_t lmax : {40u, 260u}) {
          const double t = seconds_per_call(zs, kind, mus[m], lmax + 1, sink);
          char call[32];
          std::snprintf(call, sizeof call, "seq 0..%zu", lmax);
          std::printf("%-8s %-9s %-16s %-12s %12.1f\n", kind == Kind::J ? "J" : "H1", names[m],
                      zname, call, 1e9 * t / double(lmax + 1));
        }
      }
    }
  }
  // Printing sink keeps every call live; it goes to stderr, so stdout holds only the table.
  std::fprintf(stderr, "checksum %g\n", sink);
  return 0;
}
