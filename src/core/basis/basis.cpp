/*
 * Checks a basis of either mode kind, deep-copies it with allocation failures returned as errors,
 * and checks the pair of medium wavenumbers. The Basis members are built here for the spherical
 * and cylindrical mode kinds only.
 */
#include "core/basis/basis.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/numerics/memory.hpp"

namespace quorix_core::basis {
namespace {

// The overload is chosen by the mode type, so validate reports the limits of the kind it checks.
const char* mode_message(const sw::Mode&) noexcept { return "invalid spherical mode"; }
const char* mode_message(const cw::Mode&) noexcept {
  return "require finite kz, |m| <= 128 and polarization 0 or 1";
}

}  // namespace

template <class Mode>
Status Basis<Mode>::validate() const {
  bool ok = !modes.empty();
  for (const Position& p : positions) {
    ok = ok && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  }
  if (!ok) return Error::invalid_input("basis must be nonempty with finite positions");
  // The first failing mode in basis order decides the error, and its own limits are checked before
  // its position index.
  for (const auto& [index, mode] : modes) {
    if (!is_valid(mode)) return Error::invalid_input(mode_message(mode));
    if (index >= positions.size()) return Error::invalid_input("basis position index outside positions");
  }
  return {};
}

template <class Mode>
Result<Basis<Mode>> Basis<Mode>::clone() const {
  Basis copy;
  // Reserving through memory::reserve first turns a failed allocation into OutOfMemory before any
  // element is copied.
  QX_TRY(numerics::memory::reserve(copy.modes, modes.size()));
  QX_TRY(numerics::memory::reserve(copy.positions, positions.size()));
  copy.modes.assign(modes.begin(), modes.end());
  copy.positions.assign(positions.begin(), positions.end());
  return copy;
}

template struct Basis<sw::Mode>;
template struct Basis<cw::Mode>;

Status validate_wavenumbers(const std::array<std::complex<double>, 2>& ks, bool helicity, bool allow_zero) {
  for (const auto& k : ks) {
    if (!allow_zero && (!numerics::is_finite(k) || numerics::is_zero(k))) {
      return Error::invalid_input("medium wavenumbers must be finite and nonzero");
    }
    if (allow_zero && !numerics::is_finite(k)) return Error::invalid_input("medium wavenumbers must be finite");
  }
  // Both parts are compared exactly, so (1, 0) against (1, 1e-16) fails.
  if (!helicity && !(ks[0].real() == ks[1].real() && ks[0].imag() == ks[1].imag())) {
    return Error::invalid_input("parity polarization requires equal wavenumbers (an achiral medium)");
  }
  return {};
}

}  // namespace quorix_core::basis
