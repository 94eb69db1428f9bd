// Mie coefficients of layered spheres in record / context form: `mie` returns
// the 2 x 2 block of one degree with a `MieContext` that pushes tangents of
// the size parameters and materials forward, pulls cotangents back and saves
// its residual.
#include "py/coeffs.hpp"

#include "core/coeffs/mie/mie.hpp"
#include "core/coeffs/mie/saved.hpp"
#include "core/fpenv/restore.hpp"
#include "py/args.hpp"
#include "py/records.hpp"

namespace quorix_py::coeffs {

namespace {

namespace mie_core = quorix_core::coeffs::mie;
using mie_core::MieResidual;
using quorix_core::coeffs::small::Mat2;
using records::Complex;
using MieObject = holder::Object<MieResidual>;

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// A 2 x 2 block (column-major) as a C-ordered (2, 2) complex128 array.
Ref block_array(const Mat2& m) {
  constexpr std::size_t kShape[2] = {2, 2};
  return broadcast::shaped(std::vector<Complex>{m(0, 0), m(0, 1), m(1, 0), m(1, 1)}, kShape);
}

// A 1-D array owning `values`.
template <class T>
Ref vector_array(std::vector<T>&& values) {
  const std::size_t shape[1] = {values.size()};
  return broadcast::shaped(std::move(values), shape);
}

// Layer tangents: the four arguments converted (and named) first, then
// checked against b interfaces.
args::LayerTangents layer_tangents(std::size_t b, PyObject* sizes, PyObject* epsilon, PyObject* mu,
                                   PyObject* kappa) {
  Ref s = bind::argument("sizes", [&] { return convert::real_tangent_array(sizes); });
  Ref e = bind::argument("epsilon", [&] { return convert::cotangent_array(epsilon); });
  Ref m = bind::argument("mu", [&] { return convert::cotangent_array(mu); });
  Ref k = bind::argument("kappa", [&] { return convert::cotangent_array(kappa); });
  return args::layer_tangents(b, s.get(), e.get(), m.get(), k.get());
}

// ---- MieContext ----------------------------------------------------------------

PyObject* mie_type = nullptr;

constexpr bind::Param kBoundariesParams[] = {{"boundaries"}};
constexpr bind::Signature kStateSpecSig{"MieContext._state_spec()", kBoundariesParams};
constexpr bind::Signature kFromStateSig{"MieContext._from_state()", holder::kStateParams};
constexpr bind::Param kTangentParams[] = {{"sizes"}, {"epsilon"}, {"mu"}, {"kappa"}};
constexpr bind::Signature kPushforwardSig{"MieContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullbackSig{"MieContext.pullback()", records::kCotangentParams};

PyObject* mie_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [boundaries_obj] = bind::fastcall<1>(kStateSpecSig, args, nargsf, kwnames);
    const std::uint64_t b = bind::argument("boundaries", [&] { return records::uint64(boundaries_obj); });
    const std::uint64_t size = records::unwrap(mie_core::saved::state_size(b));
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

PyObject* mie_state(PyObject* self, PyObject*) { return holder::state_method<MieResidual>(self); }

const registry::ClassSpec& mie_class();

PyObject* mie_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* type = registry::type_object(mie_class());
    return holder::from_state_method<MieResidual>(type, kFromStateSig, args, nargsf, kwnames);
  });
}

PyObject* mie_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [sizes, epsilon, mu, kappa] = bind::fastcall<4>(kPushforwardSig, args, nargsf, kwnames);
    const MieResidual& residual = MieObject::get(self);
    const args::LayerTangents t = layer_tangents(residual.sizes.size(), sizes, epsilon, mu, kappa);
    quorix_core::fpenv::Restore guard;
    const Mat2 d = context::detached([&] { return residual.pushforward(t.radii, t.materials); });
    return block_array(d).release();
  });
}

PyObject* mie_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    constexpr std::size_t kShape[2] = {2, 2};
    Mat2 c;
    {
      // read into locals while the array is held; the lock is released below
      const convert::View<Complex> v = convert::finite_cotangent(cotangent, kShape);
      for (std::size_t col = 0; col < 2; ++col)
        for (std::size_t row = 0; row < 2; ++row) c(row, col) = v(row, col);
    }
    cotangent = Ref();
    quorix_core::fpenv::Restore guard;
    const MieResidual& residual = MieObject::get(self);
    mie_core::MieGradient g = context::detached([&] { return residual.pullback(c); });
    Ref out = check(PyTuple_New(4));
    PyTuple_SET_ITEM(out.get(), 0, vector_array(std::move(g.sizes)).release());
    PyTuple_SET_ITEM(out.get(), 1, vector_array(std::move(g.epsilon)).release());
    PyTuple_SET_ITEM(out.get(), 2, vector_array(std::move(g.mu)).release());
    PyTuple_SET_ITEM(out.get(), 3, vector_array(std::move(g.kappa)).release());
    return out.release();
  });
}

PyMethodDef kMieMethods[] = {
    {"_state_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&mie_state_spec)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_state_spec(boundaries)\n--\n\n"},
    {"_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&mie_state)), METH_NOARGS,
     "_state($self)\n--\n\n"},
    {"_from_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&mie_from_state)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(mie_pushforward), "pushforward($self, sizes, epsilon, mu, kappa)\n--\n\n"},
    {"pullback", QX_FASTCALL(mie_pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kMieSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&MieObject::dealloc)},
    {Py_tp_methods, kMieMethods},
    {0, nullptr},
};
PyType_Spec kMieSpec = {"quorixfast._native.MieContext", sizeof(MieObject), 0, registry::kContextFlags, kMieSlots};
const registry::ClassSpec kMieClass{"MieContext", &kMieSpec, &mie_type};
const registry::ClassSpec& mie_class() { return kMieClass; }

// ---- mie ---------------------------------------------------------------------

constexpr bind::Param kMieParams[] = {{"l"}, {"sizes"}, {"epsilon"}, {"mu"}, {"kappa"}};
constexpr bind::Signature kMieSig{"mie()", kMieParams};

PyObject* mie(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [l_obj, sizes_obj, epsilon_obj, mu_obj, kappa_obj] = bind::fastcall<5>(kMieSig, args, nargsf, kwnames);
    const std::uint32_t l = bind::argument("l", [&] { return records::uint32(l_obj); });
    Ref sizes = bind::argument("sizes", [&] { return convert::typed_array<double>(sizes_obj, 1); });
    Ref epsilon = bind::argument("epsilon", [&] { return convert::typed_array<Complex>(epsilon_obj, 1); });
    Ref mu = bind::argument("mu", [&] { return convert::typed_array<Complex>(mu_obj, 1); });
    Ref kappa = bind::argument("kappa", [&] { return convert::typed_array<Complex>(kappa_obj, 1); });
    const std::vector<double> x = convert::view<double>(sizes).to_vector();
    const std::vector<args::Material> materials = args::materials(epsilon, mu, kappa);
    quorix_core::fpenv::Restore guard;
    MieResidual residual = context::detached([&] { return mie_core::mie(l, x, materials); });
    Ref block = block_array(residual.block);
    Ref object = MieObject::wrap(registry::type_object(kMieClass), std::move(residual));
    return records::pair(std::move(block), std::move(object)).release();
  });
}

PyMethodDef kFunctionDefs[] = {
    {"mie", QX_FASTCALL(mie),
     "mie(l, sizes, epsilon, mu, kappa)\n--\n\n"
     "Record the Mie coefficients of a layered sphere: `coeffs::mie`."},
};

#undef QX_FASTCALL

}  // namespace

const registry::ClassSpec* const kClasses[1] = {&kMieClass};
PyMethodDef* const kFunctions[1] = {&kFunctionDefs[0]};

}  // namespace quorix_py::coeffs
