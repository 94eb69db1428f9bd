// The point and vector ufuncs of the eight coordinate transforms. Not module
// attributes: the scalar fast paths of the same names call them when they
// decline their direct path. Plain constant data, no Python.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "py/ufunc/loop_record.hpp"

namespace quorix_py::ufunc {

struct CoordinateKind {
  std::string_view point_name;   // also the transform's kind
  std::string_view vector_name;  // "v" and the kind
  std::uint64_t n;               // components of a point and of a vector
  std::string_view point_signature;
  std::string_view vector_signature;
  const char* point_doc;   // NUL-terminated, static
  const char* vector_doc;  // NUL-terminated, static
};

#define QX_POINT_DOC(K, F, T)                                                                               \
  K "(r, /, out=None)\n\n" F " points ``r`` in " T " coordinates; the last axis holds the components.\n\n" \
    "Mirrors ``quorix.special." K "``.\n\n"                                                                 \
    "Differences from quorix: ``ValueError`` for non-finite input."
#define QX_VECTOR_DOC(K, F, f, T)                                                                       \
  "v" K "(v, r, /, out=None)\n\n" F " vector components ``v`` at the " f " points ``r`` in the " T        \
  " basis; the last axis holds the components.\n\n"                                                     \
  "Mirrors ``quorix.special.v" K "``.\n\n"                                                              \
  "Differences from quorix: ``ValueError`` for non-finite input."
#define QX_COORDINATE_KIND(K, N, F, f, T) \
  {K, "v" K, N, "(" #N ")->(" #N ")", "(" #N "),(" #N ")->(" #N ")", QX_POINT_DOC(K, F, T), QX_VECTOR_DOC(K, F, f, T)}

// In the order of creation and of their positions in the fallback table.
inline constexpr std::array<CoordinateKind, 8> COORDINATE_KINDS = {{
    QX_COORDINATE_KIND("car2cyl", 3, "Cartesian", "Cartesian", "cylindrical"),
    QX_COORDINATE_KIND("car2sph", 3, "Cartesian", "Cartesian", "spherical"),
    QX_COORDINATE_KIND("cyl2car", 3, "Cylindrical", "cylindrical", "Cartesian"),
    QX_COORDINATE_KIND("cyl2sph", 3, "Cylindrical", "cylindrical", "spherical"),
    QX_COORDINATE_KIND("sph2car", 3, "Spherical", "spherical", "Cartesian"),
    QX_COORDINATE_KIND("sph2cyl", 3, "Spherical", "spherical", "cylindrical"),
    QX_COORDINATE_KIND("car2pol", 2, "Cartesian", "Cartesian", "polar"),
    QX_COORDINATE_KIND("pol2car", 2, "Polar", "polar", "Cartesian"),
}};

#undef QX_COORDINATE_KIND
#undef QX_VECTOR_DOC
#undef QX_POINT_DOC

inline constexpr LoopTypes kCoordinatePointLoop = loop_types("d->d");
inline constexpr std::array<LoopTypes, 2> kCoordinateVectorLoops = {loop_types("dd->d"), loop_types("Dd->D")};

}  // namespace quorix_py::ufunc
