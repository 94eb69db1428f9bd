// Saved-state pieces shared by the layered-scatterer residuals: runs of
// complex values (matrices column by column) and layer materials (eps, mu,
// kappa, each real then imaginary part), written and read unchecked.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>

#include "core/coeffs/material.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::coeffs::saved_values {

template <std::size_t N>
void write(saved::Writer& w, const std::array<std::complex<double>, N>& values) {
  for (const std::complex<double>& z : values) w.complex(z);
}

template <std::size_t N>
Status read(saved::Reader& r, std::array<std::complex<double>, N>& values) {
  for (std::complex<double>& z : values) {
    QX_TRY_ASSIGN(z, r.complex());
  }
  return {};
}

inline void write_materials(saved::Writer& w, std::span<const material::Material> materials) {
  for (const material::Material& m : materials) {
    w.complex(m.epsilon);
    w.complex(m.mu);
    w.complex(m.kappa);
  }
}

inline Status read_materials(saved::Reader& r, std::span<material::Material> materials) {
  for (material::Material& m : materials) {
    for (std::complex<double>* z : {&m.epsilon, &m.mu, &m.kappa}) {
      QX_TRY_ASSIGN(*z, r.complex());
    }
  }
  return {};
}

}  // namespace quorix_core::coeffs::saved_values
