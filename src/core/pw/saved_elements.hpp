// The element encodings shared by the saved states of the plane-wave
// residuals: a point is x, y, z (3 f64, each finite); a wave vector is kx, ky,
// kz, each complex as real then imaginary part (6 f64, each finite); a
// polarization is one byte, 0 or 1. Each reader takes the next `count`
// elements, every one complete and valid, else the invalid-state error.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/pw/polarization.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::pw::saved {

// The plane-wave states extend the saved-state frame: within quorix_core::pw,
// `saved::Reader`, `saved::invalid` and the rest of the frame resolve here too.
using namespace quorix_core::saved;

using Point = std::array<double, 3>;

inline constexpr std::uint64_t kPointBytes = 24;
inline constexpr std::uint64_t kVectorBytes = 48;

Result<std::vector<Point>> read_points(quorix_core::saved::Reader& r, std::uint64_t count);
Result<std::vector<polarization::Vector3>> read_vectors(quorix_core::saved::Reader& r, std::uint64_t count);
Result<std::vector<std::uint8_t>> read_polarizations(quorix_core::saved::Reader& r, std::uint64_t count);

void write_vectors(quorix_core::saved::Writer& w, std::span<const polarization::Vector3> vectors);
void write_polarizations(quorix_core::saved::Writer& w, std::span<const std::uint8_t> polarizations);

}  // namespace quorix_core::pw::saved
