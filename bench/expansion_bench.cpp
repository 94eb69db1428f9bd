// Entries per second of spherical and cylindrical expansion matrices between
// many identical particles, at 1 thread and the full budget, against the
// same entries computed one by one through the polar translation kernels
// (a sample of entries, timed serially: a prepared polar translation and its
// value per spherical entry, tl_vcw per cylindrical entry).
//   build/dev/bench/expansion_bench [particles...]   (0: the cylindrical case only)
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/cw/expansion.hpp"
#include "core/cw/polar/kernels.hpp"
#include "core/sw/polar/translation.hpp"
#include "core/sw/expansion/expansion.hpp"
#include "core/threads/threads.hpp"

#include "timing.hpp"

namespace qt = quorix_core::threads;
using cplx = std::complex<double>;
using Position = quorix_core::basis::Position;

// n points in a cube, at least 1.5 apart.
std::vector<Position> scatter(std::size_t n, std::mt19937& rng) {
  // The side is 2 cbrt(n), so the cube has volume 8n (n = 100 gives side about 9.28). Candidates
  // are drawn until n are accepted, and each one is checked against all points accepted so far.
  const double side = 2.0 * std::cbrt(static_cast<double>(n));
  std::uniform_real_distribution<double> u(0.0, side);
  std::vector<Position> out;
  while (out.size() < n) {
    const Position p{u(rng), u(rng), u(rng)};
    bool ok = true;
    for (const Position& q : out) {
      const double d = std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
      ok = ok && d >= 1.5;
    }
    if (ok) out.push_back(p);
  }
  return out;
}

// Draws 20000 random (destination, source) mode index pairs before the timer starts, so the random
// draws are not timed. It then times entry on the displacement from source particle to destination
// particle for each pair and returns entries per second.
template <class Basis, class Entry>
double entry_by_entry(const Basis& d, const Basis& s, Entry&& entry, std::mt19937& rng) {
  const std::size_t samples = 20000;
  std::uniform_int_distribution<std::size_t> di(0, d.modes.size() - 1), si(0, s.modes.size() - 1);
  std::vector<std::pair<std::size_t, std::size_t>> pairs(samples);
  for (auto& p : pairs) p = {di(rng), si(rng)};
  cplx sink{};
  const double t = seconds([&] {
    for (const auto& [i, j] : pairs) {
      const auto& [p, dm] = d.modes[i];
      const auto& [q, sm] = s.modes[j];
      const Position& a = d.positions[p];
      const Position& b = s.positions[q];
      sink += entry(dm, sm, std::array<double, 3>{a[0] - b[0], a[1] - b[1], a[2] - b[2]});
    }
  });
  // An absolute value is never negative, so nothing is printed, but reading sink keeps the timed
  // loop from being removed.
  if (std::abs(sink) < 0) std::printf("%g", sink.real());
  return static_cast<double>(samples) / t;
}

// Places every mode of degree up to lmax on each particle; the matrix has (particles x modes per
// particle) squared entries.
void spherical(std::size_t particles, std::uint32_t lmax, std::mt19937& rng) {
  using namespace quorix_core::sw;
  expansion::SwBasis b;
  b.positions = scatter(particles, rng);
  const auto modes = *quorix_core::sw::modes(lmax);
  for (std::uint64_t p = 0; p < particles; ++p)
    for (const Mode& m : modes) b.modes.push_back({p, m});
  // Indexed by the source mode's polarization: 1.0 for one, 1.2 for the other.
  const expansion::Wavenumbers ks{cplx{1.0, 0.0}, cplx{1.2, 0.0}};
  const double entries = static_cast<double>(b.modes.size()) * static_cast<double>(b.modes.size());
  qt::set_num_threads(1);
  const double single = entry_by_entry(b, b, [&](const Mode& d, const Mode& s, const std::array<double, 3>& r) {
    // Pairs on the same particle have zero displacement and count as a zero entry with no
    // translation call.
    if (r == std::array<double, 3>{0, 0, 0}) return cplx{};
    const double len = std::hypot(r[0], r[1], r[2]);
    // The translation is prepared inside the timed loop, so the per-entry figure includes
    // preparation. It is evaluated at k|r|, the polar angle acos(z/|r|) and the azimuth atan2(y,
    // x).
    const auto t = polar::PolarTranslation::prepare(d, s, true, true);
    return *t->value({ks[s.pol] * len, std::acos(r[2] / len), std::atan2(r[1], r[0])});
  }, rng);
  // First one thread, then the default budget; if the budget is 1 thread, the same case runs
  // twice.
  for (std::uint64_t threads : {std::uint64_t{1}, qt::default_budget().threads}) {
    qt::set_num_threads(threads);
    // Both clones are made inside the timed lambda, so the figure includes copying the basis.
    const double t = seconds([&] { (void)expansion::expansion(*b.clone(), *b.clone(), ks, true, true); });
    std::printf("spherical   %4zu particles l<=%u (%6zu modes) threads=%-2llu  %8.3f s  %9.3g entries/s  "
                "entry-by-entry %9.3g entries/s  ratio %7.1f\n",
                particles, lmax, b.modes.size(), static_cast<unsigned long long>(threads), t, entries / t, single,
                entries / t / single);
  }
}

// Rods lie in the plane z = 0, each with kz = 0.3, m from -mmax to mmax and the given number of
// polarizations; 400 rods, |m| <= 10 and 2 polarizations give 16800 modes.
void cylindrical(std::size_t rods, int mmax, std::uint8_t polarizations, std::mt19937& rng) {
  using namespace quorix_core::cw;
  expansion::CwBasis b;
  b.positions = scatter(rods, rng);
  for (auto& p : b.positions) p[2] = 0.0;
  for (std::uint64_t p = 0; p < rods; ++p)
    for (int m = -mmax; m <= mmax; ++m)
      for (std::uint8_t pol = 0; pol < polarizations; ++pol) b.modes.push_back({p, Mode{0.3, m, pol}});
  const expansion::Wavenumbers ks{cplx{1.0, 0.0}, cplx{1.0, 0.0}};
  const double entries = static_cast<double>(b.modes.size()) * static_cast<double>(b.modes.size());
  qt::set_num_threads(1);
  const double single = entry_by_entry(b, b, [&](const Mode& d, const Mode& s, const std::array<double, 3>& r) {
    // Modes with different kz or polarization give a zero entry without calling the kernel.
    if (d.kz != s.kz || d.pol != s.pol) return cplx{};
    if (r == std::array<double, 3>{0, 0, 0}) return cplx{};
    // The radial argument is the transverse wavenumber times the in-plane distance rho; the z
    // offset is passed as is and is zero here.
    const cplx kr = transverse_wavenumber(ks[s.pol], s.kz);
    const double rho = std::hypot(r[0], r[1]);
    return *polar::tl_vcw(d.m, s.m, {kr * rho, std::atan2(r[1], r[0]), r[2]}, true, d.kz, s.kz);
  }, rng);
  for (std::uint64_t threads : {std::uint64_t{1}, qt::default_budget().threads}) {
    qt::set_num_threads(threads);
    const double t = seconds([&] { (void)expansion::expansion(*b.clone(), *b.clone(), ks, true); });
    std::printf("cylindrical %4zu rods |m|<=%d (%6zu modes, %u pol) threads=%-2llu  %8.3f s  %9.3g entries/s  "
                "entry-by-entry %9.3g entries/s  ratio %7.1f\n",
                rods, mmax, b.modes.size(), unsigned{polarizations}, static_cast<unsigned long long>(threads), t, entries / t, single,
                entries / t / single);
  }
}

// One generator with a fixed seed feeds every case in order, so a given argument list always gives
// the same geometry.
int main(int argc, char** argv) {
  std::mt19937 rng(5);
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (counts.empty()) counts = {100, 200};
  for (const std::size_t n : counts) {
    // Counts below 2 skip the spherical cases, so an argument of 0 runs only the cylindrical ones.
    if (n < 2) continue;  // 0: cylindrical only
    spherical(n, 4, rng);
    // Half as many particles at degree 8, which has more modes per particle.
    spherical(n / 2, 8, rng);
  }
  cylindrical(400, 10, 1, rng);
  cylindrical(400, 10, 2, rng);
  qt::set_num_threads(std::nullopt);
}
