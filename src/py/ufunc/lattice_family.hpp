// The 32 lattice-sum ufuncs: four parts of the sum (the Ewald sum, its
// real-space part, its reciprocal-space part with the self correction, one
// shell of the direct sum) for each of eight lattice geometries. Names, loop
// lists, generalized signatures and docstrings are composed from the two small
// tables below. Python-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "py/ufunc/loop_record.hpp"

namespace quorix_py::ufunc {

struct LatticePart {
  std::string_view prefix;
  std::string_view description;  // starts the definition paragraph
  std::string_view closing;      // ends the docstring; begins with a space when not empty
  bool direct;                   // the shell sum: last input is the shell index i (int64)
};

struct LatticeGeometry {
  std::string_view suffix;
  bool spherical;
  std::uint64_t labels;     // mode labels: l (1), l and m (2), or m (1, cylindrical)
  std::uint64_t dimension;  // of the lattice
  bool shifted;
  std::string_view sentence;
};

inline constexpr std::array<LatticePart, 4> LATTICE_PARTS = {{
    {"lsum", "The Ewald sum",
     " It also raises ``ValueError`` at a diffraction threshold ``k = |kpar + G|``, with ``G`` a reciprocal lattice "
     "vector, where a part does not converge and where the split ``eta`` is too small for full accuracy.",
     false},
    {"realsum", "The real-space part of the Ewald sum",
     " It also raises ``ValueError`` where the sum does not converge and where the split ``eta`` is too small for "
     "full accuracy.",
     false},
    {"recsum", "The reciprocal-space part, with the self correction, of the Ewald sum",
     " It also raises ``ValueError`` at a diffraction threshold ``k = |kpar + G|``, with ``G`` a reciprocal lattice "
     "vector, where the sum does not converge and where the split ``eta`` is too small for full accuracy.",
     false},
    {"dsum", "Shell ``i`` of the direct sum", "", true},
}};

inline constexpr std::array<LatticeGeometry, 8> LATTICE_GEOMETRIES = {{
    {"sw1d", true, 1, 1, false,
     "The lattice lies on the z axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` the shift along z; "
     "``m = 0``."},
    {"sw1d_shift", true, 2, 1, true,
     "The lattice lies on the z axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` a shift "
     "``(x, y, z)``."},
    {"sw2d", true, 2, 2, false,
     "The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice vectors, ``kpar`` has "
     "shape ``(2,)`` and ``r`` is a shift ``(x, y)``."},
    {"sw2d_shift", true, 2, 2, true,
     "The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice vectors, ``kpar`` has "
     "shape ``(2,)`` and ``r`` is a shift ``(x, y, z)``."},
    {"sw3d", true, 2, 3, false,
     "The rows of ``a``, shape ``(3, 3)``, are the lattice vectors; ``kpar`` and ``r`` have shape ``(3,)``."},
    {"cw1d", false, 1, 1, false,
     "The lattice lies on the x axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` the shift along "
     "x."},
    {"cw1d_shift", false, 1, 1, true,
     "The lattice lies on the x axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` a shift "
     "``(x, y)``."},
    {"cw2d", false, 1, 2, false,
     "The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice vectors; ``kpar`` and "
     "``r`` have shape ``(2,)``."},
}};

inline constexpr std::size_t kLatticeUfuncs = LATTICE_PARTS.size() * LATTICE_GEOMETRIES.size();

// The name of a member, which is also its module attribute: lsumsw1d, ..., dsumcw2d.
inline std::string lattice_name(const LatticePart& part, const LatticeGeometry& geometry) {
  std::string name(part.prefix);
  name += geometry.suffix;
  return name;
}

// Loop types: the labels (float64 for the Ewald parts; int64 first, then float64
// for the shell sum), k complex128, kpar, a and r float64, then the split eta
// complex128 or the shell index int64.
inline std::array<LoopTypes, 2> lattice_loop_types(const LatticePart& part, const LatticeGeometry& geometry,
                                                   std::size_t& count) {
  const bool two = geometry.labels == 2;
  if (!part.direct) {
    count = 1;
    return {two ? loop_types("ddDdddD->D") : loop_types("dDdddD->D"), LoopTypes{}};
  }
  count = 2;
  return {two ? loop_types("llDdddl->D") : loop_types("lDdddl->D"),
          two ? loop_types("ddDdddl->D") : loop_types("dDdddl->D")};
}

namespace loops {

// Generalized signature of a lattice-sum ufunc: none for the unshifted 1D
// geometries (all inputs scalar), else one empty core per label, then k, the
// kpar and lattice cores ((d) and (d,d) in 2D and 3D), the shift (3 components
// for a spherical wave on a shifted or 3D lattice, else 2) and the last input.
inline std::optional<std::string> lattice_core(std::uint64_t labels, bool spherical, std::uint64_t dimension,
                                               bool shifted) {
  if (dimension == 1 && !shifted) return std::nullopt;
  std::string kpar = "()";
  std::string cell = "()";
  if (dimension >= 2) {
    const std::string d = std::to_string(dimension);
    kpar = "(" + d + ")";
    cell = "(" + d + "," + d + ")";
  }
  const int shift = spherical && (shifted || dimension == 3) ? 3 : 2;
  std::string signature;
  for (std::uint64_t k = 0; k < labels; ++k) signature += "(),";
  signature += "()," + kpar + "," + cell + ",(" + std::to_string(shift) + "),()->()";
  return signature;
}

}  // namespace loops

inline std::optional<std::string> lattice_signature(const LatticeGeometry& g) {
  return loops::lattice_core(g.labels, g.spherical, g.dimension, g.shifted);
}

// The docstring of one member, in the layout of the module's ufunc docstrings.
inline std::string lattice_doc(std::string_view name, const LatticePart& part, const LatticeGeometry& g,
                               bool elementwise) {
  std::string doc;
  doc.reserve(1024);
  doc += name;
  doc += "(";
  doc += !g.spherical ? "m" : g.labels == 2 ? "l, m" : "l";
  doc += ", k, kpar, a, r, ";
  doc += part.direct ? "i" : "eta";
  doc += ", /, ";
  doc += elementwise ? "out=None, *, where=True" : "out=None";
  doc += ")\n\n";
  doc += part.description;
  doc += " over the lattice points ``R`` of ";
  doc += g.spherical ? "``h_l(k |r + R|) Y_lm(-r - R) exp(i kpar.R)``,"
                     : "``H_m(k |r + R|) exp(i m phi) exp(i kpar.R)``, where ``phi`` is the azimuth of ``-r - R``,";
  doc += " without the term at ``r + R = 0``. ";
  doc += part.direct
             ? "Shell ``i`` holds the lattice points whose integer coordinates in the basis ``a`` have the largest "
               "magnitude ``i``; the shells ``0, 1, 2, ...`` add up to the sum."
             : "``eta`` sets how the sum divides into a real-space and a reciprocal-space part (the Ewald split); "
               "``eta = 0`` picks it automatically.";
  doc += " ";
  doc += g.sentence;
  doc += "\n\nMirrors ``quorix.lattice.";
  doc += name;
  doc += "``.\n\nDifferences from quorix: ";
  doc += g.spherical ? "degrees up to 128" : "orders ``|m|`` up to 128";
  doc += "; ``ValueError`` for ";
  if (g.spherical && g.labels == 2) doc += "``|m| > l``, ";
  doc += "non-finite input, ``k = 0`` and a cell of zero volume.";
  doc += part.closing;
  return doc;
}

}  // namespace quorix_py::ufunc
