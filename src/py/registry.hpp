// What the module's execution slot adds, and how: 21 groups in a fixed order,
// each group's classes (by name) before its functions. Every addition goes
// through `module_add`, which appends the name to `__all__` first.
//
// An area adds its items by defining them in its own file (a PyMethodDef per
// function, created without METH_STATIC so that __self__ is the module; a
// ClassSpec per class, typed with kContextFlags when it has no constructor)
// and listing them in its group's row in registry.cpp. Entry points bind
// their arguments with bind::fastcall, run their body through `guarded`, and
// enter quorix_core::fpenv::Restore after argument extraction.
#pragma once

#include <span>

#include "py/object.hpp"

namespace quorix_py::registry {

// Type flags of a class without a constructor (instances come from the
// functions of its group): not subclassable, no __dict__, no weak references.
inline constexpr unsigned long kContextFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// A class as the slot needs it: its static description, and the cell that
// holds its type object once it has been created (once per process).
//
// The type dictionary lists a class's methods in the order of its method
// table, then its read-only attributes. A class whose attributes stand among
// its methods names all its members in `members`, in their order: the type
// is created, then its dictionary is rewritten in that order.
struct ClassSpec {
  const char* name;    // __name__; type_spec->name must be "quorixfast._native.<name>"
  PyType_Spec* type_spec;
  PyObject** type;
  std::span<const char* const> members = {};
};

struct Group {
  const char* area;
  std::span<const ClassSpec* const> classes;
  std::span<PyMethodDef* const> functions;
};

// The groups in the order the slot adds them.
std::span<const Group> groups();

// The type object of a class, created from its description on first request.
PyObject* type_object(const ClassSpec& cls);

// Appends `name` to the module's __all__ (created when missing), then sets the
// attribute. Throws PythonError.
void module_add(PyObject* module, PyObject* name, PyObject* value);
void add_class(PyObject* module, const ClassSpec& cls);
void add_function(PyObject* module, PyMethodDef* def);

// The execution slot: 0, or -1 with an exception set.
int module_exec(PyObject* module) noexcept;

}  // namespace quorix_py::registry
