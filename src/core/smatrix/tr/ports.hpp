// Ports of a power evaluation: what each row of the S-matrix blocks stands
// for (transverse group, polarisation), the two port media, the flux axis and
// the illumination direction. For direction d the incident and reflected waves
// live in medium 1 - d and the transmitted wave in medium d.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/smatrix/mod.hpp"

namespace quorix_core::smatrix::tr {

inline constexpr const char* kShapeMessage =
    "require matching finite square S blocks, illumination columns, port media and valid plane modes";

struct Mode {
  std::uint64_t group = 0;
  std::uint8_t polarization = 0;
};

struct TrPorts {
  std::vector<std::array<double, 2>> q;     // transverse wavevector per group
  std::vector<Mode> modes;                  // plane mode i = row/column i
  std::array<std::array<cplx, 2>, 2> ks{};  // [medium][polarisation]
  std::array<cplx, 2> zs{};                 // [medium]
  std::uint64_t axis = 2;
  std::uint64_t direction = 0;
  bool helicity = true;

  Status validate() const;
};

// Tangential fields of unit plane modes, [medium][sense][polarisation][Ea, Eb, Ha, Hb].
using PortFields = std::array<cplx, 32>;

inline std::size_t field_index(std::size_t medium, std::size_t sense, std::size_t pol) {
  return 16 * medium + 8 * sense + 4 * pol;
}

// The change of basis helicity -> parity, applied in place (linear, so it
// serves values and tangents alike).
void to_parity(PortFields& f);

Result<PortFields> port_fields(const TrPorts& ports, std::uint64_t group);

}  // namespace quorix_core::smatrix::tr
