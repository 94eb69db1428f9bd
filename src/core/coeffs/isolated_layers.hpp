// Layers that isolate the layers inside them from the rest of a layered
// sphere or cylinder, where the scaled recursion of all layers fails.
//
// A layer isolates what lies inside it where its regular wave grows far more
// from the inner radius to the outer one than its outgoing wave does: an
// outgoing part b h that the inner interfaces add beside the regular part
// a j at the inner radius (|b h / a j| of order one, or the size of a
// resonance of the inner layers) reaches the outer radius smaller, relative
// to the regular part, by the factor (h_out / h_in) / (j_out / j_in). In an
// absorbing shell around a tiny core at high degree or order that factor is
// near 2^-3900 (j grows from ~z^n / n! to ~e^(Im z)); below 2^-kIsolated the
// inner layers change nothing that a double can hold, and the block is that
// of the scatterer from the isolating layer out, the layer taken as its core.
//
// The recursions try this only where the one over all layers fails, so that
// every block that one computes stays as it is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

namespace quorix_core::coeffs::scaled {

inline constexpr int kIsolated = 1200;

// The outermost layer k (1 <= k < boundaries, between interfaces k - 1 and
// k) that isolates the layers inside it, or 0 (none). `size(i, side, c)` is
// the binary exponent of the radial values of column c = t + 2 kind (t the
// helicity, kind 0 regular, 1 outgoing) at interface i, in its inner
// (side 0) or outer (side 1) layer; the smaller of the two helicities'
// exponents of j_out h_in / (j_in h_out) decides.
template <class SizeOf>
std::size_t isolating_layer(std::size_t boundaries, SizeOf size) noexcept {
  for (std::size_t k = boundaries; k-- > 1;) {
    int isolation = std::numeric_limits<int>::max();
    for (int t = 0; t < 2; ++t) {
      const int regular = size(k, 0, t) - size(k - 1, 1, t);
      const int outgoing = size(k, 0, t + 2) - size(k - 1, 1, t + 2);
      isolation = std::min(isolation, regular - outgoing);
    }
    if (isolation >= kIsolated) return k;
  }
  return 0;
}

// The recursions tried where the one over all layers fails: `from(first)`
// (the recursion with layer `first` as the core, in reflection form where
// its plain chain fails) from the isolating layer out, its inner layers
// then given up with `drop(first)`; else `from(0)`, all layers in reflection
// form. Whether one of them holds the block.
template <class From, class Drop>
bool retried(std::size_t first, From from, Drop drop) {
  if (first != 0 && from(first)) {
    drop(first);
    return true;
  }
  return static_cast<bool>(from(0));
}

}  // namespace quorix_core::coeffs::scaled
