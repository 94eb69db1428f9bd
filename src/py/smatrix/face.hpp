// What the S-matrix functions and contexts share beyond the block
// conversions: the (value, context) result, the fixed-length `_state_spec()`,
// and the small fixed-size inputs (pairs of media) with their tangents.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "core/fpenv/restore.hpp"
#include "py/bind.hpp"
#include "py/broadcast.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"
#include "py/registry.hpp"
#include "py/smatrix/blocks.hpp"

namespace quorix_py::smatrix {

using Pair = std::array<Complex, 2>;
using Pairs = std::array<Pair, 2>;

// (S-matrix array, new context of class `cls` owning the residual).
template <class R>
Ref record(const registry::ClassSpec& cls, Blocks&& value, R&& residual) {
  Ref array = blocks_array(std::move(value));
  Ref ctx = holder::Object<R>::wrap(registry::type_object(cls), std::move(residual));
  return records::pair(std::move(array), std::move(ctx));
}

// The body of a `_state_spec()` without parameters: the constant `size`.
inline PyObject* fixed_state_spec(const bind::Signature& sig, std::uint64_t size, PyObject* const* args,
                                  Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    bind::fastcall<0>(sig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    return PyLong_FromUnsignedLongLong(size);
  });
}

// The body of `pullback(cotangent)` of a context whose value is one S-matrix
// of order `order(residual)`: the cotangent blocks, checked finite, go to
// `body(residual, blocks)`, which returns the input cotangents.
template <class R, class Order, class Body>
PyObject* blocks_pullback(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames, Order&& order, Body&& body) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(sig, args, nargsf, kwnames);
    Ref c = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    quorix_core::fpenv::Restore guard;
    const R& residual = holder::Object<R>::get(self);
    const std::size_t n = order(residual);
    const Blocks cs = cotangent_blocks(c, n, n);
    c = Ref();
    return body(residual, cs).release();
  });
}

// Sequences of exactly two complex numbers, of two such pairs, of two reals.
inline Pair complex_pair(PyObject* obj) { return records::fixed<2>(obj, records::complex_number); }
inline Pairs complex_pairs(PyObject* obj) { return records::fixed<2>(obj, complex_pair); }
inline std::array<double, 2> real_pair(PyObject* obj) { return records::fixed<2>(obj, records::real_number); }

// Finite tangents of shape (2, 2) and (2,): "tangent must be finite with shape [..]".
inline Pairs pairs_tangent(Ref& array) {
  constexpr std::size_t shape[2] = {2, 2};
  const convert::View<Complex> v = convert::finite_tangent<Complex>(array, shape);
  return {Pair{v(0, 0), v(0, 1)}, Pair{v(1, 0), v(1, 1)}};
}
inline Pair pair_tangent(Ref& array) {
  const std::vector<Complex> v = convert::vector_tangent<Complex>(array, 2);
  return {v[0], v[1]};
}
inline std::array<double, 2> real_pair_tangent(Ref& array) {
  const std::vector<double> v = convert::vector_tangent<double>(array, 2);
  return {v[0], v[1]};
}

// Cotangents of pairs of media as new C-ordered arrays.
inline Ref pairs_array(const Complex* four) {
  constexpr std::size_t shape[2] = {2, 2};
  return broadcast::shaped(std::vector<Complex>(four, four + 4), shape);
}
template <class T>
Ref pair_array(const T* two) {
  return records::vector_array(std::vector<T>(two, two + 2));
}

}  // namespace quorix_py::smatrix
