// Coupling keys of rotated modes, the pairing of two mode lists by key, and
// the magnitude of an order.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/basis/cylindrical.hpp"
#include "core/basis/spherical.hpp"

namespace quorix_core::rotation::detail {

// |m| as an unsigned number: the most negative order has no signed magnitude.
constexpr std::uint64_t magnitude(std::int64_t m) noexcept {
  return m < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
}

// A rotation keeps the position, the polarization and the degree (spherical)
// or kz and m (cylindrical); modes with equal keys couple.
struct Key {
  std::uint64_t position = 0;
  std::uint64_t label = 0;  // l, or the bits of kz + 0.0
  std::int32_t m = 0;
  std::uint8_t pol = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::uint64_t h = k.position * 0x9E3779B97F4A7C15ull;
    h ^= (k.label + 0x632BE59BD9B4E019ull) + (h << 6) + (h >> 2);
    const std::uint64_t rest = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.m)) << 8) | k.pol;
    h ^= (rest + 0x85EBCA77C2B2AE63ull) + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

inline Key key(std::uint64_t position, const sw::Mode& mode) noexcept { return {position, mode.l, 0, mode.pol}; }
// Adding +0.0 turns -0.0 into +0.0 and leaves every other value unchanged.
inline Key key(std::uint64_t position, const cw::Mode& mode) noexcept {
  return {position, std::bit_cast<std::uint64_t>(mode.kz + 0.0), mode.m, mode.pol};
}

template <class Mode>
using ModeList = std::span<const std::pair<std::uint64_t, Mode>>;

// The (destination, source) index pairs of equal key: source index outer,
// destination indices ascending within each source.
template <class Mode>
std::vector<std::pair<std::uint64_t, std::uint64_t>> couple(ModeList<Mode> destination, ModeList<Mode> source) {
  std::unordered_map<Key, std::vector<std::uint64_t>, KeyHash> rows;
  for (std::uint64_t i = 0; i < destination.size(); ++i) {
    rows[key(destination[i].first, destination[i].second)].push_back(i);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::uint64_t j = 0; j < source.size(); ++j) {
    const auto found = rows.find(key(source[j].first, source[j].second));
    if (found == rows.end()) continue;
    for (const std::uint64_t i : found->second) pairs.emplace_back(i, j);
  }
  return pairs;
}

// The number of pairs couple() would list, without listing them.
template <class Mode>
std::uint64_t count_pairs(ModeList<Mode> destination, ModeList<Mode> source) {
  std::unordered_map<Key, std::uint64_t, KeyHash> rows;
  for (const auto& [position, mode] : destination) ++rows[key(position, mode)];
  std::uint64_t count = 0;
  for (const auto& [position, mode] : source) {
    const auto found = rows.find(key(position, mode));
    if (found != rows.end()) count += found->second;
  }
  return count;
}

}  // namespace quorix_core::rotation::detail
