// Mie coefficients of layered spheres in record / context form: `mie` returns
// the 2 x 2 block of one degree with a `MieContext` that pushes tangents of
// the size parameters and materials forward, pulls cotangents back and saves
// its residual.
#include "py/coeffs.hpp"

#include "core/coeffs/mie/mie.hpp"
#include "core/coeffs/mie/saved.hpp"
#include "core/coeffs/mie_cyl/mie_cyl.hpp"
#include "core/coeffs/mie_cyl/saved.hpp"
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

// Fills the function-pointer and flag fields of a PyMethodDef entry: the fastcall function is cast
// through void* to PyCFunction and flagged METH_FASTCALL | METH_KEYWORDS. The static entries below
// spell the cast out themselves because they also need METH_STATIC.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// A 2 x 2 block (column-major) as a C-ordered (2, 2) complex128 array.
Ref block_array(const Mat2& m) {
  // A (2, 2) array needs four elements.
  constexpr std::size_t kShape[2] = {2, 2};
  // The elements are listed row by row, m(0,0), m(0,1), m(1,0), m(1,1), which is the element order
  // of a C-ordered (2, 2) array whatever the storage order of Mat2.
  return broadcast::shaped(std::vector<Complex>{m(0, 0), m(0, 1), m(1, 0), m(1, 1)}, kShape);
}

// The four layer-tangent arguments converted (each named on failure).
struct LayerTangentArguments {
  // sizes is converted as a real tangent array; epsilon, mu and kappa as complex128 arrays.
  Ref sizes, epsilon, mu, kappa;

  // The converters run in member order, sizes then epsilon, mu, kappa, so the first argument that
  // fails is the one named. sizes_name is a parameter so that the cylinder binding can report
  // "radii" instead of "sizes".
  LayerTangentArguments(const char* sizes_name, PyObject* s, PyObject* e, PyObject* m, PyObject* k)
      : sizes(bind::argument(sizes_name, [&] { return convert::real_tangent_array(s); })),
        epsilon(bind::argument("epsilon", [&] { return convert::cotangent_array(e); })),
        mu(bind::argument("mu", [&] { return convert::cotangent_array(m); })),
        kappa(bind::argument("kappa", [&] { return convert::cotangent_array(k); })) {}

  // Checked against b interfaces.
  args::LayerTangents check(std::size_t b) const {
    // b is the interface count of the recorded residual, so tangents are checked against the
    // layout the context was recorded with, not against each other alone.
    return args::layer_tangents(b, sizes.get(), epsilon.get(), mu.get(), kappa.get());
  }
};

// A finite (2, 2) cotangent copied into a block (column-major) while the
// array is held: the interpreter lock is released only afterwards.
Mat2 block_cotangent(Ref& cotangent) {
  // finite_cotangent raises the ValueError "cotangent must be finite with shape (2, 2)" when the
  // shape differs or any entry is not finite.
  constexpr std::size_t kShape[2] = {2, 2};
  const convert::View<Complex> v = convert::finite_cotangent(cotangent, kShape);
  Mat2 c;
  // Copying index by index through v(row, col) makes the result independent of the strides and
  // order of the incoming array.
  for (std::size_t col = 0; col < 2; ++col)
    for (std::size_t row = 0; row < 2; ++row) c(row, col) = v(row, col);
  return c;
}

// (leading scalars..., sizes, epsilon, mu, kappa) as a tuple of new objects.
Ref layer_gradient_tuple(std::initializer_list<double> leading, std::vector<double>&& sizes,
                         std::vector<Complex>&& epsilon, std::vector<Complex>&& mu, std::vector<Complex>&& kappa) {
  // Tuple length is the leading scalars plus four arrays: the sphere pullback passes no scalars
  // and gets 4 items, the cylinder passes kz and k0 and gets 6.
  Ref out = check(PyTuple_New(static_cast<Py_ssize_t>(leading.size() + 4)));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals the reference, hence release(); if a later item fails, out still owns
  // the partly filled tuple and drops it.
  for (double v : leading) PyTuple_SET_ITEM(out.get(), i++, check(PyFloat_FromDouble(v)).release());
  PyTuple_SET_ITEM(out.get(), i++, records::vector_array(std::move(sizes)).release());
  PyTuple_SET_ITEM(out.get(), i++, records::vector_array(std::move(epsilon)).release());
  PyTuple_SET_ITEM(out.get(), i++, records::vector_array(std::move(mu)).release());
  PyTuple_SET_ITEM(out.get(), i++, records::vector_array(std::move(kappa)).release());
  return out;
}

// `_state_spec(boundaries)`: the saved length for that many interfaces.
template <const bind::Signature& Sig, quorix_core::Result<std::uint64_t> (*StateSize)(std::uint64_t)>
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // Runs in guarded, so C++ exceptions become a set Python error and a null return.
  return guarded([&]() -> PyObject* {
    auto [boundaries_obj] = bind::fastcall<1>(Sig, args, nargsf, kwnames);
    // boundaries must convert to an unsigned 64-bit integer, otherwise the error names
    // "boundaries".
    const std::uint64_t b = bind::argument("boundaries", [&] { return records::uint64(boundaries_obj); });
    quorix_core::fpenv::Restore guard;
    // StateSize is the core function given as template argument; unwrap raises its error if the
    // size cannot be formed.
    const std::uint64_t size = records::unwrap(StateSize(b));
    // The saved length is returned as a Python int.
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

// The static `_from_state(state)` of the class `Class()`.
template <class R, const bind::Signature& Sig, const registry::ClassSpec& (*Class)()>
PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Class() is passed as a function so the template can name a class that is defined further
    // down; the registered type object is resolved at call time.
    PyObject* type = registry::type_object(Class());
    // The type is passed so the rebuilt object is an instance of that context class holding an R.
    return holder::from_state_method<R>(type, Sig, args, nargsf, kwnames);
  });
}

// ---- MieContext ----------------------------------------------------------------

PyObject* mie_type = nullptr;

// Shared by the sphere and cylinder _state_spec signatures.
constexpr bind::Param kBoundariesParams[] = {{"boundaries"}};
constexpr bind::Signature kStateSpecSig{"MieContext._state_spec()", kBoundariesParams};
constexpr bind::Signature kFromStateSig{"MieContext._from_state()", holder::kStateParams};
// Names in the order pushforward takes them positionally.
constexpr bind::Param kTangentParams[] = {{"sizes"}, {"epsilon"}, {"mu"}, {"kappa"}};
constexpr bind::Signature kPushforwardSig{"MieContext.pushforward()", kTangentParams};
// Both context pullbacks take the one cotangent parameter list from records.
constexpr bind::Signature kPullbackSig{"MieContext.pullback()", records::kCotangentParams};

// The unused second argument is the placeholder of a METH_NOARGS function.
PyObject* mie_state(PyObject* self, PyObject*) { return holder::state_method<MieResidual>(self); }

// Declared here because the _from_state entry of kMieMethods needs its address before kMieClass is
// defined.
const registry::ClassSpec& mie_class();

// Forward mode: maps tangents of the sizes and materials to the tangent of the recorded 2 x 2
// block.
PyObject* mie_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [sizes, epsilon, mu, kappa] = bind::fastcall<4>(kPushforwardSig, args, nargsf, kwnames);
    // All Python-side conversion happens here, with the lock held and before the floating-point
    // guard.
    const LayerTangentArguments arguments("sizes", sizes, epsilon, mu, kappa);
    const MieResidual& residual = MieObject::get(self);
    quorix_core::fpenv::Restore guard;
    // residual.sizes.size() gives the interface count the tangents must match.
    const args::LayerTangents t = arguments.check(residual.sizes.size());
    // The work captures only the checked tangents and the residual, so it can run with the
    // interpreter lock released.
    const Mat2 d = context::detached([&] { return residual.pushforward(t.radii, t.materials); });
    return block_array(d).release();
  });
}

// Reverse mode: maps a (2, 2) cotangent of the block to cotangents of sizes, epsilon, mu and
// kappa, returned as a 4-tuple.
PyObject* mie_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    const Mat2 c = block_cotangent(cotangent);
    // The array is dropped as soon as its values are in c; everything after reads only that native
    // copy.
    cotangent = Ref();
    quorix_core::fpenv::Restore guard;
    const MieResidual& residual = MieObject::get(self);
    // The gradient fields are moved into the result arrays, so g is not read again afterwards.
    mie_core::MieGradient g = context::detached([&] { return residual.pullback(c); });
    return layer_gradient_tuple({}, std::move(g.sizes), std::move(g.epsilon), std::move(g.mu), std::move(g.kappa))
        .release();
  });
}

// _state_spec and _from_state are METH_STATIC, so they are called on the class; the null entry
// ends the table.
PyMethodDef kMieMethods[] = {
    {"_state_spec", reinterpret_cast<PyCFunction>(
                        reinterpret_cast<void*>(&state_spec<kStateSpecSig, mie_core::saved::state_size>)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_state_spec(boundaries)\n--\n\n"},
    {"_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&mie_state)), METH_NOARGS,
     "_state($self)\n--\n\n"},
    {"_from_state", reinterpret_cast<PyCFunction>(
                        reinterpret_cast<void*>(&from_state<MieResidual, kFromStateSig, mie_class>)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(mie_pushforward), "pushforward($self, sizes, epsilon, mu, kappa)\n--\n\n"},
    {"pullback", QX_FASTCALL(mie_pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// The object is freed through the holder's dealloc, which owns the MieResidual.
PyType_Slot kMieSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&MieObject::dealloc)},
    {Py_tp_methods, kMieMethods},
    {0, nullptr},
};
// Fixed-size objects: basic size is the holder object, item size 0.
PyType_Spec kMieSpec = {"quorixfast._native.MieContext", sizeof(MieObject), 0, registry::kContextFlags, kMieSlots};
// Links the Python class name and spec to mie_type for the registry.
const registry::ClassSpec kMieClass{"MieContext", &kMieSpec, &mie_type};
// Used as the Class template argument of from_state.
const registry::ClassSpec& mie_class() { return kMieClass; }

// ---- mie ---------------------------------------------------------------------

constexpr bind::Param kMieParams[] = {{"l"}, {"sizes"}, {"epsilon"}, {"mu"}, {"kappa"}};
// Positional order: degree l first, then the layer sizes and materials.
constexpr bind::Signature kMieSig{"mie()", kMieParams};

// Returns a pair (block, MieContext): the (2, 2) block of degree l and a context that keeps the
// residual for later pushforward and pullback.
PyObject* mie(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [l_obj, sizes_obj, epsilon_obj, mu_obj, kappa_obj] = bind::fastcall<5>(kMieSig, args, nargsf, kwnames);
    // l must fit an unsigned 32-bit integer.
    const std::uint32_t l = bind::argument("l", [&] { return records::uint32(l_obj); });
    args::LayerArrays layers("sizes", sizes_obj, epsilon_obj, mu_obj, kappa_obj);
    quorix_core::fpenv::Restore guard;
    // What the lengths alone decide comes before the copies.
    const std::size_t material_count = layers.material_count();
    // check_counts is cheap, so it runs with the lock held; an l or a count mismatch fails here
    // before any array is copied.
    context::held([&] { return mie_core::check_counts(l, layers.size_count(), material_count); });
    const args::LayerArrays::Copied c = layers.copy();
    // Only the native copies in c are captured, so the core computation runs without the lock.
    MieResidual residual = context::detached([&] { return mie_core::mie(l, c.sizes, c.materials); });
    // The block is read from residual before the next line moves residual into the context object;
    // swapping them would read a moved-from value.
    Ref block = block_array(residual.block);
    Ref object = MieObject::wrap(registry::type_object(kMieClass), std::move(residual));
    return records::pair(std::move(block), std::move(object)).release();
  });
}

// ---- MieCylContext ----------------------------------------------------------------

namespace cyl_core = quorix_core::coeffs::mie_cyl;
using cyl_core::MieCylResidual;
using MieCylObject = holder::Object<MieCylResidual>;

// Filled through kMieCylClass by the registry, like mie_type.
PyObject* mie_cyl_type = nullptr;

constexpr bind::Signature kCylStateSpecSig{"MieCylContext._state_spec()", kBoundariesParams};
constexpr bind::Signature kCylFromStateSig{"MieCylContext._from_state()", holder::kStateParams};
// Cylinder tangents lead with the two scalars kz and k0, then the per-layer arrays.
constexpr bind::Param kCylTangentParams[] = {{"kz"}, {"k0"}, {"radii"}, {"epsilon"}, {"mu"}, {"kappa"}};
constexpr bind::Signature kCylPushforwardSig{"MieCylContext.pushforward()", kCylTangentParams};
constexpr bind::Signature kCylPullbackSig{"MieCylContext.pullback()", records::kCotangentParams};

// The unused second argument is the METH_NOARGS placeholder.
PyObject* mie_cyl_state(PyObject* self, PyObject*) { return holder::state_method<MieCylResidual>(self); }

// Declared ahead of kMieCylMethods, whose _from_state entry needs its address.
const registry::ClassSpec& mie_cyl_class();

// A real scalar tangent: a finite array of shape ().
double scalar_tangent(Ref& array) {
  // The empty shape demands a 0-d array; a shape like (1,) is rejected with "tangent must be
  // finite with shape []".
  const convert::View<double> v = convert::finite_tangent<double>(array, {});
  // A 0-d view has exactly one element at data.
  return *v.data;
}

PyObject* mie_cyl_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [kz, k0, radii, epsilon, mu, kappa] = bind::fastcall<6>(kCylPushforwardSig, args, nargsf, kwnames);
    // kz and k0 tangents go through real_tangent_array, so a complex tangent with a non-zero
    // imaginary part is refused.
    Ref dkz = bind::argument("kz", [&] { return convert::real_tangent_array(kz); });
    Ref dk0 = bind::argument("k0", [&] { return convert::real_tangent_array(k0); });
    const LayerTangentArguments arguments("radii", radii, epsilon, mu, kappa);
    const MieCylResidual& residual = MieCylObject::get(self);
    quorix_core::fpenv::Restore guard;
    // The scalar checks run after the layer conversions, so a bad radii argument is reported
    // before a bad kz shape.
    const double tkz = scalar_tangent(dkz);
    const double tk0 = scalar_tangent(dk0);
    // The interface count comes from the recorded radii.
    const args::LayerTangents t = arguments.check(residual.radii.size());
    // Forward tangent of the block with respect to layers, materials, kz and k0 together.
    const Mat2 d = context::detached([&] { return residual.pushforward(t.radii, t.materials, tkz, tk0); });
    return block_array(d).release();
  });
}

// Reverse mode for the cylinder: the result is the 6-tuple (kz, k0, radii, epsilon, mu, kappa).
PyObject* mie_cyl_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kCylPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const Mat2 c = block_cotangent(cotangent);
    // The array is dropped once copied into c; only the native copy is used from here on.
    cotangent = Ref();
    const MieCylResidual& residual = MieCylObject::get(self);
    cyl_core::MieCylGradient g = context::detached([&] { return residual.pullback(c); });
    // kz and k0 become the two leading float items of the tuple.
    return layer_gradient_tuple({g.kz, g.k0}, std::move(g.layers.radii), std::move(g.layers.epsilon),
                                std::move(g.layers.mu), std::move(g.layers.kappa))
        .release();
  });
}

// Same layout as kMieMethods, but with the cylinder state size and class.
PyMethodDef kMieCylMethods[] = {
    {"_state_spec", reinterpret_cast<PyCFunction>(
                        reinterpret_cast<void*>(&state_spec<kCylStateSpecSig, cyl_core::saved::state_size>)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_state_spec(boundaries)\n--\n\n"},
    {"_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&mie_cyl_state)), METH_NOARGS,
     "_state($self)\n--\n\n"},
    {"_from_state", reinterpret_cast<PyCFunction>(
                        reinterpret_cast<void*>(&from_state<MieCylResidual, kCylFromStateSig, mie_cyl_class>)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(mie_cyl_pushforward), "pushforward($self, kz, k0, radii, epsilon, mu, kappa)\n--\n\n"},
    {"pullback", QX_FASTCALL(mie_cyl_pullback), "pullback($self, cotangent)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// Deallocation goes through the cylinder holder, which owns the MieCylResidual.
PyType_Slot kMieCylSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&MieCylObject::dealloc)},
    {Py_tp_methods, kMieCylMethods},
    {0, nullptr},
};
// Basic size is the cylinder holder object; item size 0.
PyType_Spec kMieCylSpec = {"quorixfast._native.MieCylContext", sizeof(MieCylObject), 0, registry::kContextFlags,
                           kMieCylSlots};
// Links the class name and spec to mie_cyl_type.
const registry::ClassSpec kMieCylClass{"MieCylContext", &kMieCylSpec, &mie_cyl_type};
// Used as the Class argument of from_state in kMieCylMethods.
const registry::ClassSpec& mie_cyl_class() { return kMieCylClass; }

// ---- mie_cyl -------------------------------------------------------------------

constexpr bind::Param kMieCylParams[] = {{"kz"}, {"m"}, {"k0"}, {"radii"}, {"epsilon"}, {"mu"}, {"kappa"}};
// Order: kz, the integer m, k0, then the layer arrays.
constexpr bind::Signature kMieCylSig{"mie_cyl()", kMieCylParams};

// Returns a pair (block, MieCylContext) for one order m of a layered cylinder.
PyObject* mie_cyl(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [kz_obj, m_obj, k0_obj, radii_obj, epsilon_obj, mu_obj, kappa_obj] =
        bind::fastcall<7>(kMieCylSig, args, nargsf, kwnames);
    // kz and k0 are taken as real numbers and m as a signed 32-bit integer, so a negative m passes
    // conversion.
    const double kz = bind::argument("kz", [&] { return records::real_number(kz_obj); });
    const std::int32_t m = bind::argument("m", [&] { return records::int32(m_obj); });
    const double k0 = bind::argument("k0", [&] { return records::real_number(k0_obj); });
    args::LayerArrays layers("radii", radii_obj, epsilon_obj, mu_obj, kappa_obj);
    quorix_core::fpenv::Restore guard;
    const std::size_t material_count = layers.material_count();
    // Only the array lengths are checked here, with the lock held; there is no degree to check as
    // in mie.
    context::held([&] { return quorix_core::coeffs::material::validate_counts(layers.size_count(), material_count); });
    const args::LayerArrays::Copied c = layers.copy();
    // Captures only plain values and the native copies in c.
    MieCylResidual residual =
        context::detached([&] { return cyl_core::mie_cyl(kz, m, k0, c.sizes, c.materials); });
    // Read before residual is moved into the context object on the next line.
    Ref block = block_array(residual.block);
    Ref object = MieCylObject::wrap(registry::type_object(kMieCylClass), std::move(residual));
    return records::pair(std::move(block), std::move(object)).release();
  });
}

// No terminating null entry: the two entries are handed out one by one through kFunctions.
PyMethodDef kFunctionDefs[] = {
    {"mie", QX_FASTCALL(mie),
     "mie(l, sizes, epsilon, mu, kappa)\n--\n\n"
     "Record the Mie coefficients of a layered sphere: `coeffs::mie`."},
    {"mie_cyl", QX_FASTCALL(mie_cyl),
     "mie_cyl(kz, m, k0, radii, epsilon, mu, kappa)\n--\n\n"
     "Record the Mie coefficients of a layered cylinder: `coeffs::mie_cyl`."},
};

#undef QX_FASTCALL

}  // namespace

// The two context classes of this group, in the order sphere then cylinder.
const registry::ClassSpec* const kClasses[2] = {&kMieClass, &kMieCylClass};
// Points at single entries of kFunctionDefs, which is why that table needs no sentinel.
PyMethodDef* const kFunctions[2] = {&kFunctionDefs[0], &kFunctionDefs[1]};

}  // namespace quorix_py::coeffs
