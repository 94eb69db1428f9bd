// Probes of the ufunc framework: registration on a scratch module, creation of
// ufuncs from loop records, and the loop guard's report to Python.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "probe.hpp"
#include "py/context.hpp"
#include "py/fast_paths/group.hpp"
#include "py/ufunc/ffi.hpp"
#include "py/ufunc/coordinate_family.hpp"
#include "py/ufunc/fallbacks.hpp"
#include "py/ufunc/register.hpp"

namespace probe {

namespace {

using quorix_py::check;
using quorix_py::check_status;
using quorix_py::guarded;
using quorix_py::PythonError;
using quorix_py::Ref;
namespace ffi = quorix_py::ufunc::ffi;
namespace uf = quorix_py::ufunc;

// Entry 28 of NumPy's ufunc API table, PyUFunc_getfperr: the floating-point
// status as NumPy sees it, cleared by the read.
int numpy_fp_status() {
  const ffi::FpClear* cell = ffi::FP_CLEAR.load();
  if (cell == nullptr) return -1;
  return reinterpret_cast<int (*)()>(cell->api[28])();
}

// ufunc_register(module): the registration of the ufuncs on a scratch module.
PyObject* ufunc_register(PyObject*, PyObject* module) {
  return guarded([&]() -> PyObject* {
    uf::register_ufuncs(module);
    Py_RETURN_NONE;
  });
}

void no_op_loop(char**, const std::intptr_t*, const std::intptr_t*, void*) {}

// ufunc_create(name, [types, ...], core or None, signature or None, doc): a ufunc
// whose loops (which do nothing) have the given NumPy type strings ("dD->D").
PyObject* ufunc_create(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name = nullptr;
    Py_ssize_t name_size = 0;
    PyObject* types = nullptr;
    PyObject* core = nullptr;
    PyObject* signature = nullptr;
    const char* doc = nullptr;
    if (!PyArg_ParseTuple(args, "s#OOOs", &name, &name_size, &types, &core, &signature, &doc)) throw PythonError{};
    std::vector<uf::LoopSpec> loops;
    Ref fast = check(PySequence_Fast(types, "types must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      const char* text = PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(fast.get(), i));
      if (text == nullptr) throw PythonError{};
      std::optional<std::uint64_t> length;
      if (core != Py_None) length = PyLong_AsUnsignedLongLong(core);
      uf::LoopSpec loop = uf::with_function(uf::loop_types(text, length), &no_op_loop);
      loops.push_back(loop);
    }
    std::optional<std::string_view> sig;
    Py_ssize_t sig_size = 0;
    if (signature != Py_None) {
      const char* s = PyUnicode_AsUTF8AndSize(signature, &sig_size);
      if (s == nullptr) throw PythonError{};
      sig = std::string_view(s, static_cast<std::size_t>(sig_size));
    }
    char* kept = new char[std::strlen(doc) + 1];  // NumPy keeps the pointer
    std::strcpy(kept, doc);
    return ffi::create(std::string_view(name, static_cast<std::size_t>(name_size)), loops, sig, kept).release();
  });
}

// ufunc_guard(kind, release, clear_after_success): runs a loop body under the
// loop guard, with the interpreter lock released when asked. kind "ok" and
// "overflow" succeed (the latter raising the overflow flag), "error" fails with
// a core error, "panic" throws, "oom" throws bad_alloc. Returns NumPy's
// floating-point status after the guard, or raises what the guard set.
PyObject* ufunc_guard(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* kind = nullptr;
    int release = 0, clear_after_success = 0;
    if (!PyArg_ParseTuple(args, "spp", &kind, &release, &clear_after_success)) throw PythonError{};
    const std::string k = kind;
    numpy_fp_status();  // start from a clear status
    auto body = [&]() -> quorix_core::Status {
      volatile double big = 1e308;
      volatile double overflow = big * 10.0;
      (void)overflow;
      if (k == "error") return quorix_core::Error::invalid_input("element failed");
      if (k == "panic") quorix_core::internal_error("broken invariant");
      if (k == "oom") throw std::bad_alloc();
      return {};
    };
    if (release) {
      PyThreadState* state = PyEval_SaveThread();
      ffi::guard(clear_after_success != 0, body);  // throws nothing but a forced unwind
      quorix_py::context::take_lock(state);
    } else {
      ffi::guard(clear_after_success != 0, body);
    }
    const int status = numpy_fp_status();
    if (PyErr_Occurred()) throw PythonError{};
    return PyLong_FromLong(status);
  });
}

// coordinate_ufuncs(): {name: ufunc} of the sixteen coordinate gufuncs, made
// as the registration makes them for the fast paths' fallback table.
PyObject* coordinate_ufuncs(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    Ref result = check(PyDict_New());
    for (std::size_t k = 0; k < uf::COORDINATE_KINDS.size(); ++k) {
      auto pair = uf::coordinate_ufuncs(k);
      if (!pair) Py_RETURN_NONE;
      const uf::CoordinateKind& kind = uf::COORDINATE_KINDS[k];
      check_status(PyDict_SetItemString(result.get(), std::string(kind.point_name).c_str(), pair->first.get()));
      check_status(PyDict_SetItemString(result.get(), std::string(kind.vector_name).c_str(), pair->second.get()));
    }
    return result.release();
  });
}

// fallbacks(): the names of the fallback table's members in their positions
// (None for an empty slot), or None before a registration filled it.
PyObject* fallbacks(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto* record = uf::fast_paths::FALLBACKS.load(std::memory_order_acquire);
    if (record == nullptr) Py_RETURN_NONE;
    Ref names = check(PyList_New(0));
    for (PyObject* u : record->ufuncs) {
      Ref name = u == nullptr ? Ref::borrow(Py_None) : check(PyObject_GetAttrString(u, "__name__"));
      check_status(PyList_Append(names.get(), name.get()));
    }
    return names.release();
  });
}

// fallback_ufuncs(): {name: ufunc} of the filled slots of the fallback table,
// or None before a registration filled it.
PyObject* fallback_ufuncs(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto* record = uf::fast_paths::FALLBACKS.load(std::memory_order_acquire);
    if (record == nullptr) Py_RETURN_NONE;
    Ref result = check(PyDict_New());
    for (PyObject* u : record->ufuncs) {
      if (u == nullptr) continue;
      Ref name = check(PyObject_GetAttrString(u, "__name__"));
      check_status(PyDict_SetItem(result.get(), name.get(), u));
    }
    return result.release();
  });
}

// fast_paths(module): {name: function} of the fast-path group and of the
// three fast paths the registration adds, bound to `module` and made from
// this module's own copy of the frame, whose fallback table stays empty until
// ufunc_register runs here.
PyObject* fast_paths(PyObject*, PyObject* module) {
  return guarded([&]() -> PyObject* {
    Ref result = check(PyDict_New());
    const auto add = [&](PyMethodDef* def) {
      Ref f = check(PyCMethod_New(def, module, nullptr, nullptr));
      check_status(PyDict_SetItemString(result.get(), def->ml_name, f.get()));
    };
    for (PyMethodDef* def : uf::fast_paths::kFunctions) add(def);
    for (PyMethodDef* def : {&uf::fast_paths::translate_def, &uf::fast_paths::volume_def,
                             &uf::fast_paths::reciprocal_def}) {
      add(def);
    }
    return result.release();
  });
}

PyMethodDef kRegister{"ufunc_register", ufunc_register, METH_O, nullptr};
PyMethodDef kCreate{"ufunc_create", ufunc_create, METH_VARARGS, nullptr};
PyMethodDef kGuard{"ufunc_guard", ufunc_guard, METH_VARARGS, nullptr};
PyMethodDef kCoordinates{"coordinate_ufuncs", coordinate_ufuncs, METH_NOARGS, nullptr};
PyMethodDef kFallbackNames{"fallbacks", fallbacks, METH_NOARGS, nullptr};
PyMethodDef kFallbackUfuncs{"fallback_ufuncs", fallback_ufuncs, METH_NOARGS, nullptr};
PyMethodDef kFastPaths{"fast_paths", fast_paths, METH_O, nullptr};
PyMethodDef* const kFunctions[] = {&kRegister,       &kCreate,         &kGuard,    &kCoordinates,
                                   &kFallbackNames, &kFallbackUfuncs, &kFastPaths};

}  // namespace

Table ufunc_functions() { return kFunctions; }

}  // namespace probe
