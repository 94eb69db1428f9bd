// `IterativeSphereCluster` holds one immutable core cluster behind a shared
// reference; every `IterativeContext` recorded from it holds another, so the
// cluster lives as long as its last holder. Arguments are converted and
// copied with the interpreter lock held; it is released only around the one
// core call.
#include "py/iterative.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/cluster/iterative.hpp"
#include "core/cluster/spheres.hpp"
#include "core/fpenv/restore.hpp"
#include "py/args.hpp"
#include "py/bind.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"
#include "py/state.hpp"

namespace quorix_py::iterative {

namespace {

namespace core = quorix_core::cluster::iterative;
using convert::Complex;
using convert::Matrix;
using core::ColumnConvergence;
using core::GmresOptions;
using core::IterativeResidual;

// Fills the function pointer and the flags of a PyMethodDef entry.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// A holder for the shared pointer, so that holder::Object can own it. record copies the pointer
// into each residual, which keeps the cluster alive after the Python cluster object is freed.
struct Cluster {
  std::shared_ptr<const core::IterativeSphereCluster> cluster;
};

using ClusterObject = holder::Object<Cluster>;
using ContextObject = holder::Object<IterativeResidual>;

// Type objects whose addresses go to the ClassSpecs below. IterativeContext_type is read by record
// and _from_state to create context instances.
PyObject* IterativeSphereCluster_type = nullptr;
PyObject* IterativeContext_type = nullptr;

// Sets a ValueError and throws PythonError, leaving that Python exception pending; it never
// returns.
[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw PythonError{};
}

// The records as a list of (iterations, residual, rhs_norm) tuples, in column order.
Ref convergence_tuples(const std::vector<ColumnConvergence>& records) {
  // The list is created at full length. PyList_SET_ITEM steals each tuple's reference, hence
  // release(). If a later Py_BuildValue fails, check throws and the Ref frees the partly filled
  // list.
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (std::size_t c = 0; c < records.size(); ++c) {
    Ref item = check(Py_BuildValue("(Kdd)", static_cast<unsigned long long>(records[c].iterations),
                                   records[c].residual, records[c].rhs_norm));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(c), item.release());
  }
  return list;
}

// Builds a tuple by releasing each Ref into its slot, in the given order. The tuple is created
// first, so if that fails the Refs still own their objects.
Ref tuple_of(std::initializer_list<Ref*> items) {
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (Ref* item : items) PyTuple_SET_ITEM(tuple.get(), i++, item->release());
  return tuple;
}

// ---- IterativeSphereCluster --------------------------------------------------------

constexpr bind::Param kClusterParams[] = {{"lmax"}, {"k0"}, {"radii"}, {"epsilon"}, {"positions"}};
// Errors from the constructor's binding are reported under this name.
constexpr bind::Signature kClusterSig{"IterativeSphereCluster()", kClusterParams};

// __new__ converts the five arguments and validates the counts of radii, epsilon and positions
// through check_counts. It then builds the core cluster with the lock released, before the
// instance is allocated, so a failed build leaves no half-made object.
PyObject* IterativeSphereCluster_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const auto objs = bind::tuple_call<5>(kClusterSig, args, kwargs);
    const std::uint32_t lmax = bind::argument("lmax", [&] { return records::uint32(objs[0]); });
    const double k0 = bind::argument("k0", [&] { return records::real_number(objs[1]); });
    Ref radii = bind::argument("radii", [&] { return convert::typed_array<double>(objs[2], 1); });
    Ref epsilon = bind::argument("epsilon", [&] { return convert::typed_array<Complex>(objs[3], 1); });
    Ref positions = bind::argument("positions", [&] { return convert::typed_array<double>(objs[4], 2); });
    quorix_core::fpenv::Restore guard;
    const args::Spheres s = args::spheres(radii, epsilon, std::move(positions), [&](auto nr, auto ne, auto np) {
      return quorix_core::cluster::spheres::check_counts(k0, nr, ne, np);
    });
    core::IterativeSphereCluster c = context::detached(
        [&] { return core::IterativeSphereCluster::create(lmax, k0, s.radii, s.epsilon, s.positions); });
    // The cluster is stored as const: solves and residuals only read it, which lets several of
    // them run on it with the lock released.
    auto shared = std::make_shared<const core::IterativeSphereCluster>(std::move(c));
    Ref self = check(type->tp_alloc(type, 0));
    reinterpret_cast<ClusterObject*>(self.get())->value = new Cluster{std::move(shared)};
    return self.release();
  });
}

PyObject* IterativeSphereCluster_dimension(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    // dimension is read from the shared cluster, which is immutable, so the value is the same for
    // the object's whole life.
    return PyLong_FromUnsignedLongLong(ClusterObject::get(self).cluster->dimension);
  });
}

// Only incident is required. An omitted optional parameter comes back from fastcall as nullptr,
// which illumination turns into the default.
constexpr bind::Param kSolveParams[] = {{"incident"},
                                        {"rtol", false, true},
                                        {"atol", false, true},
                                        {"restart", false, true},
                                        {"max_iterations", false, true}};
constexpr bind::Signature kSolveSig{"IterativeSphereCluster.solve()", kSolveParams};
// record takes exactly the same parameters as solve.
constexpr bind::Signature kRecordSig{"IterativeSphereCluster.record()", kSolveParams};

// The converted incident matrix and the GMRES options for one solve or record call.
struct Illumination {
  Matrix incident;
  GmresOptions options;
};

// The incident columns (copied, "incident must be finite") and the options,
// each omitted one at its default.
Illumination illumination(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  auto [incident_obj, rtol_obj, atol_obj, restart_obj, limit_obj] = bind::fastcall<5>(sig, args, nargsf, kwnames);
  Ref incident = bind::argument("incident", [&] { return convert::typed_array<Complex>(incident_obj, 2); });
  // The defaults must stay in step with the solve and record docstrings. For example, restart=50
  // alone gives {1e-10, 0.0, 50, 300}.
  GmresOptions options{1e-10, 0.0, 30, 300};
  if (rtol_obj != nullptr) options.rtol = bind::argument("rtol", [&] { return records::real_number(rtol_obj); });
  if (atol_obj != nullptr) options.atol = bind::argument("atol", [&] { return records::real_number(atol_obj); });
  if (restart_obj != nullptr) {
    options.restart = bind::argument("restart", [&] { return records::uint64(restart_obj); });
  }
  if (limit_obj != nullptr) {
    options.max_iterations = bind::argument("max_iterations", [&] { return records::uint64(limit_obj); });
  }
  return {convert::from_array(std::move(incident), "incident"), options};
}

// The guard is set before parsing here, so the conversions also run under it. The solve runs with
// the lock released, and the result is (coefficients, convergence list).
PyObject* IterativeSphereCluster_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    quorix_core::fpenv::Restore guard;
    Illumination in = illumination(kSolveSig, args, nargsf, kwnames);
    const core::IterativeSphereCluster& c = *ClusterObject::get(self).cluster;
    core::BatchSolution x = context::detached([&] { return c.solve(in.incident, in.options); });
    // Frees the incident copy before the Python results are built, lowering peak memory.
    in.incident = Matrix();
    Ref records = convergence_tuples(x.convergence);
    Ref coefficients = convert::owned_matrix(std::move(x.solution));
    return records::pair(std::move(coefficients), std::move(records)).release();
  });
}

// The shared pointer is copied, so the new residual holds its own reference to the cluster. If the
// solve fails, QX_TRY_ASSIGN returns the error before anything is moved. On success, incident,
// solution, convergence and the cluster move into the residual.
PyObject* IterativeSphereCluster_record(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    quorix_core::fpenv::Restore guard;
    Illumination in = illumination(kRecordSig, args, nargsf, kwnames);
    std::shared_ptr<const core::IterativeSphereCluster> shared = ClusterObject::get(self).cluster;
    IterativeResidual r = context::detached([&]() -> quorix_core::Result<IterativeResidual> {
      QX_TRY_ASSIGN(core::BatchSolution x, shared->solve(in.incident, in.options));
      return IterativeResidual{std::move(in.incident), std::move(x.solution), std::move(x.convergence),
                               std::move(shared), in.options};
    });
    Ref records = convergence_tuples(r.convergence);
    // The solution is copied, not moved: the residual keeps it, and pushforward and pullback read
    // its rows and columns.
    Ref coefficients = convert::matrix(r.solution);
    Ref context = ContextObject::wrap(IterativeContext_type, std::move(r));
    // The result order is (coefficients, context, convergence), unlike solve's pair.
    return tuple_of({&coefficients, &context, &records}).release();
  });
}

PyMethodDef kIterativeSphereClusterMethods[] = {
    {"solve", QX_FASTCALL(IterativeSphereCluster_solve),
     "solve($self, incident, *, rtol=1e-10, atol=0.0, restart=30, max_iterations=300)\n--\n\n"
     "The scattered coefficients of each incident column, solved with GMRES, and the\n"
     "convergence of each solve."},
    {"record", QX_FASTCALL(IterativeSphereCluster_record),
     "record($self, incident, *, rtol=1e-10, atol=0.0, restart=30, max_iterations=300)\n--\n\n"
     "As `solve`, with the context between the coefficients and the convergence."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kIterativeSphereClusterGetSet[] = {
    {"dimension", &IterativeSphereCluster_dimension, nullptr, "The number of rows of `I - T C`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kIterativeSphereClusterSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&IterativeSphereCluster_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&ClusterObject::dealloc)},
    {Py_tp_methods, kIterativeSphereClusterMethods},
    {Py_tp_getset, kIterativeSphereClusterGetSet},
    {Py_tp_doc, const_cast<char*>("IterativeSphereCluster(lmax, k0, radii, epsilon, positions)\n--\n\n"
                                  "Matrix-free geometry shared across illumination calls and their residuals.")},
    {0, nullptr},
};
// Without Py_TPFLAGS_BASETYPE the cluster type cannot be subclassed.
PyType_Spec kIterativeSphereClusterSpec = {"quorixfast._native.IterativeSphereCluster", sizeof(ClusterObject), 0,
                                           Py_TPFLAGS_DEFAULT, kIterativeSphereClusterSlots};

// ---- IterativeContext --------------------------------------------------------------

constexpr bind::Param kSpecParams[] = {{"lmax"}, {"particles"}, {"columns"}};
constexpr bind::Signature kSpecSig{"IterativeContext._state_spec()", kSpecParams};
constexpr bind::Signature kFromStateSig{"IterativeContext._from_state()", holder::kStateParams};
// The tangent names, in the order pushforward takes them from Python.
constexpr bind::Param kTangentParams[] = {{"k0"}, {"radii"}, {"epsilon"}, {"positions"}, {"incident"}};
constexpr bind::Signature kPushforwardSig{"IterativeContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullbackSig{"IterativeContext.pullback()", records::kCotangentParams};

// Returns the state size that IterativeResidual::state_size gives for lmax, particles and columns,
// with records::unwrap turning the Result into the value or an error.
PyObject* IterativeContext_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [lmax_obj, particles_obj, columns_obj] = bind::fastcall<3>(kSpecSig, args, nargsf, kwnames);
    const std::uint32_t lmax = bind::argument("lmax", [&] { return records::uint32(lmax_obj); });
    const std::uint64_t particles = bind::argument("particles", [&] { return records::uint64(particles_obj); });
    const std::uint64_t columns = bind::argument("columns", [&] { return records::uint64(columns_obj); });
    quorix_core::fpenv::Restore guard;
    const std::uint64_t size = records::unwrap(IterativeResidual::state_size(lmax, particles, columns));
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

// The state array's bytes are copied with the lock held before the rebuild
// releases it: other threads may resize or free the array meanwhile.
PyObject* IterativeContext_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The final true selects restore_state_detached. IterativeContext_type must already be set by
  // registration, since the rebuilt context is created as that type.
  return holder::from_state_method<IterativeResidual>(IterativeContext_type, kFromStateSig, args, nargsf, kwnames,
                                                      true);
}

// Tangent shapes follow the residual. With p particles and a solution of R rows and C columns,
// radii and epsilon take p values, positions p by 3, and incident R by C. For example, 4 particles
// and a 120 by 2 solution give 4, 4, 4 by 3 and 120 by 2.
PyObject* IterativeContext_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [k0_obj, radii_obj, epsilon_obj, positions_obj, incident_obj] =
        bind::fastcall<5>(kPushforwardSig, args, nargsf, kwnames);
    const double dk0 = bind::argument("k0", [&] { return records::real_number(k0_obj); });
    Ref dradii = bind::argument("radii", [&] { return convert::real_tangent_array(radii_obj); });
    Ref deps = bind::argument("epsilon", [&] { return convert::cotangent_array(epsilon_obj); });
    Ref dpos = bind::argument("positions", [&] { return convert::real_tangent_array(positions_obj); });
    Ref dinc = bind::argument("incident", [&] { return convert::cotangent_array(incident_obj); });
    quorix_core::fpenv::Restore guard;
    if (!std::isfinite(dk0)) value_error("k0 tangent must be finite");
    const IterativeResidual& r = ContextObject::get(self);
    // The particle count is taken from the cluster, not from the tangents, so mismatched tangent
    // lengths are caught by vector_tangent.
    const std::size_t p = r.cluster->radii.size();
    const std::vector<double> tr = convert::vector_tangent<double>(dradii, p);
    const std::vector<Complex> te = convert::vector_tangent<Complex>(deps, p);
    const std::size_t pshape[2] = {p, 3};
    const std::vector<std::array<double, 3>> tp =
        convert::rows<double, 3>(convert::finite_tangent<double>(dpos, pshape), "position tangent");
    const std::size_t ishape[2] = {static_cast<std::size_t>(r.solution.rows()),
                                   static_cast<std::size_t>(r.solution.cols())};
    const Matrix ta = convert::matrix_from_view(convert::finite_tangent<Complex>(dinc, ishape));
    // The core takes the tangents in the order radii, epsilon, k0, positions, incident. d.first is
    // the coefficient tangent and d.second the convergence of the tangent solves.
    auto d = context::detached([&] { return r.pushforward(tr, te, dk0, tp, ta); });
    Ref records = convergence_tuples(d.second);
    Ref dx = convert::owned_matrix(std::move(d.first));
    return records::pair(std::move(dx), std::move(records)).release();
  });
}

// The cotangent must have the solution's shape. Results come back in forward argument order, k0
// first, then the convergence of the adjoint solves.
PyObject* IterativeContext_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const IterativeResidual& r = ContextObject::get(self);
    Matrix g = convert::matrix_cotangent(cotangent, static_cast<std::size_t>(r.solution.rows()),
                                         static_cast<std::size_t>(r.solution.cols()));
    core::IterativeGradient out = context::detached([&] {
      auto result = r.pullback(g);
      // Frees the cotangent copy while the lock is still released, before the outputs are built.
      g = Matrix();
      return result;
    });
    Ref radii = records::vector_array(std::move(out.inputs.radii));
    Ref epsilon = records::vector_array(std::move(out.inputs.epsilon));
    // Position cotangents come back as p rows of 3 reals.
    Ref positions = convert::real_rows<3>(out.inputs.positions);
    Ref incident = convert::owned_matrix(std::move(out.incident));
    Ref k0 = check(PyFloat_FromDouble(out.inputs.k0));
    Ref records = convergence_tuples(out.convergence);
    return tuple_of({&k0, &radii, &epsilon, &positions, &incident, &records}).release();
  });
}

// _state and _from_state follow the holder pattern; _state_spec and _from_state are static, and
// _state_spec is called without an instance.
PyMethodDef kIterativeContextMethods[] = {
    {"_state_spec", QX_FASTCALL(IterativeContext_state_spec) | METH_STATIC,
     "_state_spec(lmax, particles, columns)\n--\n\n"},
    {"_state", &holder::state_noargs<IterativeResidual>, METH_NOARGS, "_state($self)\n--\n\n"},
    {"_from_state", QX_FASTCALL(IterativeContext_from_state) | METH_STATIC, "_from_state(state)\n--\n\n"},
    {"pushforward", QX_FASTCALL(IterativeContext_pushforward),
     "pushforward($self, k0, radii, epsilon, positions, incident)\n--\n\n"
     "Directional derivative in `(k0, radii, epsilon, positions, incident)` order,\n"
     "followed by the independent convergence certificate of each tangent solve."},
    {"pullback", QX_FASTCALL(IterativeContext_pullback),
     "pullback($self, cotangent)\n--\n\n"
     "Cotangents of `(k0, radii, epsilon, positions, incident)`, in the forward\n"
     "argument order, then the convergence of each adjoint solve."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kIterativeContextSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&ContextObject::dealloc)},
    {Py_tp_methods, kIterativeContextMethods},
    {Py_tp_doc, const_cast<char*>("The context of `IterativeSphereCluster.record`, whose pullback solves the\n"
                                  "adjoint systems with GMRES.")},
    {0, nullptr},
};
// Uses the flag set shared with the other context classes of the module.
PyType_Spec kIterativeContextSpec = {"quorixfast._native.IterativeContext", sizeof(ContextObject), 0,
                                     registry::kContextFlags, kIterativeContextSlots};

#undef QX_FASTCALL

// The name, type description and address of the type pointer that registration fills in.
const registry::ClassSpec kIterativeContextClass{"IterativeContext", &kIterativeContextSpec, &IterativeContext_type};
// The cluster's public member names, listed for its ClassSpec; the context's ClassSpec lists none.
constexpr const char* kIterativeSphereClusterMembers[] = {"dimension", "solve", "record"};
const registry::ClassSpec kIterativeSphereClusterClass{"IterativeSphereCluster", &kIterativeSphereClusterSpec,
                                                       &IterativeSphereCluster_type, kIterativeSphereClusterMembers};

}  // namespace

// Both classes of this group, the context first.
const registry::ClassSpec* const kClasses[2] = {&kIterativeContextClass, &kIterativeSphereClusterClass};

}  // namespace quorix_py::iterative
