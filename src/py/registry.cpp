/*
 * Builds the native module. The execution slot walks a fixed table of 21 rows in order, adding
 * each row's classes and then its functions. A class's type object is created from its spec on
 * first request and cached in the spec's cell, so the functions that make context objects reuse
 * the same type. Every name goes through module_add, which appends it to `__all__` before setting
 * the attribute. Failures are thrown as PythonError and turned into -1 by `guarded`, and the
 * ufuncs are registered after all the rows.
 */
#include "py/registry.hpp"

#include <string>

#include "py/channels.hpp"
#include "py/cluster.hpp"
#include "py/coeffs.hpp"
#include "py/coordinates.hpp"
#include "py/ebcm.hpp"
#include "py/entry.hpp"
#include "py/expansion.hpp"
#include "py/fast_paths/group.hpp"
#include "py/fields.hpp"
#include "py/integrals.hpp"
#include "py/iterative.hpp"
#include "py/lattice.hpp"
#include "py/linalg.hpp"
#include "py/numpy.hpp"
#include "py/plane.hpp"
#include "py/rotation.hpp"
#include "py/smatrix/faces.hpp"
#include "py/special.hpp"
#include "py/testing.hpp"
#include "py/threads.hpp"
#include "py/tmatrix.hpp"
#include "py/translation.hpp"
#include "py/ufunc/register.hpp"
#include "py/vectorwaves.hpp"

namespace quorix_py::registry {

namespace {

// The thread functions have no area file of their own, so their definitions are gathered here. The
// row takes pointers to them, which lets its span refer to the existing definitions.
PyMethodDef* const kThreadsFunctions[] = {&threads::after_fork_def, &threads::set_num_threads_def,
                                          &threads::thread_info_def};

// Each area contributes its classes (sorted by name) and its functions (in the
// order of their defining functions) to its own row; the order of the rows is
// fixed and is the order of the module's __all__.
constexpr Group kGroups[] = {
    {"linalg", linalg::kClasses, linalg::kFunctions},
    {"threads", {}, kThreadsFunctions},
    {"coordinates", coordinates::kClasses, coordinates::kFunctions},
    {"integrals", integrals::kClasses, integrals::kFunctions},
    {"special", special::kClasses, special::kFunctions},
    {"lattice", lattice::kClasses, lattice::kFunctions},
    {"channels", channels::kClasses, channels::kFunctions},
    {"expansion", expansion::kClasses, expansion::kFunctions},
    {"fields", fields::kClasses, fields::kFunctions},
    {"plane", plane::kClasses, plane::kFunctions},
    {"rotation", rotation::kClasses, rotation::kFunctions},
    {"translation", translation::kClasses, translation::kFunctions},
    {"vectorwaves", vectorwaves::kClasses, vectorwaves::kFunctions},
    {"cluster", cluster::kClasses, cluster::kFunctions},
    {"coeffs", coeffs::kClasses, coeffs::kFunctions},
    {"ebcm", ebcm::kClasses, ebcm::kFunctions},
    {"iterative", iterative::kClasses, {}},
    {"tmatrix", tmatrix::kClasses, tmatrix::kFunctions},
    {"smatrix", smatrix::kClasses, smatrix::kFunctions},
    {"testing", {}, testing::kFunctions},
    {"fast_paths", {}, ufunc::fast_paths::kFunctions},
};
// Fails the build when a row is added or removed without updating this count.
static_assert(std::size(kGroups) == 21);

// "'<qualified type name>' object is not an instance of '<expected>'"
[[noreturn]] void not_an_instance(PyObject* object, const char* expected) {
  // None is named directly rather than through the qualified name of its type.
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    throw PythonError{};
  }
  // PyType_GetQualName gives a new str reference, which `%U` needs. `check` throws if the call
  // fails.
  Ref qualname = check(PyType_GetQualName(Py_TYPE(object)));
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(), expected);
  throw PythonError{};
}

// "TypeName: message" of the current exception, which is cleared.
std::string describe_current() {
  // `fetch` takes the pending exception. The text is the type's tp_name, followed by ": " and
  // str(value) when str() and its UTF-8 form both succeed.
  PendingException pending = PendingException::fetch();
  if (pending.empty()) return "no exception set";
  std::string out = Py_TYPE(pending.value())->tp_name;
  PyObject* text = PyObject_Str(pending.value());
  if (text != nullptr) {
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (utf8 != nullptr) out += std::string(": ") + utf8;
    Py_DECREF(text);
  }
  // Clears any error raised by PyObject_Str or PyUnicode_AsUTF8, so the caller continues with no
  // exception set.
  PyErr_Clear();
  return out;
}

// Returns an owned reference to `__all__`. If the attribute is missing, an empty list is set on
// the module, so the first addition starts it. Any other lookup error is rethrown, and a non-list
// raises TypeError.
Ref all_list(PyObject* module) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    Ref fresh = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", fresh.get()));
    return fresh;
  }
  Ref owned = Ref::steal(all);
  if (!PyList_Check(all)) not_an_instance(all, "list");
  return owned;
}

// Moves each named entry of the type's dictionary to its end, in the order
// given (a dictionary keeps insertion order), so that the members follow the
// special methods in that order. Reads the entries themselves: an attribute
// lookup would unwrap a static method. 0, or -1 with an exception set.
int order_members(PyObject* type, std::span<const char* const> members) {
  // Classes that keep method-table order skip the rewrite and the cache invalidation.
  if (members.empty()) return 0;
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  for (const char* member : members) {
    Ref key = Ref::steal(PyUnicode_InternFromString(member));
    if (!key) return -1;
    // PyDict_GetItemWithError returns null with no exception when the key is absent. The value is
    // held through the Ref so that it survives its deletion below.
    Ref value = Ref::borrow(PyDict_GetItemWithError(dict, key.get()));
    if (!value) {
      // A name in `members` that the class lacks becomes AttributeError.
      if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "class has no member '%U'", key.get());
      return -1;
    }
    // Deleting and re-inserting a key moves it to the end. For example, the order a, b, x with
    // members {"b", "a"} becomes x, b, a.
    if (PyDict_DelItem(dict, key.get()) < 0 || PyDict_SetItem(dict, key.get(), value.get()) < 0) return -1;
  }
  // Writing to tp_dict directly bypasses the type's attribute cache, so the cache is invalidated
  // here.
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return 0;
}

}  // namespace

std::span<const Group> groups() { return kGroups; }

PyObject* type_object(const ClassSpec& cls) {
  // Only a successful creation fills the cell, so after a failure a later request tries again.
  if (*cls.type != nullptr) return *cls.type;
  PyObject* type = PyType_FromSpec(cls.type_spec);
  // A failed reordering releases the new type and is reported like a failed creation.
  if (type != nullptr && order_members(type, cls.members) < 0) Py_CLEAR(type);
  if (type == nullptr) {
    // The original error becomes the `__cause__` of a RuntimeError that names the class.
    PendingException cause = PendingException::fetch();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", cls.name);
    PendingException raised = PendingException::fetch();
    if (!cause.empty() && !raised.empty()) {
      PyException_SetCause(raised.value(), Ref::borrow(cause.value()).release());
    }
    raised.restore();
    throw PythonError{};
  }
  *cls.type = type;  // kept for the life of the process
  return type;
}

// The name is appended to `__all__` before the attribute is set, so a failed append leaves no
// attribute behind.
void module_add(PyObject* module, PyObject* name, PyObject* value) {
  Ref all = all_list(module);
  if (PyList_Append(all.get(), name) < 0) {
    quorix_core::internal_error(("could not append __name__ to __all__: " + describe_current()).c_str());
  }
  check_status(PyObject_SetAttr(module, name, value));
}

void add_class(PyObject* module, const ClassSpec& cls) {
  PyObject* type = type_object(cls);
  Ref name = Ref::steal(PyUnicode_FromString(cls.name));
  if (!name) quorix_core::internal_error(("could not make the name of class " + std::string(cls.name)).c_str());
  module_add(module, name.get(), type);
}

void add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = check(PyModule_GetNameObject(module));
  // The module is passed as `self` and its name as `__module__`. The function keeps a pointer to
  // the static def.
  Ref function = check(PyCMethod_New(def, module, module_name.get(), nullptr));
  module_name = Ref();
  // `__name__` comes from the def. It must be a str because it is appended to `__all__`.
  Ref name = check(PyObject_GetAttrString(function.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) not_an_instance(name.get(), "str");
  module_add(module, name.get(), function.get());
}

int module_exec(PyObject* module) noexcept {
  return guarded(
      [&]() -> int {
        if (module == nullptr) throw_python_error();
        if (!PyModule_Check(module)) not_an_instance(module, "module");
        // NumPy's C API is imported before any class, function or ufunc that builds arrays is
        // added.
        numpy::import();
        for (const Group& group : kGroups) {
          for (const ClassSpec* cls : group.classes) add_class(module, *cls);
          for (PyMethodDef* def : group.functions) add_function(module, def);
        }
        // Ufuncs come last, after every row.
        ufunc::register_ufuncs(module);
        return 0;
      },
      -1);
}

}  // namespace quorix_py::registry
