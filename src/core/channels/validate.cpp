/*
 * Checks channel lists and channel tangents, turning each failed check into an invalid-input error
 * with one fixed message. The list check ANDs every test into one flag, so any failed test gives
 * the same message. The parity variant runs the list check first and then adds its own wavenumber
 * test. The tangent check only tests shapes and finiteness.
 */
#include "core/channels/validate.hpp"

#include <cmath>

namespace quorix_core::channels {

namespace {

// Zero means both parts compare equal to 0.0, so a wavenumber with signed zeros counts as zero
// too, while any other finite value passes.
bool finite_nonzero(std::complex<double> k) noexcept {
  return std::isfinite(k.real()) && std::isfinite(k.imag()) && !(k.real() == 0.0 && k.imag() == 0.0);
}

}  // namespace

Status validate_channel_list(const Wavenumbers& ks, std::span<const Pair> q, std::span<const std::uint8_t> pols,
                             double measure) {
  // An empty q fails at once. Once ok is false, every later && stops evaluating, so no test after
  // it can set ok back to true.
  bool ok = !q.empty() && q.size() == pols.size();
  for (const Pair& v : q) ok = ok && std::isfinite(v[0]) && std::isfinite(v[1]);
  for (std::uint8_t p : pols) ok = ok && p <= 1;
  ok = ok && finite_nonzero(ks[0]) && finite_nonzero(ks[1]) && std::isfinite(measure) && measure > 0.0;
  if (!ok) return Error::invalid_input(kInvalidChannels);
  return {};
}

Status validate_channels(const Wavenumbers& ks, std::span<const Pair> q, std::span<const std::uint8_t> pols,
                         double measure, bool helicity) {
  QX_TRY(validate_channel_list(ks, q, pols, measure));
  // The comparison is skipped when helicity is true, so unequal wavenumbers are accepted only in
  // the helicity basis.
  if (!helicity && !(ks[0].real() == ks[1].real() && ks[0].imag() == ks[1].imag())) {
    return Error::invalid_input(kParityChannels);
  }
  return {};
}

Status validate_channel_tangent(std::span<const basis::Position> positions, const Wavenumbers& ks,
                                std::span<const Pair> q, double measure, std::uint64_t p, std::uint64_t c) {
  // Unlike the list check, zero, negative or empty values pass here. With p and c both zero, empty
  // positions and q are accepted, and the measure tangent may have any finite sign.
  bool ok = positions.size() == p && q.size() == c;
  for (const basis::Position& r : positions) ok = ok && std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]);
  for (const Pair& v : q) ok = ok && std::isfinite(v[0]) && std::isfinite(v[1]);
  for (const auto& k : ks) ok = ok && std::isfinite(k.real()) && std::isfinite(k.imag());
  ok = ok && std::isfinite(measure);
  if (!ok) return Error::invalid_input(kInvalidTangent);
  return {};
}

}  // namespace quorix_core::channels
