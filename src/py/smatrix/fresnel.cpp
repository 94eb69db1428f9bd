// fresnel: the closed-form Fresnel blocks of a chiral interface for one
// channel, with FresnelContext.
#include <utility>

#include "core/smatrix/fresnel.hpp"
#include "py/smatrix/face.hpp"
#include "py/smatrix/faces.hpp"

namespace quorix_py::smatrix {
namespace {

namespace iface = quorix_core::smatrix::interface;
using Residual = iface::FresnelResidual;
using Object = holder::Object<Residual>;

// The names shared by fresnel() and pushforward, so a tangent is passed with the same keywords and
// in the same order as the recorded inputs.
constexpr bind::Param kParams[] = {{"ks"}, {"kzs"}, {"zs"}};
constexpr bind::Signature kSpec{"FresnelContext._state_spec()", {}};
constexpr bind::Signature kFromState{"FresnelContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforward{"FresnelContext.pushforward()", kParams};
constexpr bind::Signature kPullback{"FresnelContext.pullback()", records::kCotangentParams};
constexpr bind::Signature kRecord{"fresnel()", kParams};

// Starts null. Its address goes to the registry through kFresnelContextClass, and from_state reads
// it as the type of the contexts it rebuilds.
PyObject* context_type = nullptr;

// The Fresnel state always has the fixed size Residual::kStateSize, so _state_spec takes no
// arguments.
PyObject* state_spec(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return fixed_state_spec(kSpec, Residual::kStateSize, a, n, k);
}

PyObject* from_state(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return holder::from_state_method<Residual>(context_type, kFromState, a, n, k);
}

// Every argument is converted to a tangent array before the floating-point guard is taken. The
// values are then read as pairs, and the residual held by self maps them to tangent blocks.
PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [ks_obj, kzs_obj, zs_obj] = bind::fastcall<3>(kPushforward, args, nargsf, kwnames);
    Ref tks = bind::argument("ks", [&] { return convert::cotangent_array(ks_obj); });
    Ref tkzs = bind::argument("kzs", [&] { return convert::cotangent_array(kzs_obj); });
    Ref tzs = bind::argument("zs", [&] { return convert::cotangent_array(zs_obj); });
    quorix_core::fpenv::Restore guard;
    // ks and kzs tangents are read as two pairs each, and the zs tangent as one pair, the same
    // shapes fresnel() reads its values in.
    const Pairs dks = pairs_tangent(tks);
    const Pairs dkzs = pairs_tangent(tkzs);
    const Pair dzs = pair_tangent(tzs);
    const Residual& r = Object::get(self);
    Blocks ds = context::detached([&] { return r.pushforward(dks, dkzs, dzs); });
    return blocks_array(std::move(ds)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return blocks_pullback<Residual>(
      kPullback, self, args, nargsf, kwnames, [](const Residual&) { return std::size_t{2}; },
      [](const Residual& r, const Blocks& cs) {
        // The ten gradient entries come as four for ks, then four for kzs, then two for zs, and
        // the offsets 0, 4 and 8 below cut them apart in that order.
        const std::array<Complex, 10> g = context::detached([&] { return r.pullback(cs); });
        Ref ks = pairs_array(g.data());
        Ref kzs = pairs_array(g.data() + 4);
        Ref zs = pair_array(g.data() + 8);
        // The tuple keeps the parameter order (ks, kzs, zs), so it lines up with pushforward's
        // arguments.
        return check(PyTuple_Pack(3, ks.get(), kzs.get(), zs.get()));
      });
}

QX_SAVED_CONTEXT_TYPE(FresnelContext, Residual, state_spec, "_state_spec()", from_state, pushforward,
                      "pushforward($self, ks, kzs, zs)", pullback)

PyObject* fresnel(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [ks_obj, kzs_obj, zs_obj] = bind::fastcall<3>(kRecord, args, nargsf, kwnames);
    // Values are read with the shapes their tangents have in pushforward: two complex pairs for ks
    // and kzs, and one pair for zs.
    const Pairs ks = bind::argument("ks", [&] { return complex_pairs(ks_obj); });
    const Pairs kzs = bind::argument("kzs", [&] { return complex_pairs(kzs_obj); });
    const Pair zs = bind::argument("zs", [&] { return complex_pair(zs_obj); });
    quorix_core::fpenv::Restore guard;
    // The core returns the S-matrix blocks and their residual together. The blocks become the
    // value, and the residual is kept for the FresnelContext.
    auto [s, residual] = context::detached([&] { return iface::fresnel(ks, kzs, zs); });
    return record(kFresnelContextClass, std::move(s), std::move(residual)).release();
  });
}

}  // namespace

const registry::ClassSpec kFresnelContextClass{"FresnelContext", &kFresnelContextSpec, &context_type};

// The first docstring line, followed by "--", is the form Python reads as the function's text
// signature.
PyMethodDef kFresnelDef{"fresnel", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&fresnel)),
                        METH_FASTCALL | METH_KEYWORDS,
                        "fresnel(ks, kzs, zs)\n--\n\nRecord the Fresnel blocks of a chiral interface: "
                        "`smatrix::fresnel`."};

}  // namespace quorix_py::smatrix
