// Pushforward of a broadcast array operation: K tangent arrays (each of
// length 1 or n, every part finite) mapped element by element to the output
// tangent through the broadcast map.
//
// Callers supply the element functor element(i, t1, ..., tK), which reads
// the element's labels and arguments from their residual by the broadcast
// index rule. The incomplete-gamma element lives in gamma_tangent.hpp; the
// vector-wave residual passes K = 6 and an element built on
// vectorwaves::VectorWaveResidual::element and vector_wave_pushforward (or,
// for a plane wave whose wave vector is shared, on its recorded polarisation
// and derivatives), returning three complex components.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::numerics::broadcast {

template <std::size_t K>
using Tangents = std::array<std::span<const std::complex<double>>, K>;

template <std::size_t K, class Element>
auto pushforward(std::uint64_t n, const Tangents<K>& tangents, std::string_view message, std::uint64_t threshold,
                 std::uint64_t min_piece, Element&& element) {
  auto body = [&](std::uint64_t i) {
    return [&]<std::size_t... k>(std::index_sequence<k...>) {
      return element(i, at(tangents[k], i)...);
    }(std::make_index_sequence<K>{});
  };
  using Out = decltype(map(n, threshold, min_piece, body));
  for (const auto& t : tangents) {
    if (!broadcasts(t.size(), n)) return Out(Error::invalid_input(std::string(message)));
    for (const auto& v : t) {
      if (!is_finite(v)) return Out(Error::invalid_input(std::string(message)));
    }
  }
  return map(n, threshold, min_piece, body);
}

}  // namespace quorix_core::numerics::broadcast
