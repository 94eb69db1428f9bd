// Probes of error mapping, argument binding and the execution slot.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Dense>

#include "core/threads/threads.hpp"
#include "platform/pool/pool.hpp"
#include "probe.hpp"
#include "py/bind.hpp"
#include "py/context.hpp"
#include "py/registry.hpp"

namespace probe {

namespace {

using quorix_py::check;
using quorix_py::guarded;
using quorix_py::PythonError;
using quorix_py::Ref;
namespace bind = quorix_py::bind;

// core_error(tag, payload): raises the mapped exception of a core error.
// payload: the message (tags 0, 2, 3, 4), the kind (tag 1), (count, size)
// for tag 6; ignored for tag 5.
PyObject* core_error(PyObject*, PyObject* args) {
  // guarded returns the lambda's result; each failure path below either leaves a Python exception
  // set by the failed call or sets one itself before throwing PythonError.
  return guarded([&]() -> PyObject* {
    int tag = 0;
    PyObject* payload = nullptr;
    // "iO" accepts any payload object, so the payload's type is checked only in the branch that
    // reads it: a string for tags 0 and 2 to 4, an int for tag 1, a pair for tag 6.
    if (!PyArg_ParseTuple(args, "iO", &tag, &payload)) throw PythonError{};
    using quorix_core::Error;
    // The payload is converted only in the branches that call text(); a non-str payload makes
    // PyUnicode_AsUTF8 return null with an exception already set.
    auto text = [&] {
      const char* s = PyUnicode_AsUTF8(payload);
      if (s == nullptr) throw PythonError{};
      return std::string(s);
    };
    switch (tag) {
      case 0: quorix_py::context::raise(Error::invalid_input(text()));
      case 1: {
        // PyLong_AsLong returns -1 both for the value -1 and on failure, so only PyErr_Occurred
        // tells the two apart.
        const long kind = PyLong_AsLong(payload);
        if (kind == -1 && PyErr_Occurred()) throw PythonError{};
        // The long is cast straight to NotDifferentiableKind, so the test passes the enumerator's
        // numeric value.
        quorix_py::context::raise(Error::not_differentiable(static_cast<quorix_core::NotDifferentiableKind>(kind)));
      }
      case 2: quorix_py::context::raise(Error::special_function(text()));
      case 3: quorix_py::context::raise(Error::non_finite(text()));
      case 4: quorix_py::context::raise(Error::not_converged(text()));
      case 5: quorix_py::context::raise(Error::singular());
      case 6: {
        unsigned long long count = 0, size = 0;
        // The payload must be a tuple of two integers read as unsigned long long; for example, (3,
        // 16) reaches out_of_memory(3, 16).
        if (!PyArg_ParseTuple(payload, "KK", &count, &size)) throw PythonError{};
        quorix_py::context::raise(Error::out_of_memory(count, size));
      }
      // The ValueError is set before the throw, so guarded finds a Python exception waiting.
      default: PyErr_SetString(PyExc_ValueError, "no such tag"); throw PythonError{};
    }
  });
}

PyObject* cotangent_error(PyObject*, PyObject* shape) {
  // shape_of turns the sequence into sizes; a non-integer or negative element raises there, before
  // raise_cotangent_error is reached.
  return guarded([&]() -> PyObject* { quorix_py::context::raise_cotangent_error(shape_of(shape)); });
}

// detached_error(message): runs failing core work with the lock released.
PyObject* detached_error(PyObject*, PyObject* message) {
  return guarded([&]() -> PyObject* {
    // The message is copied into a std::string while the lock is held, so the detached lambda
    // touches no Python object.
    std::string text = PyUnicode_AsUTF8(message);
    // The lambda returns its error as a Status rather than throwing it; detached decides what the
    // caller sees.
    quorix_py::context::detached([&]() -> quorix_core::Status {
      return quorix_core::Error::invalid_input(text);
    });
    Py_RETURN_NONE;
  });
}

// detached_sleep(seconds): sleeps natively with the lock released; returns
// the number of Python bytecode-level switches seen is left to the caller.
PyObject* detached_sleep(PyObject*, PyObject* seconds) {
  return guarded([&]() -> PyObject* {
    const double s = PyFloat_AsDouble(seconds);
    // PyFloat_AsDouble returns -1.0 both as a value and on failure, so the error check is needed.
    if (s == -1.0 && PyErr_Occurred()) throw PythonError{};
    quorix_py::context::detached([&]() -> quorix_core::Status {
      // Whole seconds and the fractional part in nanoseconds: 1.25 gives tv_sec 1 and tv_nsec
      // 250000000.
      struct timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
      nanosleep(&ts, nullptr);
      return {};
    });
    Py_RETURN_NONE;
  });
}

PyObject* internal_failure(PyObject*, PyObject*) {
  // Reports a broken invariant from core code, so the test can observe how guarded handles it.
  return guarded([&]() -> PyObject* { quorix_core::internal_error("broken invariant"); });
}

PyObject* bad_alloc(PyObject*, PyObject*) {
  // A bare std::bad_alloc, thrown straight through guarded.
  return guarded([&]() -> PyObject* { throw std::bad_alloc(); });
}

// An allocation of 2^44 bytes that cannot be had: Eigen storage (the C
// allocator, whose refusal is noted), a std::vector (operator new), or Eigen
// storage inside a task of the worker pool (rethrown on this thread).
PyObject* refused_allocation(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    const char* kind = PyUnicode_AsUTF8(arg);
    if (kind == nullptr) throw PythonError{};
    const std::string_view k(kind);
    auto eigen = [] {
      // 2^20 × 2^20 complex doubles at 16 bytes each is 2^44 bytes.
      Eigen::MatrixXcd m(Eigen::Index{1} << 20, Eigen::Index{1} << 20);
      // The empty asm takes the data pointer as input and clobbers memory, so the compiler cannot
      // drop the unused allocation.
      asm volatile("" : : "r"(m.data()) : "memory");
    };
    // The three kinds are tested independently; an unknown kind runs none of them and returns
    // None.
    if (k == "eigen") eigen();
    if (k == "vector") {
      // 2^41 doubles at 8 bytes each is the same 2^44 bytes.
      std::vector<double> v(std::size_t{1} << 41);
      asm volatile("" : : "r"(v.data()) : "memory");
    }
    if (k == "worker") {
      quorix_core::threads::install([&] {
        // for_range receives 4 and 1, and every callback it runs makes the same Eigen allocation.
        quorix_platform::pool::for_range(quorix_platform::pool::Executor::current(), 4, 1,
                                         [&](std::uint64_t, std::uint64_t) { eigen(); });
      });
    }
    Py_RETURN_NONE;
  });
}

// Bound arguments as a dict {parameter: value} (absent optionals omitted).
PyObject* bound_dict(const bind::Signature& sig, std::span<PyObject*> out) {
  // out[i] is paired with sig.params[i]; null entries are skipped, and Ref frees the dict if an
  // insertion throws.
  Ref dict = check(PyDict_New());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != nullptr) quorix_py::check_status(PyDict_SetItemString(dict.get(), sig.params[i].name, out[i]));
  }
  return dict.release();
}

// N must equal the parameter count of Sig, because bound_dict indexes sig.params with out's
// positions; each registration below keeps this, for example kIter with 5.
template <const bind::Signature& Sig, std::size_t N>
PyObject* fast_binder(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Value-initialization makes every slot null, so parameters that fastcall does not fill are
    // left out of the dict.
    std::array<PyObject*, N> out{};
    bind::fastcall(Sig, args, nargsf, kwnames, out);
    return bound_dict(Sig, out);
  });
}

// Each Param array's length fixes the N given to fast_binder for its Signature.
constexpr bind::Param kEigParams[] = {{"operator"}};
constexpr bind::Signature kEig{"eig()", kEigParams};
constexpr bind::Param kSolveParams[] = {{"operator"}, {"rhs"}};
constexpr bind::Signature kSolve{"solve()", kSolveParams};
constexpr bind::Param kThreeParams[] = {{"a"}, {"b"}, {"c"}};
constexpr bind::Signature kThree{"three()", kThreeParams};
// Five entries, matching fast_binder<kIter, 5>.
constexpr bind::Param kIterParams[] = {{"incident"},
                                       {"rtol", false, true},
                                       {"atol", false, true},
                                       {"restart", false, true},
                                       {"max_iterations", false, true}};
constexpr bind::Signature kIter{"IterativeSphereCluster.solve()", kIterParams};
constexpr bind::Param kDefaultsParams[] = {{"a"}, {"b", false}, {"c", false}};
constexpr bind::Signature kDefaults{"Probe.defaults()", kDefaultsParams};
constexpr bind::Param kKwOnlyParams[] = {{"x"}, {"key", true, true}, {"flag", true, true}};
constexpr bind::Signature kKwOnly{"Probe.kwonly()", kKwOnlyParams};
constexpr bind::Param kCarParams[] = {{"points"}};
constexpr bind::Signature kCar{"car2cyl()", kCarParams};

// car2cyl(points, *args, **kwargs) -> (bound, args, kwargs or None)
PyObject* varargs_binder(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> out{};
    // Only "points" is bound into out; the leftover positional and keyword arguments come back in
    // rest.
    bind::Rest rest = bind::varargs(kCar, args, kwargs, out);
    Ref bound = Ref::steal(bound_dict(kCar, out));
    // rest.kwargs may be empty, and PyTuple_Pack needs a real object, so None takes its place.
    PyObject* kw = rest.kwargs ? rest.kwargs.get() : Py_None;
    // PyTuple_Pack takes its own references, so bound still releases its reference when it goes
    // out of scope.
    return check(PyTuple_Pack(3, bound.get(), rest.args.get(), kw)).release();
  });
}

constexpr bind::Param kIndexParams[] = {{"value"}};
constexpr bind::Signature kIndex{"index_arg()", kIndexParams};

// index_arg(value): binds, then converts to an index with the note.
PyObject* index_arg(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [value] = bind::fastcall<1>(kIndex, args, nargsf, kwnames);
    // A float such as 2.5 fails in PyNumber_Index; the conversion runs inside bind::argument under
    // the parameter name "value".
    return bind::argument("value", [&] { return check(PyNumber_Index(value)); }).release();
  });
}

// exec_on(obj): runs the module's execution slot on obj.
PyObject* exec_on(PyObject*, PyObject* obj) {
  // Not wrapped in guarded; a negative result from module_exec is passed on as nullptr.
  if (quorix_py::registry::module_exec(obj) < 0) return nullptr;
  Py_RETURN_NONE;
}

// exec_null(): the slot on a null module with no exception set.
PyObject* exec_null(PyObject*, PyObject*) {
  // Clears any pending exception first, so whatever is set afterwards comes from
  // module_exec(nullptr) alone.
  PyErr_Clear();
  if (quorix_py::registry::module_exec(nullptr) < 0) return nullptr;
  Py_RETURN_NONE;
}

// group_names(): the areas of the group table in order.
PyObject* group_areas(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Areas are appended in the order that groups() yields them.
    Ref list = check(PyList_New(0));
    for (const auto& g : quorix_py::registry::groups()) {
      Ref s = check(PyUnicode_FromString(g.area));
      // PyList_Append takes its own reference, so s can release its reference at the end of each
      // iteration.
      quorix_py::check_status(PyList_Append(list.get(), s.get()));
    }
    return list.release();
  });
}

// A class without constructor, as the context classes are declared.
PyType_Slot kProbeSlots[] = {{0, nullptr}};
// The only slot is the terminator and the basic size is a bare PyObject, so instances carry only
// the object header.
PyType_Spec kProbeSpec = {"quorixfast._native.ProbeContext", sizeof(PyObject), 0,
                          quorix_py::registry::kContextFlags, kProbeSlots};
PyObject* probe_type = nullptr;
// ClassSpec receives the address of probe_type, where add_class can record the created type.
const quorix_py::registry::ClassSpec kProbeClass{"ProbeContext", &kProbeSpec, &probe_type};

// A description that the interpreter refuses (an unknown slot).
PyType_Slot kBrokenSlots[] = {{9999, nullptr}, {0, nullptr}};
PyType_Spec kBrokenSpec = {"quorixfast._native.BrokenContext", sizeof(PyObject), 0,
                           quorix_py::registry::kContextFlags, kBrokenSlots};
PyObject* broken_type = nullptr;
const quorix_py::registry::ClassSpec kBrokenClass{"BrokenContext", &kBrokenSpec, &broken_type};

// add_class(module, broken) adds the probe class (or the broken one).
PyObject* add_class(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* module;
    int broken = 0;
    // The module is required; "p" reads the optional flag by truthiness, and the default 0 selects
    // the probe class.
    if (!PyArg_ParseTuple(args, "O|p", &module, &broken)) throw PythonError{};
    quorix_py::registry::add_class(module, broken ? kBrokenClass : kProbeClass);
    Py_RETURN_NONE;
  });
}

PyMethodDef kCoreError{"core_error", core_error, METH_VARARGS, nullptr};
PyMethodDef kCotangentError{"cotangent_error", cotangent_error, METH_O, nullptr};
PyMethodDef kDetachedError{"detached_error", detached_error, METH_O, nullptr};
PyMethodDef kDetachedSleep{"detached_sleep", detached_sleep, METH_O, nullptr};
PyMethodDef kInternalFailure{"internal_failure", internal_failure, METH_NOARGS, nullptr};
PyMethodDef kBadAlloc{"bad_alloc", bad_alloc, METH_NOARGS, nullptr};
PyMethodDef kRefusedAllocation{"refused_allocation", refused_allocation, METH_O, nullptr};
// The fastcall function is cast through void* to PyCFunction; METH_FASTCALL | METH_KEYWORDS tells
// the interpreter which signature to call it with.
PyMethodDef kEigDef{"eig", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&fast_binder<kEig, 1>)),
                    METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kSolveDef{"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&fast_binder<kSolve, 2>)),
                      METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kThreeDef{"three", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&fast_binder<kThree, 3>)),
                      METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kIterDef{"iter_solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&fast_binder<kIter, 5>)),
                     METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kDefaultsDef{"defaults",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&fast_binder<kDefaults, 3>)),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kKwOnlyDef{"kwonly", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&fast_binder<kKwOnly, 3>)),
                       METH_FASTCALL | METH_KEYWORDS, nullptr};
// varargs_binder takes a kwargs argument, so METH_VARARGS | METH_KEYWORDS is needed and the cast
// is too.
PyMethodDef kCarDef{"car2cyl", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&varargs_binder)),
                    METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef kIndexDef{"index_arg", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&index_arg)),
                      METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kExecOn{"exec_on", exec_on, METH_O, nullptr};
PyMethodDef kAddClass{"add_class", add_class, METH_VARARGS, nullptr};
PyMethodDef kExecNull{"exec_null", exec_null, METH_NOARGS, nullptr};
PyMethodDef kGroupAreas{"group_areas", group_areas, METH_NOARGS, nullptr};

// Each of the nineteen PyMethodDefs defined above appears exactly once; the module adds them under
// their ml_name in this order.
PyMethodDef* const kFrame[] = {&kCoreError, &kCotangentError, &kDetachedError, &kDetachedSleep,
                               &kInternalFailure, &kBadAlloc, &kEigDef, &kSolveDef, &kThreeDef,
                               &kIterDef, &kDefaultsDef, &kKwOnlyDef, &kCarDef, &kIndexDef,
                               &kExecOn, &kExecNull, &kGroupAreas, &kAddClass, &kRefusedAllocation};

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
Table frame_functions() { return kFrame; }

}  // namespace probe
