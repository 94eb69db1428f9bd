// Python objects that own one native record (a context's residual, a factor,
// a prepared geometry), and the bodies of the saved-state methods `_state()`
// and `_from_state(state)` of context classes.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "core/fpenv/restore.hpp"
#include "py/bind.hpp"
#include "py/state.hpp"

namespace quorix_py::holder {

// Instance layout of a class whose instances own one T. The type's
// description uses Object<T>::kSlots (deallocation) and sizeof(Object<T>).
template <class T>
struct Object {
  PyObject_HEAD
  T* value;

  static void dealloc(PyObject* self) {
    delete reinterpret_cast<Object*>(self)->value;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
  }

  // A new instance of `type` owning `value`.
  static Ref wrap(PyObject* type, T&& value) {
    auto owned = std::make_unique<T>(std::move(value));
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    Ref self = check(tp->tp_alloc(tp, 0));
    reinterpret_cast<Object*>(self.get())->value = owned.release();
    return self;
  }

  static const T& get(PyObject* self) { return *reinterpret_cast<Object*>(self)->value; }
};

// The body of `_state()`: the residual's saved state as a uint8 array.
template <context::SavedState R>
PyObject* state_method(PyObject* self) {
  return guarded([&]() -> PyObject* {
    quorix_core::fpenv::Restore guard;
    return context::state_array(Object<R>::get(self)).release();
  });
}

// `_state` as a METH_NOARGS method.
template <context::SavedState R>
PyObject* state_noargs(PyObject* self, PyObject*) {
  return state_method<R>(self);
}

inline constexpr bind::Param kStateParams[] = {{"state"}};

// The body of the static `_from_state(state)`: `signature` names the method
// ("EigContext._from_state()") with the one parameter of kStateParams;
// `detached` rebuilds with the interpreter lock released.
template <context::SavedState R>
PyObject* from_state_method(PyObject* type, const bind::Signature& signature, PyObject* const* args,
                            Py_ssize_t nargsf, PyObject* kwnames, bool detached = false) {
  return guarded([&]() -> PyObject* {
    auto [state_obj] = bind::fastcall<1>(signature, args, nargsf, kwnames);
    Ref state = bind::argument("state", [&] { return context::state_argument(state_obj); });
    quorix_core::fpenv::Restore guard;
    R residual = detached ? context::restore_state_detached<R>(state) : context::restore_state<R>(state);
    state = Ref();
    return Object<R>::wrap(type, std::move(residual)).release();
  });
}

}  // namespace quorix_py::holder

// The method table (static _state_spec, _state, static _from_state,
// pushforward, pullback; the fastcall functions named here) and the type
// description k<Name>Spec of a context class whose instances own a Residual.
// The *_sig arguments are text signatures; each docstring is its signature,
// "\n--\n\n" and the method's text (push_text, pull_text: empty for none).
#define QX_SAVED_CONTEXT_TYPE(Name, Residual, spec_fn, spec_sig, from_state_fn, push_fn, push_sig, pull_fn) \
  QX_SAVED_CONTEXT_TYPE_DOCS(Name, Residual, spec_fn, spec_sig, from_state_fn, push_fn, push_sig, "", pull_fn, \
                             "pullback($self, cotangent)", "")
#define QX_SAVED_CONTEXT_TYPE_DOCS(Name, Residual, spec_fn, spec_sig, from_state_fn, push_fn, push_sig, push_text, \
                                   pull_fn, pull_sig, pull_text)                                                  \
  PyMethodDef k##Name##Methods[] = {                                                                             \
      {"_state_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&spec_fn)),                          \
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, spec_sig "\n--\n\n"},                                         \
      {"_state", &::quorix_py::holder::state_noargs<Residual>, METH_NOARGS, "_state($self)\n--\n\n"},             \
      {"_from_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&from_state_fn)),                    \
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_from_state(state)\n--\n\n"},                               \
      {"pushforward", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&push_fn)),                          \
       METH_FASTCALL | METH_KEYWORDS, push_sig "\n--\n\n" push_text},                                              \
      {"pullback", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&pull_fn)),                             \
       METH_FASTCALL | METH_KEYWORDS, pull_sig "\n--\n\n" pull_text},                                              \
      {nullptr, nullptr, 0, nullptr},                                                                            \
  };                                                                                                             \
  QX_CONTEXT_TYPE_SPEC(Name, Residual)

// The slots and the type description k<Name>Spec of a context class whose
// instances own a Residual, over its method table k<Name>Methods.
#define QX_CONTEXT_TYPE_SPEC(Name, Residual)                                                                     \
  PyType_Slot k##Name##Slots[] = {                                                                               \
      {Py_tp_dealloc, reinterpret_cast<void*>(&::quorix_py::holder::Object<Residual>::dealloc)},                 \
      {Py_tp_methods, k##Name##Methods},                                                                         \
      {0, nullptr},                                                                                              \
  };                                                                                                             \
  PyType_Spec k##Name##Spec = {"quorixfast._native." #Name, sizeof(::quorix_py::holder::Object<Residual>), 0,     \
                               ::quorix_py::registry::kContextFlags, k##Name##Slots};
