// Clusters of homogeneous spheres: `sphere_cluster` returns the interacting
// T-matrix (C order) with a `SphereClusterContext`; `sphere_cluster_factor`
// returns the factor of I - T C as an `InteractionFactor`.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/cluster/spheres.hpp"
#include "core/fpenv/restore.hpp"
#include "py/args.hpp"
#include "py/bind.hpp"
#include "py/cluster.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"

namespace quorix_py::cluster {

namespace {

namespace sc = quorix_core::cluster::spheres;
using convert::Complex;
using sc::SphereClusterResidual;
using ClusterObject = holder::Object<SphereClusterResidual>;

// The only uses of this slot in this file are its initialisation and storing its address in
// kSphereClusterClass.
PyObject* sphere_cluster_type = nullptr;

constexpr bind::Param kStateSpecParams[] = {{"lmax"}, {"particles"}};
constexpr bind::Signature kStateSpecSig{"SphereClusterContext._state_spec()", kStateSpecParams};
constexpr bind::Signature kFromStateSig{"SphereClusterContext._from_state()", holder::kStateParams};
constexpr bind::Param kTangentParams[] = {{"k0"}, {"radii"}, {"epsilon"}, {"positions"}};
constexpr bind::Signature kPushforwardSig{"SphereClusterContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullbackSig{"SphereClusterContext.pullback()", records::kCotangentParams};

// Saved-state size for a sphere cluster, from lmax and the particle count, both read as unsigned
// 64-bit integers and passed to SphereClusterResidual::state_size.
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [lmax_obj, n_obj] = bind::fastcall<2>(kStateSpecSig, args, nargsf, kwnames);
    const std::uint64_t lmax = bind::argument("lmax", [&] { return records::uint64(lmax_obj); });
    const std::uint64_t n = bind::argument("particles", [&] { return records::uint64(n_obj); });
    quorix_core::fpenv::Restore guard;
    const std::uint64_t size = records::unwrap(SphereClusterResidual::state_size(lmax, n));
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* type = registry::type_object(kSphereClusterClass);
    return holder::from_state_method<SphereClusterResidual>(type, kFromStateSig, args, nargsf, kwnames);
  });
}

// Forward-mode derivative: k0 is a scalar tangent, radii and epsilon hold n values each (epsilon
// complex), and positions is n by 3. Here n is the number of stored spheres; with two spheres,
// radii has 2 entries and positions is 2 by 3.
PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [k0, radii, epsilon, positions] = bind::fastcall<4>(kPushforwardSig, args, nargsf, kwnames);
    Ref dk0 = bind::argument("k0", [&] { return convert::real_tangent_array(k0); });
    Ref dradii = bind::argument("radii", [&] { return convert::real_tangent_array(radii); });
    Ref deps = bind::argument("epsilon", [&] { return convert::cotangent_array(epsilon); });
    Ref dpos = bind::argument("positions", [&] { return convert::real_tangent_array(positions); });
    const SphereClusterResidual& residual = ClusterObject::get(self);
    const std::size_t n = residual.spheres.size();
    quorix_core::fpenv::Restore guard;
    // The empty shape asks for a zero-dimensional tangent, whose single value is read through
    // data.
    const double tk0 = *convert::finite_tangent<double>(dk0, {}).data;
    const std::vector<double> tr = convert::vector_tangent<double>(dradii, n);
    const std::vector<Complex> te = convert::vector_tangent<Complex>(deps, n);
    const std::size_t shape[2] = {n, 3};
    const std::vector<std::array<double, 3>> tp =
        convert::rows<double, 3>(convert::finite_tangent<double>(dpos, shape), "position tangent");
    // The pushforward runs with the lock released, using only values converted above.
    auto d = context::detached([&] { return residual.pushforward(tk0, tr, te, tp); });
    return convert::owned_matrix(std::move(d)).release();
  });
}

// Reverse-mode step: the cotangent must be square, with the size of the interacting matrix. The
// result is the tuple (k0 float, radii, epsilon, positions).
PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    const SphereClusterResidual& residual = ClusterObject::get(self);
    quorix_core::fpenv::Restore guard;
    const auto size = static_cast<std::size_t>(residual.interaction.interacting.rows());
    const convert::Matrix g = convert::matrix_cotangent(cotangent, size, size);
    sc::SphereClusterGradient out = context::detached([&] { return residual.pullback(g); });
    Ref radii = records::vector_array(std::move(out.radii));
    Ref epsilon = records::vector_array(std::move(out.epsilon));
    Ref positions = convert::real_rows<3>(out.positions);
    Ref k0 = check(PyFloat_FromDouble(out.k0));
    Ref tuple = check(PyTuple_New(4));
    PyTuple_SET_ITEM(tuple.get(), 0, k0.release());
    PyTuple_SET_ITEM(tuple.get(), 1, radii.release());
    PyTuple_SET_ITEM(tuple.get(), 2, epsilon.release());
    PyTuple_SET_ITEM(tuple.get(), 3, positions.release());
    return tuple.release();
  });
}

// The DOCS variant also attaches the docstrings of pushforward and pullback to the
// SphereClusterContext type.
QX_SAVED_CONTEXT_TYPE_DOCS(SphereClusterContext, SphereClusterResidual, state_spec, "_state_spec(lmax, particles)",
                           from_state, pushforward,
                           "pushforward($self, k0, radii, epsilon, positions)",
                           "Tangent of the interacting T-matrix for `(k0, radii, epsilon, positions)`.",
                           pullback,
                           "pullback($self, cotangent)",
                           "Cotangents of `(k0, radii, epsilon, positions)`, in the forward argument order.")

constexpr bind::Param kClusterParams[] = {{"lmax"}, {"k0"}, {"radii"}, {"epsilon"}, {"positions"}};
// Both entry points take the same five parameters and differ only in the name shown in argument
// errors.
constexpr bind::Signature kClusterSig{"sphere_cluster()", kClusterParams};
constexpr bind::Signature kFactorSig{"sphere_cluster_factor()", kClusterParams};

// Runs `call(lmax, k0, radii, epsilon, positions)` on copies of the arguments
// with the interpreter lock released.
template <class Call>
auto with_spheres(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                  Call&& call) {
  // lmax is read as a 32-bit unsigned value here, while _state_spec accepts 64 bits. radii must be
  // 1-D float64, epsilon 1-D complex128 and positions 2-D float64; args::spheres then combines
  // them. Whatever call returns passes straight through, so one helper serves both the residual
  // and the factor.
  auto [lmax_obj, k0_obj, radii_obj, epsilon_obj, positions_obj] = bind::fastcall<5>(sig, args, nargsf, kwnames);
  const std::uint32_t lmax = bind::argument("lmax", [&] { return records::uint32(lmax_obj); });
  const double k0 = bind::argument("k0", [&] { return records::real_number(k0_obj); });
  Ref radii = bind::argument("radii", [&] { return convert::typed_array<double>(radii_obj, 1); });
  Ref epsilon = bind::argument("epsilon", [&] { return convert::typed_array<Complex>(epsilon_obj, 1); });
  Ref positions = bind::argument("positions", [&] { return convert::typed_array<double>(positions_obj, 2); });
  quorix_core::fpenv::Restore guard;
  const args::Spheres s = args::spheres(radii, epsilon, std::move(positions));
  return context::detached([&] { return call(lmax, k0, s.radii, s.epsilon, s.positions); });
}

PyObject* sphere_cluster(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    SphereClusterResidual r = with_spheres(kClusterSig, args, nargsf, kwnames, [](auto... a) {
      return sc::sphere_cluster(a...);
    });
    // Copy of the interacting matrix taken before r is moved into the context object.
    Ref matrix = convert::matrix(r.interaction.interacting);
    Ref object = ClusterObject::wrap(registry::type_object(kSphereClusterClass), std::move(r));
    return records::pair(std::move(matrix), std::move(object)).release();
  });
}

PyObject* sphere_cluster_factor(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Only the factor is wrapped, so this entry point returns no context object and no derivative
    // methods.
    auto f = with_spheres(kFactorSig, args, nargsf, kwnames, [](auto... a) { return sc::sphere_cluster_factor(a...); });
    return wrap_interaction_factor(std::move(f)).release();
  });
}

}  // namespace

// The signature line ahead of "\n--\n\n" lists the five parameters in kClusterParams order.
PyMethodDef kSphereClusterFunction = {
    "sphere_cluster", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&sphere_cluster)),
    METH_FASTCALL | METH_KEYWORDS,
    "sphere_cluster(lmax, k0, radii, epsilon, positions)\n--\n\n"
    "Record the T-matrix of a cluster of homogeneous spheres: `cluster::sphere_cluster`."};
PyMethodDef kSphereClusterFactorFunction = {
    "sphere_cluster_factor", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&sphere_cluster_factor)),
    METH_FASTCALL | METH_KEYWORDS,
    "sphere_cluster_factor(lmax, k0, radii, epsilon, positions)\n--\n\n"
    "Factor `I - T C` of a cluster of homogeneous spheres once: `cluster::sphere_cluster_factor`."};
// Registers SphereClusterContext under its Python name together with its spec and type slot.
const registry::ClassSpec kSphereClusterClass{"SphereClusterContext", &kSphereClusterContextSpec,
                                              &sphere_cluster_type};

}  // namespace quorix_py::cluster
