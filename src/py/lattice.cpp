// Lattice geometry for Python: the points of a cube, a wavevector in the first
// Brillouin zone and the diffraction orders inside a circle. Arguments are
// checked and copied under the interpreter lock; only the core call runs
// without it.
#include "py/lattice.hpp"

#include "core/fpenv/restore.hpp"
#include "core/lattice/geometry.hpp"
#include "py/bind.hpp"
#include "py/broadcast.hpp"
#include "py/context.hpp"
#include "py/convert.hpp"
#include "py/records.hpp"

namespace quorix_py::lattice {

namespace {

namespace geometry = quorix_core::lattice::geometry;
using quorix_core::Error;
using quorix_core::lattice::Matrix3;
using quorix_core::lattice::Vector3;

// Raised by first_brillouin when dim is not 2 or 3, or when k is not of length dim, or b is not
// dim x dim.
inline constexpr const char* kMatchDimension = "wavevector and lattice must match dimension";
inline constexpr const char* kShape22 = "reciprocal lattice requires shape (2, 2)";

// A flat list of `width` integers per point as a (count, width) int64 array.
Ref points(std::vector<std::int64_t>&& flat, std::size_t width) {
  // Each row holds `width` integers, so the row count is the flat length divided by width. For
  // example, 9 points in 2D arrive as 18 integers and give shape (9, 2).
  const std::size_t shape[2] = {flat.size() / width, width};
  return broadcast::shaped(std::move(flat), shape);
}

// The parameter names in positional order. fastcall binds each slot either by position or by
// keyword.
constexpr bind::Param kCubeParams[] = {{"dim"}, {"n"}, {"edge"}};
constexpr bind::Signature kCubeSig{"lattice_cube()", kCubeParams};

PyObject* lattice_cube(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // The three objects come back in the order of kCubeParams and are converted one by one before
    // the floating-point guard is set up.
    auto [dim_obj, n_obj, edge_obj] = bind::fastcall<3>(kCubeSig, args, nargsf, kwnames);
    const std::uint64_t dim = bind::argument("dim", [&] { return records::uint64(dim_obj); });
    const std::int64_t n = bind::argument("n", [&] { return records::int64(n_obj); });
    const bool edge = bind::argument("edge", [&] { return records::flag(edge_obj); });
    // The guard lives until the lambda returns, so it covers both the core call and the array
    // build.
    quorix_core::fpenv::Restore guard;
    std::vector<std::int64_t> flat = context::detached([&] { return geometry::cube(dim, n, edge); });
    // release hands the new reference to the interpreter as the function result.
    return points(std::move(flat), dim).release();
  });
}

constexpr bind::Param kBrillouinParams[] = {{"k"}, {"b"}, {"dim"}, {"n"}};
constexpr bind::Signature kBrillouinSig{"first_brillouin()", kBrillouinParams};

PyObject* first_brillouin(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [k_obj, b_obj, dim_obj, n_obj] = bind::fastcall<4>(kBrillouinSig, args, nargsf, kwnames);
    // k is converted with rank 1 and b with rank 2, which matches the shape indices read below.
    Ref k_array = bind::argument("k", [&] { return convert::typed_array<double>(k_obj, 1); });
    Ref b_array = bind::argument("b", [&] { return convert::typed_array<double>(b_obj, 2); });
    const std::uint64_t dim = bind::argument("dim", [&] { return records::uint64(dim_obj); });
    const std::uint64_t n = bind::argument("n", [&] { return records::uint64(n_obj); });
    quorix_core::fpenv::Restore guard;
    const convert::View<double> k_view = convert::view<double>(k_array);
    const convert::View<double> b_view = convert::view<double>(b_array);
    // All three shape checks happen here, before any element is read. For example, dim 2 with a 3
    // x 3 b is rejected.
    if (dim < 2 || dim > 3 || k_view.shape[0] != dim || b_view.shape[0] != dim || b_view.shape[1] != dim) {
      context::raise(Error::invalid_input(kMatchDimension));
    }
    // Zero-initialised, so for dim 2 the third components of k and b stay 0 when passed to the
    // core.
    Vector3 k{};
    Matrix3 b{};
    for (std::size_t i = 0; i < dim; ++i) {
      // k is read through its stride in element units, so a non-contiguous view is copied
      // correctly.
      k[i] = k_view.data[static_cast<std::ptrdiff_t>(i) * k_view.strides[0]];
      for (std::size_t j = 0; j < dim; ++j) b[i][j] = b_view(i, j);
    }
    // The core returns a full Vector3. Only its first dim components are copied into the (dim,)
    // result.
    const Vector3 reduced = context::detached([&] { return geometry::first_brillouin(k, b, dim, n); });
    const std::size_t shape[1] = {dim};
    return broadcast::shaped(std::vector<double>(reduced.begin(), reduced.begin() + static_cast<std::ptrdiff_t>(dim)),
                             shape)
        .release();
  });
}

constexpr bind::Param kOrdersParams[] = {{"b"}, {"radius"}};
constexpr bind::Signature kOrdersSig{"diffraction_orders()", kOrdersParams};

PyObject* diffraction_orders(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [b_obj, radius_obj] = bind::fastcall<2>(kOrdersSig, args, nargsf, kwnames);
    Ref b_array = bind::argument("b", [&] { return convert::typed_array<double>(b_obj, 2); });
    const double radius = bind::argument("radius", [&] { return records::real_number(radius_obj); });
    quorix_core::fpenv::Restore guard;
    const convert::View<double> b = convert::view<double>(b_array);
    // Only a 2 x 2 b is accepted, whatever dimension the other functions allow.
    if (b.shape[0] != 2 || b.shape[1] != 2) context::raise(Error::invalid_input(kShape22));
    // The matrix is flattened row by row: first row, then second row.
    const std::array<double, 4> rows = {b(0, 0), b(0, 1), b(1, 0), b(1, 1)};
    std::vector<std::int64_t> flat = context::detached([&] { return geometry::diffraction_orders(rows, radius); });
    return points(std::move(flat), 2).release();
  });
}

// The double cast passes a fastcall-with-keywords function through the PyCFunction slot. The flags
// tell CPython the real signature.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// kFunctions below refers to these entries by index, so their order (diffraction_orders,
// first_brillouin, lattice_cube) must stay in step with it.
PyMethodDef kFunctionDefs[] = {
    {"diffraction_orders", QX_FASTCALL(diffraction_orders),
     "diffraction_orders(b, radius)\n--\n\n"
     "The diffraction orders inside a circle of a 2D lattice: `lattice::diffraction_orders`."},
    {"first_brillouin", QX_FASTCALL(first_brillouin),
     "first_brillouin(k, b, dim, n)\n--\n\n"
     "A wavevector reduced to the first Brillouin zone in 2D or 3D: `lattice::first_brillouin`."},
    {"lattice_cube", QX_FASTCALL(lattice_cube),
     "lattice_cube(dim, n, edge)\n--\n\n"
     "All integer points of a cube, or its boundary only: `lattice::cube`."},
};

#undef QX_FASTCALL

}  // namespace

const registry::ClassSpec* const kClasses[3] = {&kLatticeExpansionContextClass,
                                                &kLatticeExpansionFromTableContextClass, &kLatticeSumContextClass};
// Interleaves entries from the four function tables. The 8 slots are the 2 expansion, 3 geometry,
// 1 table and 2 sum entries.
PyMethodDef* const kFunctions[8] = {&kExpansionFunctionDefs[0], &kFunctionDefs[0],      &kFunctionDefs[1],
                                    &kFunctionDefs[2],          &kExpansionFunctionDefs[1], &kTableFunctionDefs[0],
                                    &kSumFunctionDefs[0],       &kSumFunctionDefs[1]};

}  // namespace quorix_py::lattice
