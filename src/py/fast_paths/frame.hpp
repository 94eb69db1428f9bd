// What every fast path shares. A fast path is a module function standing in
// for a ufunc: a plain call (one point, no ufunc options, inputs of the simple
// kinds of its family) is computed natively on the calling thread with the
// lock held; any other call is declined and passed on, unchanged, to the
// ufunc in its slot of FALLBACKS. Reading inputs never raises, and every
// decline happens before any check that can raise, so a native error never
// reaches the ufunc. The floating-point guard covers the whole call, the
// forwarded one included.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>

#include "core/fpenv/restore.hpp"
#include "py/bind.hpp"
#include "py/entry.hpp"
#include "py/object.hpp"
#include "py/ufunc/fallbacks.hpp"

namespace quorix_py::ufunc::fast_paths {

using cplx = std::complex<double>;

// Positions in the fallback table.
enum Slot : std::size_t {
  kTranslateSlot = 0,
  kVpwMSlot = 1,
  kVpwNSlot = 2,
  kVpwASlot = 3,
  kVolumeSlot = 4,
  kReciprocalSlot = 5,
  kCoordinateSlots = 6,  // then (point, vector) per coordinate transform
};

inline constexpr const char* kNotRegistered = "native ufuncs are not registered";

// The call as received, with what the binding gathered beyond the inputs.
struct Received {
  PyObject* const* args;
  Py_ssize_t nargsf;
  PyObject* kwnames;
  bind::Surplus surplus;
};

// Calls the fallback in `slot` with the inputs in signature order, then the
// surplus positional arguments, and the surplus keywords; returns its result.
// RuntimeError when the table or the slot is still empty.
PyObject* forward(std::size_t slot, const bind::Signature& sig, std::span<PyObject* const> inputs,
                  const Received& call);

// A new C-ordered float64 array of the given shape holding `values`, and a
// new one-dimensional complex128 array.
Ref real_array(std::span<const double> values, std::span<const Py_ssize_t> shape);
Ref complex_vector(std::span<const cplx> values);

// Whether a NumPy array's dtype is float64 (complex128 when `complex`) in
// native byte order or one that NumPy reports equivalent to it. Never raises.
bool has_element_type(PyObject* array, bool complex) noexcept;

// One plain Python number as a complex double: a float or a subclass
// (NumPy float64 scalars), a complex or a subclass (NumPy complex128), an
// int or a subclass (bool) converted to float; nothing for anything else or
// an int too large for a double. Never raises.
std::optional<cplx> scalar_input(PyObject* obj) noexcept;

// One fast-path call: binds the N inputs, arms the guard, and runs
// `native(inputs)` when no surplus argument was given. `native` returns the
// result, or an empty reference to decline; it raises by throwing.
template <std::size_t N, class Native>
PyObject* run(const bind::Signature& sig, std::size_t slot, PyObject* const* args, Py_ssize_t nargsf,
              PyObject* kwnames, Native&& native) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, N> inputs{};
    const bind::Surplus surplus = bind::fastcall_rest(sig, args, nargsf, kwnames, inputs);
    const quorix_core::fpenv::Restore guard;
    if (surplus.positional == 0 && surplus.keywords == 0) {
      if (Ref result = native(inputs)) return result.release();
    }
    return forward(slot, sig, inputs, Received{args, nargsf, kwnames, surplus});
  });
}

}  // namespace quorix_py::ufunc::fast_paths
