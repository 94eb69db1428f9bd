// The cell fast paths volume (module attribute cell_volume) and reciprocal
// (cell_reciprocal): one C-contiguous, aligned float64 cell of shape (d, d),
// d = 1, 2 or 3, whose rows are the lattice vectors, goes straight to the
// core's lattice geometry; stacks, integer cells, other layouts and ufunc
// options go to the ufuncs of the same names.
#include <array>
#include <cstring>
#include <optional>

#include "core/lattice/geometry.hpp"
#include "py/fast_paths/frame.hpp"
#include "py/fast_paths/group.hpp"
#include "py/numpy.hpp"
#include "py/records.hpp"

namespace quorix_py::ufunc::fast_paths {

namespace {

namespace geometry = quorix_core::lattice::geometry;
using quorix_core::lattice::Matrix3;

struct Cell {
  Matrix3 a;  // the d x d block in the leading rows and columns, zero elsewhere
  std::uint64_t d;
};

// A plain cell, or nothing. Never raises.
std::optional<Cell> cell_input(PyObject* obj) noexcept {
  if (!PyArray_CheckExact(obj)) return std::nullopt;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 2) return std::nullopt;
  if (!has_element_type(obj, false)) return std::nullopt;
  if (!PyArray_IS_C_CONTIGUOUS(arr)) return std::nullopt;
  const npy_intp d = PyArray_DIM(arr, 0);
  if (d < 1 || d > 3 || PyArray_DIM(arr, 1) != d) return std::nullopt;
  const auto* data = static_cast<const double*>(PyArray_DATA(arr));
  if (data == nullptr || !PyArray_ISALIGNED(arr)) return std::nullopt;
  Cell cell{{}, static_cast<std::uint64_t>(d)};
  for (npy_intp i = 0; i < d; ++i) std::memcpy(cell.a[i].data(), data + i * d, static_cast<std::size_t>(d) * sizeof(double));
  return cell;
}

constexpr bind::Param kParams[] = {{"cell"}};
constexpr bind::Signature kVolumeSig{"volume()", kParams};
constexpr bind::Signature kReciprocalSig{"reciprocal()", kParams};

PyObject* volume(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run<1>(kVolumeSig, kVolumeSlot, args, nargsf, kwnames, [](const std::array<PyObject*, 1>& in) -> Ref {
    const auto cell = cell_input(in[0]);
    if (!cell) return {};
    return check(PyFloat_FromDouble(records::unwrap(geometry::volume(cell->a, cell->d))));
  });
}

PyObject* reciprocal(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run<1>(kReciprocalSig, kReciprocalSlot, args, nargsf, kwnames, [](const std::array<PyObject*, 1>& in) -> Ref {
    const auto cell = cell_input(in[0]);
    if (!cell) return {};
    const Matrix3 b = records::unwrap(geometry::reciprocal(cell->a, cell->d));
    const std::size_t d = cell->d;
    std::array<double, 9> rows{};
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j) rows[i * d + j] = b[i][j];
    const Py_ssize_t shape[] = {static_cast<Py_ssize_t>(d), static_cast<Py_ssize_t>(d)};
    return real_array(std::span(rows.data(), d * d), shape);
  });
}

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

}  // namespace

PyMethodDef volume_def{"volume", QX_FASTCALL(volume),
                       "volume(cell, *args, **kwargs)\n--\n\n"
                       "Signed volume (area, length) of cells whose rows are lattice vectors.\n\n"
                       "Cells have shape (..., d, d) with d = 1, 2 or 3; integer cells stay integer.\n\n"
                       "Mirrors ``quorix.lattice.volume``.\n\n"
                       "Differences from quorix: also one-dimensional cells."};

PyMethodDef reciprocal_def{"reciprocal", QX_FASTCALL(reciprocal),
                           "reciprocal(cell, *args, **kwargs)\n--\n\n"
                           "Reciprocal lattice vectors as rows, with `a_i . b_j = 2 pi delta_ij`.\n\n"
                           "Cells have shape (..., d, d) with d = 1, 2 or 3 and rows as lattice vectors.\n\n"
                           "Mirrors ``quorix.lattice.reciprocal``.\n\n"
                           "Differences from quorix: also one-dimensional cells."};

#undef QX_FASTCALL

}  // namespace quorix_py::ufunc::fast_paths
