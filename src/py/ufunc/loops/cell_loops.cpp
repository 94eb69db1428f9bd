// The cell ufuncs of the fast paths' fallback table: `volume` "(i,i)->()" for
// int64 and float64 cells and `reciprocal` "(i,i)->(i,i)" for float64 cells.
// One serial pass in index order with the dimension branch taken once per
// call. The float64 loops use the core's own formulas, so a cell gives the
// same bits here as on the native fast path; int64 volumes wrap modulo 2^64.
// NumPy's floating-point flags are left as the arithmetic set them (an
// overflowing determinant is NumPy's to report) unless the call fails.
#include <array>
#include <cstring>

#include "core/lattice/geometry.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

namespace geometry = quorix_core::lattice::geometry;
using quorix_core::Status;
using quorix_core::lattice::Matrix3;

template <class T>
using Cell = std::array<std::array<T, 3>, 3>;

// Cell k of the input: entry (r, c) at args[0] + k steps[0] + r steps[2] + c steps[3].
template <std::uint64_t D, class T>
Cell<T> read_cell(char* const* args, const std::intptr_t* steps, std::intptr_t k) noexcept {
  Cell<T> a{};
  const char* base = args[0] + k * steps[0];
  for (std::uint64_t r = 0; r < D; ++r)
    for (std::uint64_t c = 0; c < D; ++c)
      std::memcpy(&a[r][c], base + static_cast<std::intptr_t>(r) * steps[2] + static_cast<std::intptr_t>(c) * steps[3],
                  sizeof(T));
  return a;
}

// Runs pass<D>() for the call's core length, or fails before touching anything.
template <class Pass>
Status by_dimension(std::intptr_t d, Pass&& pass) {
  switch (d) {
    case 1:
      return pass.template operator()<1>();
    case 2:
      return pass.template operator()<2>();
    case 3:
      return pass.template operator()<3>();
    default:
      return quorix_core::Error::invalid_input(geometry::kCellDimension);
  }
}

// Stored type S, computed in C (int64 cells in uint64: wrapping, never undefined).
template <class S, class C>
void volume_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps) {
  ffi::guard(false, [&]() -> Status {
    const std::intptr_t n = dimensions[0];
    return by_dimension(dimensions[1], [&]<std::uint64_t D>() -> Status {
      for (std::intptr_t k = 0; k < n; ++k) {
        const Cell<S> cell = read_cell<D, S>(args, steps, k);
        Cell<C> a{};
        for (std::uint64_t r = 0; r < D; ++r)
          for (std::uint64_t c = 0; c < D; ++c) a[r][c] = static_cast<C>(cell[r][c]);
        const S v = static_cast<S>(geometry::determinant<D>(a));
        std::memcpy(args[1] + k * steps[1], &v, sizeof v);
      }
      return {};
    });
  });
}

}  // namespace

void volume_int_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  volume_loop<std::int64_t, std::uint64_t>(args, dimensions, steps);
}

void volume_float_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  volume_loop<double, double>(args, dimensions, steps);
}

// The whole cell is read before its output is written, so an output that is
// the input gives the same values.
void reciprocal_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  ffi::guard(false, [&]() -> Status {
    const std::intptr_t n = dimensions[0];
    return by_dimension(dimensions[1], [&]<std::uint64_t D>() -> Status {
      for (std::intptr_t k = 0; k < n; ++k) {
        const Matrix3 cell = read_cell<D, double>(args, steps, k);
        QX_TRY_ASSIGN(const Matrix3 b, geometry::reciprocal(cell, D));
        char* out = args[1] + k * steps[1];
        for (std::uint64_t r = 0; r < D; ++r)
          for (std::uint64_t c = 0; c < D; ++c)
            std::memcpy(out + static_cast<std::intptr_t>(r) * steps[4] + static_cast<std::intptr_t>(c) * steps[5],
                        &b[r][c], sizeof(double));
      }
      return {};
    });
  });
}

}  // namespace quorix_py::ufunc::loops
