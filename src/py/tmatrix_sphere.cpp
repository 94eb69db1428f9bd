// T-matrices of layered spheres in record / context form: `sphere` returns the
// (N, N) T-matrix (C order) with a `SphereContext` whose pushforward returns an
// (N, N) tangent (C order) and whose pullback reads only the 2 x 2 diagonal
// blocks of its cotangent. Both large results are zero-filled buffers handed
// to NumPy without copying: at lmax = 128 one of them is 17.7 GB.
#include "core/fpenv/restore.hpp"
#include "core/tmatrix/sphere/sphere.hpp"
#include "py/args.hpp"
#include "py/records.hpp"
#include "py/tmatrix.hpp"

namespace quorix_py::tmatrix {

namespace {

namespace sph = quorix_core::tmatrix::sphere;
using quorix_core::coeffs::small::Mat2;
using records::Complex;
using sph::SphereResidual;
using SphereObject = holder::Object<SphereResidual>;

// Type-object slot that kSphereClass holds by address.
PyObject* sphere_type = nullptr;

constexpr bind::Param kStateSpecParams[] = {{"lmax"}, {"boundaries"}};
constexpr bind::Signature kStateSpecSig{"SphereContext._state_spec()", kStateSpecParams};
constexpr bind::Signature kFromStateSig{"SphereContext._from_state()", holder::kStateParams};
constexpr bind::Param kTangentParams[] = {{"k0"}, {"radii"}, {"epsilon"}, {"mu"}, {"kappa"}};
constexpr bind::Signature kPushforwardSig{"SphereContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullbackSig{"SphereContext.pullback()", records::kCotangentParams};

// Returns the saved-state size of a SphereContext for the given lmax and boundary count, or raises
// the core's error through unwrap.
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [lmax_obj, b_obj] = bind::fastcall<2>(kStateSpecSig, args, nargsf, kwnames);
    const std::uint64_t lmax = bind::argument("lmax", [&] { return records::uint64(lmax_obj); });
    const std::uint64_t b = bind::argument("boundaries", [&] { return records::uint64(b_obj); });
    quorix_core::fpenv::Restore guard;
    const std::uint64_t size = records::unwrap(SphereResidual::state_size(lmax, b));
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

// kSphereClass is declared in tmatrix.hpp, so it can be named here before its definition at the
// end of the file.
PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* type = registry::type_object(kSphereClass);
    return holder::from_state_method<SphereResidual>(type, kFromStateSig, args, nargsf, kwnames);
  });
}

// Same pattern as the cylinder pushforward but without a kzs tangent; all arguments are converted
// before the guard is taken.
PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [k0, radii, epsilon, mu, kappa] = bind::fastcall<5>(kPushforwardSig, args, nargsf, kwnames);
    Ref dk0 = bind::argument("k0", [&] { return convert::real_tangent_array(k0); });
    Ref dradii = bind::argument("radii", [&] { return convert::real_tangent_array(radii); });
    Ref deps = bind::argument("epsilon", [&] { return convert::cotangent_array(epsilon); });
    Ref dmu = bind::argument("mu", [&] { return convert::cotangent_array(mu); });
    Ref dkappa = bind::argument("kappa", [&] { return convert::cotangent_array(kappa); });
    const SphereResidual& residual = SphereObject::get(self);
    quorix_core::fpenv::Restore guard;
    // The empty shape asks for a scalar, so the k0 tangent is one finite value.
    const double tk0 = *convert::finite_tangent<double>(dk0, {}).data;
    const args::LayerTangents t =
        args::layer_tangents(residual.radii.size(), dradii.get(), deps.get(), dmu.get(), dkappa.get());
    // RowMajor here and true below give a C-order tangent, unlike the cylinder's column-major
    // tangent.
    auto d = context::detached([&] { return residual.pushforward(tk0, t.radii, t.materials, sph::Layout::RowMajor); });
    return convert::zeroed_matrix(std::move(d), true).release();
  });
}

// Returns gradients in the order pushforward takes its inputs: k0, radii, epsilon, mu, kappa.
PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    const SphereResidual& residual = SphereObject::get(self);
    quorix_core::fpenv::Restore guard;
    // The residual's degree list has one entry per degree, so its size is lmax.
    const std::uint64_t lmax = residual.degrees.size();
    // There are lmax * (lmax + 2) blocks. For example, lmax = 1 gives 3 blocks and a (6, 6)
    // cotangent, and lmax = 2 gives 8 blocks and a (16, 16) cotangent.
    const std::vector<Mat2> blocks = diagonal_blocks(cotangent, lmax * (lmax + 2));
    sph::SphereGradient g = context::detached([&] { return residual.pullback_blocks(blocks); });
    // PyTuple_SET_ITEM steals a reference, hence each release. Items already set are freed with
    // out if a later check throws.
    Ref out = check(PyTuple_New(5));
    PyTuple_SET_ITEM(out.get(), 0, check(PyFloat_FromDouble(g.k0)).release());
    PyTuple_SET_ITEM(out.get(), 1, records::vector_array(std::move(g.radii)).release());
    PyTuple_SET_ITEM(out.get(), 2, records::vector_array(std::move(g.epsilon)).release());
    PyTuple_SET_ITEM(out.get(), 3, records::vector_array(std::move(g.mu)).release());
    PyTuple_SET_ITEM(out.get(), 4, records::vector_array(std::move(g.kappa)).release());
    return out.release();
  });
}

QX_SAVED_CONTEXT_TYPE(SphereContext, SphereResidual, state_spec, "_state_spec(lmax, boundaries)",
                      from_state, pushforward, "pushforward($self, k0, radii, epsilon, mu, kappa)", pullback)

constexpr bind::Param kSphereParams[] = {{"lmax"}, {"k0"}, {"radii"}, {"epsilon"}, {"mu"}, {"kappa"}};
constexpr bind::Signature kSphereSig{"sphere()", kSphereParams};

// Returns (matrix, SphereContext). Conversion, the count check and the copies happen with the lock
// held; only the core evaluation is detached.
PyObject* sphere(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [lmax_obj, k0_obj, radii_obj, epsilon_obj, mu_obj, kappa_obj] =
        bind::fastcall<6>(kSphereSig, args, nargsf, kwnames);
    const std::uint32_t lmax = bind::argument("lmax", [&] { return records::uint32(lmax_obj); });
    const double k0 = bind::argument("k0", [&] { return records::real_number(k0_obj); });
    args::LayerArrays layers("radii", radii_obj, epsilon_obj, mu_obj, kappa_obj);
    // The material count is taken from the layer arrays before the guard, so it is ready for the
    // count check.
    const std::size_t material_count = layers.material_count();
    quorix_core::fpenv::Restore guard;
    // What the lengths alone decide comes before the copies.
    context::held([&] { return sph::check_counts(lmax, k0, layers.size_count(), material_count); });
    // The copy happens only after the counts pass, so an inconsistent call raises without copying
    // any layer data.
    const args::LayerArrays::Copied c = layers.copy();
    sph::Sphere result =
        context::detached([&] { return sph::sphere(lmax, c.sizes, c.materials, k0, sph::Layout::RowMajor); });
    // true gives the C order of RowMajor; the buffer is moved in, not copied.
    Ref matrix = convert::zeroed_matrix(std::move(result.matrix), true);
    // The residual moves into the new SphereContext that pushforward and pullback read back
    // through SphereObject::get.
    Ref object = SphereObject::wrap(registry::type_object(kSphereClass), std::move(result.residual));
    return records::pair(std::move(matrix), std::move(object)).release();
  });
}

}  // namespace

// The function is cast through void* to PyCFunction, with the fastcall-with-keywords flags giving
// CPython its real signature.
PyMethodDef kSphereFunction = {"sphere",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&sphere)),
                               METH_FASTCALL | METH_KEYWORDS,
                               "sphere(lmax, k0, radii, epsilon, mu, kappa)\n--\n\n"
                               "Record the T-matrix of a layered sphere: `tmatrix::sphere`."};
// Binds the Python class name, the spec from the QX_SAVED_CONTEXT_TYPE expansion and the type
// slot.
const registry::ClassSpec kSphereClass{"SphereContext", &kSphereContextSpec, &sphere_type};

}  // namespace quorix_py::tmatrix
