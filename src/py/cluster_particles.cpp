// `interaction` (X of (I - T C) X = T for one dense T) with its
// `InteractionContext`, and `particle_cluster` / `cylindrical_particle_cluster`
// (particles given by their T-matrices in a spherical or cylindrical basis)
// with their `ParticleClusterContext`.
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/cluster/particles.hpp"
#include "core/fpenv/restore.hpp"
#include "py/bind.hpp"
#include "py/cluster.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/modes.hpp"
#include "py/records.hpp"

namespace quorix_py::cluster {

namespace {

namespace core = quorix_core::cluster::interaction;
namespace pc = quorix_core::cluster::particles;
using convert::Complex;
using convert::Matrix;
using InteractionObject = holder::Object<core::InteractionResidual>;
using ParticleObject = holder::Object<pc::ParticleClusterResidual>;

PyObject* interaction_type = nullptr;
PyObject* particle_cluster_type = nullptr;

// ---- InteractionContext ------------------------------------------------------------

constexpr bind::Param kDimensionParams[] = {{"dimension"}};
// The name strings in these signatures only label the entry points; the parameter lists are what
// bind::fastcall matches positional and keyword arguments against.
constexpr bind::Signature kInteractionSpecSig{"InteractionContext._state_spec()", kDimensionParams};
constexpr bind::Signature kInteractionFromStateSig{"InteractionContext._from_state()", holder::kStateParams};
// Tangent names follow the forward `interaction(local, coupling)` order, so a pushforward call
// pairs each tangent with the input it perturbs.
constexpr bind::Param kInteractionTangentParams[] = {{"local"}, {"coupling"}};
constexpr bind::Signature kInteractionPushSig{"InteractionContext.pushforward()", kInteractionTangentParams};
constexpr bind::Signature kInteractionPullSig{"InteractionContext.pullback()", records::kCotangentParams};

// Reports how large a saved InteractionContext state is for a given matrix dimension: the
// dimension is read as an unsigned 64-bit integer and handed to InteractionResidual::state_size.
// records::unwrap takes the value out of the core result.
PyObject* interaction_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [dimension_obj] = bind::fastcall<1>(kInteractionSpecSig, args, nargsf, kwnames);
    const std::uint64_t n = bind::argument("dimension", [&] { return records::uint64(dimension_obj); });
    quorix_core::fpenv::Restore guard;
    const std::uint64_t size = records::unwrap(core::InteractionResidual::state_size({n}));
    // check wraps the new Python int as an owned Ref, and release hands that single reference to
    // the caller.
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

// Passing the registered InteractionContext type means holder::from_state_method builds an object
// of that type around the restored InteractionResidual.
PyObject* interaction_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* type = registry::type_object(kInteractionContextClass);
    return holder::from_state_method<core::InteractionResidual>(type, kInteractionFromStateSig, args, nargsf, kwnames);
  });
}

// Forward-mode derivative of X: the tangents of T and C are each read as finite n by n matrices,
// where n is the row count of the stored solution. For example, a recorded 4 by 4 X requires two 4
// by 4 tangents.
PyObject* interaction_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [local_obj, coupling_obj] = bind::fastcall<2>(kInteractionPushSig, args, nargsf, kwnames);
    Ref local = bind::argument("local", [&] { return convert::cotangent_array(local_obj); });
    Ref coupling = bind::argument("coupling", [&] { return convert::cotangent_array(coupling_obj); });
    const core::InteractionResidual& r = InteractionObject::get(self);
    quorix_core::fpenv::Restore guard;
    // n comes from the stored solution X rather than from the tangent arrays, so a tangent of any
    // other shape is rejected by matrix_tangent instead of being accepted.
    const auto n = static_cast<std::size_t>(r.interacting.rows());
    // The dense interaction has a single local block, so the tangent of T goes into a one-element
    // block list to match the block-wise pushforward.
    core::Blocks dt;
    dt.push_back(matrix_tangent(local, n, n));
    const Matrix dc = matrix_tangent(coupling, n, n);
    // context::detached runs the core pushforward with the interpreter lock released; everything
    // it reads was converted beforehand.
    Matrix dx = context::detached([&] { return r.pushforward_blocks(dt, dc); });
    return convert::owned_matrix(std::move(dx)).release();
  });
}

// Reverse-mode step: one n by n cotangent of X becomes cotangents of T and C, returned as a pair
// in the same (local, coupling) order that pushforward takes.
PyObject* interaction_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kInteractionPullSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    const core::InteractionResidual& r = InteractionObject::get(self);
    quorix_core::fpenv::Restore guard;
    const auto n = static_cast<std::size_t>(r.interacting.rows());
    const Matrix g = convert::matrix_cotangent(cotangent, n, n);
    auto bars = context::detached([&] { return r.pullback(g); });
    Ref t = convert::owned_matrix(std::move(bars.first));
    Ref c = convert::owned_matrix(std::move(bars.second));
    return records::pair(std::move(t), std::move(c)).release();
  });
}

// Builds the InteractionContext type from the residual type and the four methods above; the quoted
// strings are the Python-visible signatures of _state_spec and pushforward.
QX_SAVED_CONTEXT_TYPE(InteractionContext, core::InteractionResidual, interaction_state_spec,
                      "_state_spec(dimension)", interaction_from_state, interaction_pushforward,
                      "pushforward($self, local, coupling)", interaction_pullback)

constexpr bind::Param kInteractionParams[] = {{"local"}, {"coupling"}};
constexpr bind::Signature kInteractionSig{"interaction()", kInteractionParams};

// Solves the dense problem. Both arguments must be two-dimensional complex128 arrays; dense_pair
// then checks and copies them. With the lock released, T becomes a LocalMatrix and
// solve_interacting produces the residual. The call returns the pair (X, InteractionContext).
PyObject* interaction(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [local_obj, coupling_obj] = bind::fastcall<2>(kInteractionSig, args, nargsf, kwnames);
    Ref local_array = bind::argument("local", [&] { return convert::typed_array<Complex>(local_obj, 2); });
    Ref coupling_array = bind::argument("coupling", [&] { return convert::typed_array<Complex>(coupling_obj, 2); });
    quorix_core::fpenv::Restore guard;
    // dense_pair consumes both array references, so local_array and coupling_array are not touched
    // after this line.
    auto [local, coupling] = dense_pair(local_array, coupling_array);
    // If LocalMatrix::from_dense fails, QX_TRY_ASSIGN returns that failed result early and
    // solve_interacting never runs.
    core::InteractionResidual r = context::detached([&]() -> quorix_core::Result<core::InteractionResidual> {
      QX_TRY_ASSIGN(core::LocalMatrix t, core::LocalMatrix::from_dense(std::move(local)));
      return core::solve_interacting(std::move(t), std::move(coupling));
    });
    // X is copied out before the next line moves r into the context object; after that move,
    // r.interacting is no longer there to read.
    Ref x = convert::matrix(r.interacting);
    Ref ctx = InteractionObject::wrap(registry::type_object(kInteractionContextClass), std::move(r));
    return records::pair(std::move(x), std::move(ctx)).release();
  });
}

// ---- ParticleClusterContext -----------------------------------------------------------

constexpr bind::Param kParticleSpecParams[] = {{"local_sizes"}, {"cylindrical"}};
constexpr bind::Signature kParticleSpecSig{"ParticleClusterContext._state_spec()", kParticleSpecParams};
constexpr bind::Signature kParticleFromStateSig{"ParticleClusterContext._from_state()", holder::kStateParams};
constexpr bind::Param kParticleTangentParams[] = {{"local"}, {"positions"}, {"ks"}};
constexpr bind::Signature kParticlePushSig{"ParticleClusterContext.pushforward()", kParticleTangentParams};
constexpr bind::Signature kParticlePullSig{"ParticleClusterContext.pullback()", records::kCotangentParams};

// Computes the saved-state size for a particle cluster as 17 + e + i, where section_sizes derives
// e and i from the per-particle sizes and the basis flag. For example, e = 100 and i = 20 give
// 137.
PyObject* particle_state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [sizes_obj, cylindrical_obj] = bind::fastcall<2>(kParticleSpecSig, args, nargsf, kwnames);
    const std::vector<std::uint64_t> sizes =
        bind::argument("local_sizes", [&] { return records::sequence(sizes_obj, records::uint64); });
    const bool cylindrical = bind::argument("cylindrical", [&] { return records::flag(cylindrical_obj); });
    quorix_core::fpenv::Restore guard;
    const auto [e, i] = records::unwrap(pc::ParticleClusterResidual::section_sizes(sizes, cylindrical));
    std::uint64_t total = 0;
    // Both additions are guarded. The first test keeps 17 + e from wrapping, and
    // __builtin_add_overflow catches the sum with i. Either overflow raises ValueError instead of
    // returning a wrapped size.
    if (e > std::numeric_limits<std::uint64_t>::max() - 17 || __builtin_add_overflow(17 + e, i, &total)) {
      PyErr_SetString(PyExc_ValueError, "invalid native particle-cluster state");
      throw PythonError{};
    }
    return check(PyLong_FromUnsignedLongLong(total)).release();
  });
}

PyObject* particle_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* type = registry::type_object(kParticleClusterContextClass);
    return holder::from_state_method<pc::ParticleClusterResidual>(type, kParticleFromStateSig, args, nargsf,
                                                                   kwnames);
  });
}

// Forward-mode derivative of the cluster's interacting T-matrix. It takes one local tangent per
// recorded block, a (P, 3) real tangent of the positions with P the block count, and a tangent of
// the two wavenumbers.
PyObject* particle_pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [local_obj, positions_obj, ks_obj] = bind::fastcall<3>(kParticlePushSig, args, nargsf, kwnames);
    std::vector<Ref> local = bind::argument("local", [&] { return convert::cotangent_list(local_obj); });
    Ref positions = bind::argument("positions", [&] { return convert::real_tangent_array(positions_obj); });
    Ref ks = bind::argument("ks", [&] { return convert::cotangent_array(ks_obj); });
    const pc::ParticleClusterResidual& r = ParticleObject::get(self);
    quorix_core::fpenv::Restore guard;
    const core::Blocks& blocks = r.interaction_residual.factor.local.blocks;
    // block_tangents pairs the i-th tangent with the i-th recorded block and requires each to have
    // that block's shape.
    const core::Blocks dt = block_tangents(local, blocks);
    // The positions tangent needs one row of three coordinates per block; three particles, for
    // instance, require a 3 by 3 array.
    const std::size_t shape[2] = {blocks.size(), 3};
    const std::vector<std::array<double, 3>> dp =
        convert::rows<double, 3>(convert::finite_tangent<double>(positions, shape), "position tangent");
    const std::size_t two[1] = {2};
    const convert::View<Complex> k = convert::finite_tangent<Complex>(ks, two);
    // The ks tangent has exactly two entries. The second is read at offset strides[0], so a
    // strided view still yields the right element.
    const pc::Wavenumbers dks{k.data[0], k.data[k.strides[0]]};
    Matrix dx = context::detached([&] { return r.pushforward(dt, dp, dks); });
    return convert::owned_matrix(std::move(dx)).release();
  });
}

// Reverse-mode step: returns the tuple (list of per-block local cotangents, (P, 3) position
// cotangents, two-element ks cotangent), in the order pushforward takes its tangents.
PyObject* particle_pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kParticlePullSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    const pc::ParticleClusterResidual& r = ParticleObject::get(self);
    quorix_core::fpenv::Restore guard;
    const auto n = static_cast<std::size_t>(r.interaction_residual.interacting.rows());
    const Matrix g = convert::matrix_cotangent(cotangent, n, n);
    pc::ParticleGradient out = context::detached([&] { return r.pullback(g); });
    // PyList_SET_ITEM steals each released matrix reference, so the list owns every entry it
    // holds.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(out.local.size())));
    for (std::size_t p = 0; p < out.local.size(); ++p) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(p), convert::owned_matrix(std::move(out.local[p])).release());
    }
    Ref positions = convert::real_rows<3>(out.positions);
    Ref ks = records::vector_array(std::vector<Complex>{out.ks[0], out.ks[1]});
    // PyTuple_SET_ITEM steals the three released references, which leaves the tuple as their only
    // owner.
    Ref tuple = check(PyTuple_New(3));
    PyTuple_SET_ITEM(tuple.get(), 0, list.release());
    PyTuple_SET_ITEM(tuple.get(), 1, positions.release());
    PyTuple_SET_ITEM(tuple.get(), 2, ks.release());
    return tuple.release();
  });
}

// Same construction as InteractionContext, with the particle residual and a three-tangent
// pushforward.
QX_SAVED_CONTEXT_TYPE(ParticleClusterContext, pc::ParticleClusterResidual, particle_state_spec,
                      "_state_spec(local_sizes, cylindrical)", particle_from_state, particle_pushforward,
                      "pushforward($self, local, positions, ks)", particle_pullback)

constexpr bind::Param kParticleParams[] = {{"local"}, {"modes"}, {"positions"}, {"ks"}, {"helicity"}};
constexpr bind::Signature kParticleSig{"particle_cluster()", kParticleParams};
constexpr bind::Signature kCylindricalSig{"cylindrical_particle_cluster()", kParticleParams};

// Converts the five arguments and runs `build(local, basis, ks, helicity)`
// with the interpreter lock released.
template <class Convert, class Build>
PyObject* particle_record(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                          Convert&& convert_modes, Build&& build) {
  // Converts all five Python arguments before any native work starts. The native blocks, basis and
  // build call all run after the conversions.
  auto [local_obj, modes_obj, positions_obj, ks_obj, helicity_obj] = bind::fastcall<5>(sig, args, nargsf, kwnames);
  std::vector<Ref> local_arrays = bind::argument("local", [&] { return local_list(local_obj); });
  auto modes = bind::argument("modes", [&] { return convert_modes(modes_obj); });
  auto positions = bind::argument("positions", [&] { return modes::positions(positions_obj); });
  const pc::Wavenumbers ks = bind::argument("ks", [&] {
    return records::fixed<2>(ks_obj, [](PyObject* o) { return records::complex_number(o); });
  });
  const bool helicity = bind::argument("helicity", [&] { return records::flag(helicity_obj); });
  quorix_core::fpenv::Restore guard;
  core::Blocks local;
  // Each array is moved into a core block, and the emptied Refs are dropped before the build runs
  // with the lock released.
  for (Ref& a : local_arrays) local.push_back(convert::from_array(std::move(a), "local"));
  local_arrays.clear();
  // The basis's mode type comes from the second member of a converted mode entry, so the spherical
  // and cylindrical callers share this body.
  quorix_core::basis::Basis<typename decltype(modes)::value_type::second_type> basis{std::move(modes),
                                                                                   std::move(positions)};
  pc::ParticleClusterResidual r =
      context::detached([&] { return build(std::move(local), std::move(basis), ks, helicity); });
  // The interacting matrix is copied before r is moved into the context object, for the same
  // reason as in interaction().
  Ref x = convert::matrix(r.interaction_residual.interacting);
  Ref ctx = ParticleObject::wrap(registry::type_object(kParticleClusterContextClass), std::move(r));
  return records::pair(std::move(x), std::move(ctx)).release();
}

// Spherical variant: only the signature, the mode converter and the core builder differ from the
// cylindrical one below.
PyObject* particle_cluster(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    return particle_record(kParticleSig, args, nargsf, kwnames, modes::spherical_modes,
                           [](auto&&... a) { return pc::particle_cluster(std::move(a)...); });
  });
}

PyObject* cylindrical_particle_cluster(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    return particle_record(kCylindricalSig, args, nargsf, kwnames, modes::cylindrical_modes,
                           [](auto&&... a) { return pc::cylindrical_particle_cluster(std::move(a)...); });
  });
}

// Casts a fastcall-with-keywords function to the PyCFunction slot type through void*. It also
// supplies the flags that tell CPython the function's real calling convention.
#define QX_FUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

}  // namespace

// In each docstring, the text before "\n--\n\n" is the signature line CPython exposes as
// __text_signature__.
PyMethodDef kInteractionFunction = {
    "interaction", QX_FUNCTION(interaction),
    "interaction(local, coupling)\n--\n\nRecord the solution X of `(I - T C) X = T`: `cluster::interaction`."};
PyMethodDef kParticleClusterFunction = {
    "particle_cluster", QX_FUNCTION(particle_cluster),
    "particle_cluster(local, modes, positions, ks, helicity)\n--\n\n"
    "Record a particle-cluster T-matrix, spherical basis: `cluster::particle_cluster`."};
PyMethodDef kCylindricalParticleClusterFunction = {
    "cylindrical_particle_cluster", QX_FUNCTION(cylindrical_particle_cluster),
    "cylindrical_particle_cluster(local, modes, positions, ks, helicity)\n--\n\n"
    "Record a particle-cluster T-matrix, cylindrical basis: `cluster::cylindrical_particle_cluster`."};

#undef QX_FUNCTION

// Binds the Python class name, the type spec and the address of the type slot declared at the top
// of this file.
const registry::ClassSpec kInteractionContextClass{"InteractionContext", &kInteractionContextSpec,
                                                   &interaction_type};
const registry::ClassSpec kParticleClusterContextClass{"ParticleClusterContext", &kParticleClusterContextSpec,
                                                       &particle_cluster_type};

}  // namespace quorix_py::cluster
