/*
 * Python entry points over the core thread budget. Each one runs its body inside guarded and
 * signals failure by throwing PythonError after the Python error is set. Arguments are parsed
 * first, and only then is the floating-point Restore guard taken around the one core threads call.
 * set_num_threads turns None or an integer into an optional override, and thread_info copies the
 * core's Info snapshot into a fresh dict. The PyMethodDef records at the end are what the module
 * exposes.
 */
#include "py/threads.hpp"

#include <cstdint>
#include <optional>

#include "core/fpenv/restore.hpp"
#include "core/threads/budget.hpp"
#include "core/threads/threads.hpp"
#include "py/bind.hpp"
#include "py/entry.hpp"

namespace quorix_py::threads {

namespace core = quorix_core::threads;

namespace {

// The variables that the default budget consults, in the order of
// consultation. Our worker pool has no thread-count variable of its own, so
// no name stands between ours and OpenMP's: the list names only what is read.
constexpr const char* kEnvironmentVariables[] = {core::kThreadsVariable, core::kOmpVariable};

PyObject* after_fork(PyObject* /*module*/, PyObject* /*unused*/) {
  return guarded([]() -> PyObject* {
    quorix_core::fpenv::Restore guard;
    core::after_fork();
    Py_RETURN_NONE;
  });
}

constexpr bind::Param kSetParams[] = {{"threads"}};
constexpr bind::Signature kSetSignature{"set_num_threads()", kSetParams};

// None -> no override; anything else must have an integer index that fits
// an unsigned 64-bit integer (OverflowError for negatives, as CPython says).
std::optional<std::uint64_t> requested_threads(PyObject* value) {
  // None maps to the empty optional, which set_num_threads passes straight to the core as "no
  // override".
  if (value == Py_None) return std::nullopt;
  // Exact ints are borrowed as they are. Anything else goes through __index__, so a NumPy integer
  // or a bool is accepted, while a float raises TypeError from PyNumber_Index.
  Ref index = PyLong_CheckExact(value) ? Ref::borrow(value) : check(PyNumber_Index(value));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // (unsigned long long)-1 is both the error sentinel and the valid value 2**64 - 1, so
  // PyErr_Occurred decides. For example, -3 raises OverflowError here, while 18446744073709551615
  // passes.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return v;
}

PyObject* set_num_threads(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [threads] = bind::fastcall<1>(kSetSignature, args, nargsf, kwnames);
    // The conversion runs under the name "threads", and the Restore guard below is taken only once
    // it succeeds.
    const std::optional<std::uint64_t> requested =
        bind::argument("threads", [&] { return requested_threads(threads); });
    quorix_core::fpenv::Restore guard;
    core::set_num_threads(requested);
    Py_RETURN_NONE;
  });
}

// PyUnicode_FromStringAndSize decodes the bytes as UTF-8, so text that is not valid UTF-8 makes
// check throw.
Ref text(const std::string& s) { return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

void set_item(PyObject* dict, const char* key, Ref value) {
  // PyDict_SetItemString does not steal, so the dict takes its own reference and the Ref passed by
  // value drops the caller's one when set_item returns.
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

PyObject* thread_info(PyObject* /*module*/, PyObject* /*unused*/) {
  return guarded([]() -> PyObject* {
    quorix_core::fpenv::Restore guard;
    const core::Info info = core::info();
    Ref dict = check(PyDict_New());
    set_item(dict.get(), "threads", check(PyLong_FromUnsignedLongLong(info.budget.threads)));
    set_item(dict.get(), "source", text(info.budget.source_name()));
    set_item(dict.get(), "available", check(PyLong_FromUnsignedLongLong(info.budget.cpus)));
    // An empty pool_threads optional becomes None instead of a number.
    set_item(dict.get(), "pool_threads",
             info.pool_threads ? check(PyLong_FromUnsignedLongLong(*info.pool_threads)) : Ref::borrow(Py_None));
    set_item(dict.get(), "forked", Ref::borrow(info.forked ? Py_True : Py_False));
    Ref diagnostics = check(PyList_New(0));
    for (const std::string& warning : info.budget.warnings) {
      // PyList_Append does not steal either; the temporary Ref from text frees its reference at
      // the end of the statement.
      check_status(PyList_Append(diagnostics.get(), text(warning).get()));
    }
    set_item(dict.get(), "diagnostics", std::move(diagnostics));
    Ref environment = check(PyList_New(0));
    // Only the variable names are listed, never their values.
    for (const char* name : kEnvironmentVariables) {
      check_status(PyList_Append(environment.get(), text(name).get()));
    }
    set_item(dict.get(), "environment", std::move(environment));
    // release hands the dict's only owning reference to the caller.
    return dict.release();
  });
}

}  // namespace

PyMethodDef after_fork_def = {
    "after_fork", after_fork, METH_NOARGS,
    "after_fork()\n--\n\nMove a forked child to a fresh pool slot: `threads::after_fork`. Python calls it\n"
    "through `os.register_at_fork`."};

// The fastcall-with-keywords function is cast through void* because its signature differs from
// PyCFunction, and the flags tell CPython the real one. The "name(args)\n--\n\n" docstring prefix
// is what CPython reads as the text signature.
PyMethodDef set_num_threads_def = {
    "set_num_threads", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&set_num_threads)),
    METH_FASTCALL | METH_KEYWORDS,
    "set_num_threads(threads)\n--\n\nOverride the process budget; `None` restores the default: "
    "`threads::set_num_threads`."};

PyMethodDef thread_info_def = {
    "thread_info", thread_info, METH_NOARGS,
    "thread_info()\n--\n\nThe budget, its source and the pool state: `threads::info`. Never starts the pool."};

}  // namespace quorix_py::threads
