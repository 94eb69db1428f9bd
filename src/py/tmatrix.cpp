// T-matrices of layered cylinders in record / context form: `cylinder`
// returns the (2N, 2N) T-matrix (C order) with a `CylinderContext` whose
// pushforward returns a (2N, 2N) tangent in Fortran order and whose pullback
// reads only the 2 x 2 diagonal blocks of its cotangent. Both large results
// are zero-filled buffers handed to NumPy without copying.
#include "py/tmatrix.hpp"

#include "core/fpenv/restore.hpp"
#include "core/tmatrix/cylinder/cylinder.hpp"
#include "py/args.hpp"
#include "py/records.hpp"

namespace quorix_py::tmatrix {

namespace {

namespace cyl = quorix_core::tmatrix::cylinder;
using cyl::CylinderResidual;
using quorix_core::coeffs::small::Mat2;
using records::Complex;
using CylinderObject = holder::Object<CylinderResidual>;

// Expands to the two PyMethodDef fields after the name, the function pointer cast through void*
// and the fastcall-with-keywords flags, so each table entry stays short. It is undefined right
// after the table.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// Type-object slot that kCylinderClass holds by address.
PyObject* cylinder_type = nullptr;

constexpr bind::Param kStateSpecParams[] = {{"kz_count"}, {"mmax"}, {"boundaries"}};
constexpr bind::Signature kStateSpecSig{"CylinderContext._state_spec()", kStateSpecParams};
constexpr bind::Signature kFromStateSig{"CylinderContext._from_state()", holder::kStateParams};
constexpr bind::Param kTangentParams[] = {{"kzs"}, {"k0"}, {"radii"}, {"epsilon"}, {"mu"}, {"kappa"}};
constexpr bind::Signature kPushforwardSig{"CylinderContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullbackSig{"CylinderContext.pullback()", records::kCotangentParams};

// Returns how many state entries a saved CylinderContext needs for the given kz count, mmax and
// boundary count. unwrap turns the core's Result into that size or into a raised error.
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [k_obj, mmax_obj, b_obj] = bind::fastcall<3>(kStateSpecSig, args, nargsf, kwnames);
    const std::uint64_t k = bind::argument("kz_count", [&] { return records::uint64(k_obj); });
    const std::uint64_t mmax = bind::argument("mmax", [&] { return records::uint64(mmax_obj); });
    const std::uint64_t b = bind::argument("boundaries", [&] { return records::uint64(b_obj); });
    quorix_core::fpenv::Restore guard;
    const std::uint64_t size = records::unwrap(CylinderResidual::state_size(k, mmax, b));
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

// Forward-declared because from_state needs the class, while kCylinderClass is defined only after
// the QX_SAVED_CONTEXT_TYPE expansion that names from_state. Unlike the sphere and metric classes,
// it is not declared in tmatrix.hpp.
const registry::ClassSpec& cylinder_class();

// Rebuilds a CylinderContext from saved state through the shared holder helper, given this file's
// type object.
PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* type = registry::type_object(cylinder_class());
    return holder::from_state_method<CylinderResidual>(type, kFromStateSig, args, nargsf, kwnames);
  });
}

// Every argument is converted, each under its own name, before the residual is read or the guard
// taken. The kzs, k0 and radii tangents are real; the epsilon, mu and kappa tangents are complex.
PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [kzs, k0, radii, epsilon, mu, kappa] = bind::fastcall<6>(kPushforwardSig, args, nargsf, kwnames);
    Ref dkzs = bind::argument("kzs", [&] { return convert::real_tangent_array(kzs); });
    Ref dk0 = bind::argument("k0", [&] { return convert::real_tangent_array(k0); });
    Ref dradii = bind::argument("radii", [&] { return convert::real_tangent_array(radii); });
    Ref deps = bind::argument("epsilon", [&] { return convert::cotangent_array(epsilon); });
    Ref dmu = bind::argument("mu", [&] { return convert::cotangent_array(mu); });
    Ref dkappa = bind::argument("kappa", [&] { return convert::cotangent_array(kappa); });
    const CylinderResidual& residual = CylinderObject::get(self);
    quorix_core::fpenv::Restore guard;
    // The kzs tangent must have the recorded kz count. For example, a context recorded with 5
    // wavenumbers needs a 5-element tangent.
    const std::vector<double> tkzs = convert::vector_tangent<double>(dkzs, residual.kz_count);
    // The empty shape asks for a scalar, so the k0 tangent is a single finite value read through
    // data.
    const double tk0 = *convert::finite_tangent<double>(dk0, {}).data;
    // The radii and material tangents are sized from the recorded boundary count.
    const args::LayerTangents t =
        args::layer_tangents(residual.boundaries, dradii.get(), deps.get(), dmu.get(), dkappa.get());
    auto d = context::detached([&] {
      // ColumnMajor here and false below give the tangent in Fortran order, unlike the C-order
      // T-matrix returned by cylinder.
      return residual.pushforward(tkzs, tk0, t.radii, t.materials, cyl::Layout::ColumnMajor);
    });
    return convert::zeroed_matrix(std::move(d), false).release();
  });
}

// Maps a cotangent of the T-matrix to gradients in the order pushforward takes its inputs: kzs,
// k0, radii, epsilon, mu, kappa.
PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    const CylinderResidual& residual = CylinderObject::get(self);
    quorix_core::fpenv::Restore guard;
    // One 2 x 2 block is taken per recorded block, so the cotangent must be square with twice that
    // many rows. diagonal_blocks drops the cotangent reference before the detached call.
    const std::vector<Mat2> blocks = diagonal_blocks(cotangent, residual.blocks.size());
    cyl::CylinderGradient g = context::detached([&] { return residual.pullback_blocks(blocks); });
    // PyTuple_SET_ITEM steals a reference, hence each release. If a later check throws, out still
    // owns the items set so far and frees them.
    Ref out = check(PyTuple_New(6));
    PyTuple_SET_ITEM(out.get(), 0, records::vector_array(std::move(g.kzs)).release());
    PyTuple_SET_ITEM(out.get(), 1, check(PyFloat_FromDouble(g.k0)).release());
    PyTuple_SET_ITEM(out.get(), 2, records::vector_array(std::move(g.layers.radii)).release());
    PyTuple_SET_ITEM(out.get(), 3, records::vector_array(std::move(g.layers.epsilon)).release());
    PyTuple_SET_ITEM(out.get(), 4, records::vector_array(std::move(g.layers.mu)).release());
    PyTuple_SET_ITEM(out.get(), 5, records::vector_array(std::move(g.layers.kappa)).release());
    return out.release();
  });
}

// Wires state_spec, from_state, pushforward and pullback, with text signatures for the first and
// third, into the CylinderContext spec that kCylinderClass points to.
QX_SAVED_CONTEXT_TYPE(CylinderContext, CylinderResidual, state_spec, "_state_spec(kz_count, mmax, boundaries)",
                      from_state, pushforward, "pushforward($self, kzs, k0, radii, epsilon, mu, kappa)", pullback)
const registry::ClassSpec kCylinderClass{"CylinderContext", &kCylinderContextSpec, &cylinder_type};
const registry::ClassSpec& cylinder_class() { return kCylinderClass; }

constexpr bind::Param kCylinderParams[] = {{"kzs"}, {"mmax"}, {"k0"}, {"radii"}, {"epsilon"}, {"mu"}, {"kappa"}};
constexpr bind::Signature kCylinderSig{"cylinder()", kCylinderParams};

// Arguments are converted with the lock held and copied under the guard; only the core call runs
// detached. Returns the pair (matrix, CylinderContext).
PyObject* cylinder(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [kzs_obj, mmax_obj, k0_obj, radii_obj, epsilon_obj, mu_obj, kappa_obj] =
        bind::fastcall<7>(kCylinderSig, args, nargsf, kwnames);
    Ref kzs = bind::argument("kzs", [&] { return convert::typed_array<double>(kzs_obj, 1); });
    const std::uint32_t mmax = bind::argument("mmax", [&] { return records::uint32(mmax_obj); });
    const double k0 = bind::argument("k0", [&] { return records::real_number(k0_obj); });
    args::LayerArrays layers("radii", radii_obj, epsilon_obj, mu_obj, kappa_obj);
    quorix_core::fpenv::Restore guard;
    // kzs and the layer arrays are copied into vectors before detaching, so the core works only on
    // these copies while the lock is released.
    const std::vector<double> kz_values = convert::view<double>(kzs).to_vector();
    const args::LayerArrays::Copied c = layers.copy();
    cyl::Cylinder result = context::detached(
        [&] { return cyl::cylinder(kz_values, mmax, k0, c.sizes, c.materials, cyl::Layout::RowMajor); });
    // true selects C order to match RowMajor above; the matrix buffer is moved in, not copied.
    Ref matrix = convert::zeroed_matrix(std::move(result.matrix), true);
    // The residual moves into the new context object, where later pushforward and pullback calls
    // read it back through CylinderObject::get.
    Ref object = CylinderObject::wrap(registry::type_object(kCylinderClass), std::move(result.residual));
    return records::pair(std::move(matrix), std::move(object)).release();
  });
}

PyMethodDef kFunctionDefs[] = {
    {"cylinder", QX_FASTCALL(cylinder),
     "cylinder(kzs, mmax, k0, radii, epsilon, mu, kappa)\n--\n\n"
     "Record the T-matrix of a layered cylinder: `tmatrix::cylinder`."},
};

#undef QX_FASTCALL

}  // namespace

// The view lives in an inner scope, so it is gone before the cotangent reference is dropped at the
// end.
std::vector<Mat2> diagonal_blocks(Ref& cotangent, std::size_t count) {
  const std::size_t shape[2] = {2 * count, 2 * count};
  std::vector<Mat2> blocks;
  {
    // Shape and finiteness are checked over the whole array. For example, count = 3 requires shape
    // (6, 6) and raises on a non-finite entry even outside the blocks.
    const convert::View<Complex> v = convert::finite_cotangent(cotangent, shape);
    blocks.reserve(count);
    // at forwards to the view, so block_cotangent can read any (row, column) of the full
    // cotangent.
    auto at = [&](std::uint64_t r, std::uint64_t c) { return v(r, c); };
    // Block j comes from block_cotangent through the accessor; with count = 3 there are blocks j =
    // 0, 1, 2.
    for (std::uint64_t j = 0; j < count; ++j) blocks.push_back(quorix_core::tmatrix::block_cotangent(j, at));
  }
  // Dropping the reference after the view's scope has closed is what lets callers release the lock
  // right after returning.
  cotangent = Ref();
  return blocks;
}

// Class order is cylinder, sphere, metric, and the function list follows the same order.
const registry::ClassSpec* const kClasses[3] = {&kCylinderClass, &kSphereClass, &kMetricClass};
PyMethodDef* const kFunctions[3] = {&kFunctionDefs[0], &kSphereFunction, &kMetricFunction};

}  // namespace quorix_py::tmatrix
