// One shell of the direct cylindrical lattice sums dsumcw1d, dsumcw2d and
// dsumcw1d_shift. Array arguments are float64 arrays in native byte order,
// read in place through their byte strides (any strides, any alignment).
#include <cstring>

#include "core/fpenv/restore.hpp"
#include "core/lattice/ewald.hpp"
#include "py/bind.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/fast_paths/scalar_args.hpp"
#include "py/fast_paths/scalars.hpp"
#include "py/numpy.hpp"

namespace quorix_py::ufunc::fast_paths {

namespace lattice = quorix_core::lattice;
namespace sa = scalar_args;
using quorix_core::fpenv::Restore;

// Copies the leading d by d block of cell and the first d Bloch components into three-dimensional
// containers. It then builds the lattice and evaluates the Shell part for the cylindrical mode m
// at the position (shift[0], shift[1], 0). A failure in either step returns early as this
// function's error.
quorix_core::Result<sa::cplx> direct_cylindrical(std::int32_t m, const std::array<std::array<double, 2>, 2>& cell,
                                                 std::int64_t shell, std::uint64_t d, sa::cplx k,
                                                 const std::array<double, 2>& bloch,
                                                 const std::array<double, 2>& shift) {
  // Value-initialised, so every component beyond d stays zero; with d = 1 only rows[0][0] and
  // kpar[0] are set.
  lattice::Matrix3 rows{};
  lattice::Vector3 kpar{};
  for (std::size_t p = 0; p < d; ++p) {
    kpar[p] = bloch[p];
    for (std::size_t q = 0; q < d; ++q) rows[p][q] = cell[p][q];
  }
  QX_TRY_ASSIGN(const lattice::cell::BlochLattice geometry, lattice::cell::BlochLattice::unreduced(rows, kpar, d));
  const lattice::Mode mode{lattice::WaveKind::Cylindrical, m, 0};
  const lattice::Vector3 r{shift[0], shift[1], 0.0};
  QX_TRY_ASSIGN(const auto value, lattice::evaluate_shared<0>(mode, geometry, r, lattice::Part::Shell,
                                                              static_cast<std::uint64_t>(shell), k, {}, nullptr));
  return value.value;
}

namespace {

inline constexpr const char* kPlaneShape = "require two-component vectors and a 2x2 cell";
inline constexpr const char* kShiftShape = "shift must have two components";

// A float64 array of `ndim` dimensions, held for the call.
Ref real_array(PyObject* obj, int ndim, const char* name) {
  // The returned reference keeps the array alive while element reads its buffer.
  return bind::argument(name, [&] { return convert::typed_array<double>(obj, ndim); });
}

PyArrayObject* as_array(const Ref& array) { return reinterpret_cast<PyArrayObject*>(array.get()); }

npy_intp length(const Ref& array, int axis) { return PyArray_DIM(as_array(array), axis); }

// The byte address is the data pointer plus i times stride 0, plus j times stride 1 for a 2-D
// array. memcpy, rather than a typed dereference, tolerates unaligned data. Example: a
// Fortran-ordered 2x2 array has strides (8, 16), so element(a, 0, 1) reads from byte 16.
double element(const Ref& array, npy_intp i, npy_intp j = 0) {
  PyArrayObject* a = as_array(array);
  const char* p = PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0);
  if (PyArray_NDIM(a) == 2) p += j * PyArray_STRIDE(a, 1);
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Needs at least two elements along axis 0; callers check the length first.
std::array<double, 2> pair_of(const Ref& array) { return {element(array, 0), element(array, 1)}; }

// All three functions take the same parameter list; their signatures differ only in the name each
// reports.
constexpr bind::Param kParams[] = {{"m"}, {"k"}, {"q"}, {"a"}, {"r"}, {"shell"}};
constexpr bind::Signature kLine{"dsumcw1d_scalar()", kParams};
constexpr bind::Signature kShifted{"dsumcw1d_shift_scalar()", kParams};
constexpr bind::Signature kPlane{"dsumcw2d_scalar()", kParams};

PyObject* dsumcw1d_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Arguments are converted in parameter order, so the first bad one is the one reported.
    const auto [m_obj, k_obj, q_obj, a_obj, r_obj, shell_obj] = bind::fastcall<6>(kLine, args, nargsf, kwnames);
    const std::int32_t m = sa::int32(m_obj, "m");
    const sa::cplx k = sa::complex(k_obj, "k");
    const double q = sa::real(q_obj, "q");
    const double a = sa::real(a_obj, "a");
    const double r = sa::real(r_obj, "r");
    const std::int64_t shell = sa::int64(shell_obj, "shell");
    // The guard is armed after the arguments are read, so it covers the lattice evaluation and the
    // result conversion.
    const Restore guard;
    // One-dimensional lattice: the cell is [[a, 0], [0, 0]], the Bloch vector is (q, 0) and the
    // position is (r, 0). With d = 1 only a and q are copied.
    return sa::complex_result(direct_cylindrical(m, {{{a, 0.0}, {0.0, 0.0}}}, shell, 1, k, {q, 0.0}, {r, 0.0}));
  });
}

PyObject* dsumcw1d_shift_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [m_obj, k_obj, q_obj, a_obj, r_obj, shell_obj] = bind::fastcall<6>(kShifted, args, nargsf, kwnames);
    const std::int32_t m = sa::int32(m_obj, "m");
    const sa::cplx k = sa::complex(k_obj, "k");
    const double q = sa::real(q_obj, "q");
    const double a = sa::real(a_obj, "a");
    const Ref r = real_array(r_obj, 1, "r");
    const std::int64_t shell = sa::int64(shell_obj, "shell");
    const Restore guard;
    // Example: an r of length 3 raises ValueError here, before any element is read.
    if (length(r, 0) != 2) sa::value_error(kShiftShape);
    return sa::complex_result(direct_cylindrical(m, {{{a, 0.0}, {0.0, 0.0}}}, shell, 1, k, {q, 0.0}, pair_of(r)));
  });
}

PyObject* dsumcw2d_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [m_obj, k_obj, q_obj, a_obj, r_obj, shell_obj] = bind::fastcall<6>(kPlane, args, nargsf, kwnames);
    const std::int32_t m = sa::int32(m_obj, "m");
    const sa::cplx k = sa::complex(k_obj, "k");
    const Ref q = real_array(q_obj, 1, "q");
    const Ref a = real_array(a_obj, 2, "a");
    const Ref r = real_array(r_obj, 1, "r");
    const std::int64_t shell = sa::int64(shell_obj, "shell");
    const Restore guard;
    // All four lengths are checked before element is called, so every index used below is 0 or 1.
    if (length(q, 0) != 2 || length(a, 0) != 2 || length(a, 1) != 2 || length(r, 0) != 2) {
      sa::value_error(kPlaneShape);
    }
    // Row p of a becomes row p of the lattice matrix.
    const std::array<std::array<double, 2>, 2> cell{
        {{element(a, 0, 0), element(a, 0, 1)}, {element(a, 1, 0), element(a, 1, 1)}}};
    return sa::complex_result(direct_cylindrical(m, cell, shell, 2, k, pair_of(q), pair_of(r)));
  });
}

// Casts each function to PyCFunction through void*; the flags tell Python the real
// fastcall-with-keywords signature to call it with.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

}  // namespace

// The docstring begins with "name(sig)\n--\n\n", the form Python's inspect reads as a text
// signature.
PyMethodDef dsumcw1d_scalar_def = {
    "dsumcw1d_scalar", QX_FASTCALL(dsumcw1d_scalar),
    "dsumcw1d_scalar(m, k, q, a, r, shell)\n--\n\nOne element of `dsumcw1d`: `lattice::sum_part`."};

PyMethodDef dsumcw1d_shift_scalar_def = {
    "dsumcw1d_shift_scalar", QX_FASTCALL(dsumcw1d_shift_scalar),
    "dsumcw1d_shift_scalar(m, k, q, a, r, shell)\n--\n\nOne element of `dsumcw1d_shift`: `lattice::sum_part`."};

PyMethodDef dsumcw2d_scalar_def = {
    "dsumcw2d_scalar", QX_FASTCALL(dsumcw2d_scalar),
    "dsumcw2d_scalar(m, k, q, a, r, shell)\n--\n\nOne element of `dsumcw2d`: `lattice::sum_part`."};

#undef QX_FASTCALL

}  // namespace quorix_py::ufunc::fast_paths
