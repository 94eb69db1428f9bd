// Parsers of arguments that several Python functions share: coordinate
// transform and angular-function names, layer materials, homogeneous-sphere
// clusters and layer tangents. Each checks what it parses and raises
// ValueError with a fixed text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/coeffs/material.hpp"
#include "py/convert.hpp"
#include "py/object.hpp"

namespace quorix_py::args {

using quorix_core::coeffs::material::Material;

// "car2cyl" 0, "car2sph" 1, "cyl2car" 2, "cyl2sph" 3, "sph2car" 4,
// "sph2cyl" 5, "car2pol" 6, "pol2car" 7; exact match.
std::uint8_t transform(std::string_view name);
// "legendre" 0, "pi" 1, "tau" 2; exact match.
std::uint8_t angular_function(std::string_view name);

// Layers from the inside out, ending with the embedding medium; arrays are
// 1-D complex128 and read through their strides. The lengths are compared
// before anything is copied: ValueError "epsilon, mu and kappa must have
// equal lengths".
std::vector<Material> materials(Ref& epsilon, Ref& mu, Ref& kappa);

// The layer arrays of a layered scatterer: a 1-D float64 array of sizes or
// radii and 1-D complex128 arrays epsilon, mu and kappa, extracted in that
// order (TypeError naming the argument; no conversion), then copied.
struct LayerArrays {
  Ref sizes, epsilon, mu, kappa;

  LayerArrays(const char* sizes_name, PyObject* s, PyObject* e, PyObject* m, PyObject* k);
  // The lengths, from the array headers: ValueError "epsilon, mu and kappa
  // must have equal lengths" unless the three material arrays agree.
  std::size_t size_count() const;
  std::size_t material_count() const;
  struct Copied {
    std::vector<double> sizes;
    std::vector<Material> materials;
  };
  // The copies (the lengths checked first, as material_count does).
  Copied copy();
};

struct Spheres {
  std::vector<double> radii;
  std::vector<convert::Complex> epsilon;
  std::vector<std::array<double, 3>> positions;
};
// Copies; tests no values. The shape of `positions` is checked from its
// header before anything is copied ("positions must have shape (N, 3)"),
// then `check_counts(radii, epsilon, positions)` (the caller's core test of
// the three lengths, a Status) runs. Consumes `positions`.
Spheres spheres(Ref& radii, Ref& epsilon, Ref positions,
                const std::function<quorix_core::Status(std::size_t, std::size_t, std::size_t)>& check_counts = {});

struct LayerTangents {
  std::vector<double> radii;         // n
  std::vector<Material> materials;   // n + 1
};
// n radius (or size) tangents and n + 1 material tangents, checked in the
// order radii, epsilon, mu, kappa.
LayerTangents layer_tangents(std::size_t n, PyObject* radii, PyObject* epsilon, PyObject* mu, PyObject* kappa);

}  // namespace quorix_py::args
