// Binding of call arguments to the parameters of a text signature, shared by
// every module function and method, with the binding errors (TypeError) that
// a bad call reports. Binding happens before any conversion; a conversion
// that fails afterwards gets the note "while processing '<parameter>'".
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "py/entry.hpp"
#include "py/object.hpp"

namespace quorix_py::bind {

struct Param {
  const char* name;
  bool required = true;       // no default value
  bool keyword_only = false;  // after `*` in the signature
};

struct Signature {
  // The name used in messages: "solve()" or "EigContext.pullback()".
  const char* full_name;
  std::span<const Param> params;
};

// METH_FASTCALL | METH_KEYWORDS: fills `out` (one slot per parameter) with
// borrowed references, null for an optional parameter not given.
void fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
              std::span<PyObject*> out);

// A call as a tuple and a dictionary (null when there are no keywords), as a
// constructor receives it; binds and refuses as fastcall does.
void tuple_call(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// METH_VARARGS | METH_KEYWORDS with trailing *args and **kwargs: surplus
// positional arguments and unknown keywords are collected instead of refused.
struct Rest {
  Ref args;    // tuple (possibly empty)
  Ref kwargs;  // dict, or null when no keyword was collected
};
Rest varargs(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// METH_FASTCALL | METH_KEYWORDS with trailing *args and **kwargs that are
// only counted, not built: the surplus positional arguments are the last
// `positional` of the call's positional arguments, and `keywords` of its
// keywords name no parameter. A call that is passed on rebuilds them then.
struct Surplus {
  std::size_t positional = 0;
  std::size_t keywords = 0;
};
Surplus fastcall_rest(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                      std::span<PyObject*> out);

// Whether a keyword names a parameter of the signature.
bool names_parameter(const Signature& sig, PyObject* key);

template <std::size_t N>
std::array<PyObject*, N> fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  fastcall(sig, args, nargsf, kwnames, out);
  return out;
}

template <std::size_t N>
std::array<PyObject*, N> tuple_call(const Signature& sig, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  tuple_call(sig, args, kwargs, out);
  return out;
}

// Runs one argument conversion; a Python exception raised by it gets the
// note naming the parameter.
template <class F>
decltype(auto) argument(const char* param, F&& convert) {
  try {
    return std::forward<F>(convert)();
  } catch (const PythonError&) {
    const std::string note = std::string("while processing '") + param + "'";
    add_note_to_current(note.c_str());
    throw;
  }
}

}  // namespace quorix_py::bind
