// Plane waves under cyclic turns of the Cartesian axes: plane_permutation and
// PlanePermutationContext. The amplitudes (2, n) are the core's column-major
// buffer: the two entries of one plane wave are adjacent.
#include "py/plane_permutation.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/fpenv/restore.hpp"
#include "core/pw/permute.hpp"
#include "py/bind.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/numpy.hpp"
#include "py/plane_rows.hpp"
#include "py/records.hpp"

namespace quorix_py::plane {

namespace {

namespace core = quorix_core::pw::permute;
using convert::Complex;
using Residual = core::PermutationResidual;
using ContextObject = holder::Object<Residual>;

// Polarizations given as float64 0.0 or 1.0.
// Every value 0 or 1, read in place: ValueError "polarizations must be 0 or 1".
void check_polarizations(const convert::View<double>& values) {
  bool ok = true;
  // ok stays true only while every visited value equals exactly 0.0 or 1.0; a 0.5 or a NaN turns
  // it false, and after that the && skips the comparisons.
  values.distinct().for_each([&](double v) { ok = ok && (v == 0.0 || v == 1.0); });
  if (!ok) {
    PyErr_SetString(PyExc_ValueError, "polarizations must be 0 or 1");
    throw PythonError{};
  }
}

// The checked values as flags.
std::vector<std::uint8_t> polarization_flags(const convert::View<double>& values) {
  // Capacity for one flag per polarization is reserved up front, and the loop then appends exactly
  // values.size() entries.
  std::vector<std::uint8_t> out = convert::reserved<std::uint8_t>(values.size());
  // Only 1.0 gives 1 and anything else gives 0, which is correct only because check_polarizations
  // has already refused every other value.
  values.for_each([&](double v) { out.push_back(v == 1.0 ? 1 : 0); });
  return out;
}

// _state_spec needs only the number of modes, unlike the expansion context, which needs four
// counts.
constexpr bind::Param kSpecParams[] = {{"modes"}};
constexpr bind::Param kPushforwardParams[] = {{"vectors"}};
constexpr bind::Signature kSpecSig{"PlanePermutationContext._state_spec()", kSpecParams};
constexpr bind::Signature kFromStateSig{"PlanePermutationContext._from_state()", holder::kStateParams};
constexpr bind::Signature kPushforwardSig{"PlanePermutationContext.pushforward()", kPushforwardParams};
constexpr bind::Signature kPullbackSig{"PlanePermutationContext.pullback()", records::kCotangentParams};

// Null until something writes through the address in kPlanePermutationContextClass; from_state
// builds objects of this type.
PyObject* PlanePermutationContext_type = nullptr;

PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj] = bind::fastcall<1>(kSpecSig, args, nargsf, kwnames);
    const std::uint64_t n = bind::argument("modes", [&] { return records::uint64(n_obj); });
    quorix_core::fpenv::Restore guard;
    return PyLong_FromUnsignedLongLong(records::unwrap(Residual::state_size(n)));
  });
}

PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return holder::from_state_method<Residual>(PlanePermutationContext_type, kFromStateSig, args, nargsf, kwnames);
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [vectors_obj] = bind::fastcall<1>(kPushforwardSig, args, nargsf, kwnames);
    Ref vectors = bind::argument("vectors", [&] { return convert::cotangent_array(vectors_obj); });
    quorix_core::fpenv::Restore guard;
    // Only wave-vector tangents exist here: the permutation has no positions, so pushforward takes
    // a single array of complex triples.
    const std::vector<core::Vector3> dk = triple_rows<Complex>(vectors, "wavevector tangent");
    vectors = Ref();
    const Residual& r = ContextObject::get(self);
    // The core pushforward runs with the lock released and reads only the local copy dk.
    convert::Matrix out = context::detached([&] { return r.pushforward(dk); });
    return convert::owned_matrix(std::move(out)).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The cotangent has shape (2, plane waves), matching the amplitudes, so 5 wave vectors need a 2
  // x 5 cotangent; the gradient is one complex triple per plane wave, returned as an (n, 3) array.
  return matrix_pullback<Residual>(
      kPullbackSig, self, args, nargsf, kwnames,
      [](const Residual& r) { return std::pair{std::size_t{2}, r.vectors.size()}; },
      [](std::vector<core::Vector3>&& g) { return complex_rows(g); });
}

// The strings are the text signatures of _state_spec and pushforward.
QX_SAVED_CONTEXT_TYPE(PlanePermutationContext, Residual, state_spec, "_state_spec(modes)", from_state, pushforward,
                      "pushforward($self, vectors)", pullback)

constexpr bind::Param kRecordParams[] = {{"vectors"}, {"polarizations"}, {"turns"}, {"helicity"}};
constexpr bind::Signature kRecordSig{"plane_permutation()", kRecordParams};

}  // namespace

const registry::ClassSpec kPlanePermutationContextClass{"PlanePermutationContext", &kPlanePermutationContextSpec,
                                                        &PlanePermutationContext_type};

namespace {

PyObject* plane_permutation(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [vectors_obj, pols_obj, turns_obj, helicity_obj] = bind::fastcall<4>(kRecordSig, args, nargsf, kwnames);
    // vectors must be a 2-D complex array and polarizations a 1-D float64 array; their values are
    // checked below.
    Ref vectors = bind::argument("vectors", [&] { return convert::typed_array<Complex>(vectors_obj, 2); });
    Ref pols = bind::argument("polarizations", [&] { return convert::typed_array<double>(pols_obj, 1); });
    // turns is any non-negative integer that fits in 64 bits, and its reading is left to the core
    // permutation.
    const std::uint64_t turns = bind::argument("turns", [&] { return records::uint64(turns_obj); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(helicity_obj); });
    quorix_core::fpenv::Restore guard;
    // The vectors' shape, the polarization values (in place) and the counts
    // (the core's first test) before the copies.
    const convert::View<Complex> kv = convert::view<Complex>(vectors);
    // The row shape is checked first, so a wrong column count is reported before any value check.
    convert::check_rows<3>(kv, "vectors");
    const convert::View<double> pv = convert::view<double>(pols);
    check_polarizations(pv);
    // A mismatch between the number of wave vectors (rows) and the number of polarizations is
    // refused here, before anything is copied.
    context::held([&] { return core::check_counts(kv.shape[0], pv.size()); });
    std::vector<core::Vector3> k = convert::rows<Complex, 3>(kv, "vectors");
    std::vector<std::uint8_t> p = polarization_flags(pv);
    // The two arrays are released while the lock is still held, since k and p now own copies of
    // the data.
    vectors = Ref();
    pols = Ref();
    core::Permutation result =
        context::detached([&] { return core::permutation(std::move(k), std::move(p), turns, helicity); });
    Ref array = convert::owned_matrix(std::move(result.values));
    // The residual is moved into a new PlanePermutationContext, and the pair returned is
    // (amplitudes, context).
    Ref ctx = ContextObject::wrap(registry::type_object(kPlanePermutationContextClass), std::move(result.residual));
    return records::pair(std::move(array), std::move(ctx)).release();
  });
}

}  // namespace

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kPlanePermutationDef = {
    "plane_permutation", QX_FASTCALL(plane_permutation),
    "plane_permutation(vectors, polarizations, turns, helicity)\n--\n\n"
    "Record the coefficients of plane waves under a cyclic change of the axes: `pw::permutation`."};

#undef QX_FASTCALL

}  // namespace quorix_py::plane
