/*
 * Binds the arguments of a Python call to a Signature by filling a span with one borrowed
 * PyObject* per parameter. Every entry point follows the same order. It clears the slots and binds
 * positional arguments in order to the parameters that are not keyword-only. It then binds
 * keywords by name, refusing a second value for a slot, and finally reports any missing required
 * parameters. fastcall and tuple_call refuse surplus positional arguments and unknown keywords.
 * fastcall_rest only counts them, and varargs gathers them into a new tuple and dict. Every
 * refusal sets a TypeError and throws PythonError.
 */
#include "py/bind.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quorix_py::bind {

namespace {

[[noreturn]] void type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw PythonError{};
}

std::size_t positional_count(const Signature& sig) {
  std::size_t n = 0;
  for (const Param& p : sig.params) n += p.keyword_only ? 0 : 1;
  return n;
}

// min counts the required positional parameters: with a (required) and b (optional), 3 arguments
// give "f() takes from 1 to 2 positional arguments but 3 were given".
[[noreturn]] void too_many_positional(const Signature& sig, std::size_t given) {
  const std::size_t max = positional_count(sig);
  std::size_t min = 0;
  for (const Param& p : sig.params) {
    if (!p.keyword_only && p.required) ++min;
  }
  std::string text = std::string(sig.full_name) + " takes ";
  if (min == max) {
    text += std::to_string(max);
  } else {
    text += "from " + std::to_string(min) + " to " + std::to_string(max);
  }
  text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  type_error(text);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // Two names are joined with " and " and no comma. Three or more get commas, with ", and "
      // before the last.
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

void check_missing(const Signature& sig, std::span<PyObject*> out) {
  // Most calls return here, because every slot is already filled.
  if (std::find(out.begin(), out.end(), nullptr) == out.end()) return;
  // Missing positional parameters are checked first, and type_error throws. A call missing both
  // kinds therefore reports only its positional ones.
  for (const bool keyword_only : {false, true}) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
      const Param& p = sig.params[i];
      if (p.keyword_only == keyword_only && p.required && out[i] == nullptr) missing.push_back(p.name);
    }
    if (missing.empty()) continue;
    type_error(std::string(sig.full_name) + " missing " + std::to_string(missing.size()) + " required " +
               (keyword_only ? "keyword" : "positional") + (missing.size() == 1 ? " argument" : " arguments") +
               ": " + quoted_list(missing));
  }
}

// Index of the parameter named by `key`, or -1.
Py_ssize_t find(const Signature& sig, PyObject* key) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    // The first parameter whose name matches exactly gives the index.
    const int cmp = PyUnicode_CompareWithASCIIString(key, sig.params[i].name);
    if (cmp == 0) return static_cast<Py_ssize_t>(i);
  }
  // A Python error left pending by the comparisons is raised instead of being reported as an
  // unexpected keyword.
  if (PyErr_Occurred()) throw PythonError{};
  return -1;
}

// Binds one keyword; returns false when it names no parameter.
bool bind_keyword(const Signature& sig, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  if (!PyUnicode_Check(key)) type_error(std::string(sig.full_name) + " keywords must be strings");
  const Py_ssize_t index = find(sig, key);
  if (index < 0) return false;
  // The slot is already taken by a positional argument or by an earlier keyword. For example, f(1,
  // a=2) with `a` as the first parameter gives "got multiple values for argument 'a'".
  if (out[static_cast<std::size_t>(index)] != nullptr) {
    type_error(std::string(sig.full_name) + " got multiple values for argument '" +
               sig.params[static_cast<std::size_t>(index)].name + "'");
  }
  out[static_cast<std::size_t>(index)] = value;
  return true;
}

[[noreturn]] void unexpected_keyword(const Signature& sig, PyObject* key) {
  // The UTF-8 conversion of the key can fail; in that case the pending Python error is raised in
  // place of the TypeError.
  const char* name = PyUnicode_AsUTF8(key);
  if (name == nullptr) throw_python_error();
  type_error(std::string(sig.full_name) + " got an unexpected keyword argument '" + name + "'");
}

// Positional arguments fill the positional parameters in order.
void bind_positional(const Signature& sig, PyObject* const* args, std::size_t n, std::span<PyObject*> out) {
  std::size_t filled = 0;
  // Keyword-only parameters are skipped, and the loop stops once all n arguments are placed.
  // Callers ensure that n does not exceed the positional count.
  for (std::size_t i = 0; i < sig.params.size() && filled < n; ++i) {
    if (!sig.params[i].keyword_only) out[i] = args[filled++];
  }
}

}  // namespace

void fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
              std::span<PyObject*> out) {
  // The span must have exactly one slot per parameter; anything else is an internal error, not a
  // user error.
  if (out.size() != sig.params.size()) quorix_core::internal_error("argument slots do not match the signature");
  // Null marks "not given", which the duplicate test and check_missing rely on.
  for (PyObject*& slot : out) slot = nullptr;
  const auto n = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  // The positional count is checked before any slot is filled.
  if (n > positional_count(sig)) too_many_positional(sig, n);
  bind_positional(sig, args, n, out);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // In vectorcall, the keyword values come after the n positional values in `args`, in the
      // same order as `kwnames`.
      if (!bind_keyword(sig, key, args[n + static_cast<std::size_t>(k)], out)) unexpected_keyword(sig, key);
    }
  }
  check_missing(sig, out);
}

void tuple_call(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  if (out.size() != sig.params.size()) quorix_core::internal_error("argument slots do not match the signature");
  for (PyObject*& slot : out) slot = nullptr;
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  if (n > positional_count(sig)) too_many_positional(sig, n);
  // For a tuple, PySequence_Fast_ITEMS gives its item array directly, so the same positional
  // binder serves both calling conventions.
  bind_positional(sig, PySequence_Fast_ITEMS(args), n, out);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, key, value, out)) unexpected_keyword(sig, key);
    }
  }
  check_missing(sig, out);
}

Surplus fastcall_rest(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                      std::span<PyObject*> out) {
  if (out.size() != sig.params.size()) quorix_core::internal_error("argument slots do not match the signature");
  for (PyObject*& slot : out) slot = nullptr;
  const auto n = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  const std::size_t positional = positional_count(sig);
  // Positional arguments beyond the positional parameters stay unbound and are only counted. For
  // example, 2 positional parameters and n = 5 give surplus.positional = 3.
  const std::size_t bound = n < positional ? n : positional;
  bind_positional(sig, args, bound, out);
  Surplus surplus{n - bound, 0};
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // An unknown keyword is counted rather than refused, but a keyword that duplicates a bound
      // slot still raises.
      if (!bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[n + static_cast<std::size_t>(k)], out)) {
        ++surplus.keywords;
      }
    }
  }
  check_missing(sig, out);
  return surplus;
}

bool names_parameter(const Signature& sig, PyObject* key) { return find(sig, key) >= 0; }

Rest varargs(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  if (out.size() != sig.params.size()) quorix_core::internal_error("argument slots do not match the signature");
  for (PyObject*& slot : out) slot = nullptr;
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  const std::size_t positional = positional_count(sig);
  const std::size_t bound = n < positional ? n : positional;
  bind_positional(sig, PySequence_Fast_ITEMS(args), bound, out);
  Rest rest;
  // The surplus positional arguments, from `bound` to n; the slice is an empty tuple when there
  // are none.
  rest.args = check(PyTuple_GetSlice(args, static_cast<Py_ssize_t>(bound), static_cast<Py_ssize_t>(n)));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (bind_keyword(sig, key, value, out)) continue;
      // The dict is created only for the first unknown keyword, so rest.kwargs stays null when
      // none is collected.
      if (!rest.kwargs) rest.kwargs = check(PyDict_New());
      check_status(PyDict_SetItem(rest.kwargs.get(), key, value));
    }
  }
  check_missing(sig, out);
  return rest;
}

}  // namespace quorix_py::bind
