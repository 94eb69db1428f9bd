// The shape shared by the element-wise special-function loops: read the
// inputs of element i from NumPy's columns, evaluate one kernel, and let the
// driver decide between one broadcast evaluation, a serial pass and parallel
// pieces. Each loop is one instance of `driven_loop`, so the element function
// is inlined into the driver's tight loops.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/basis/spherical.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "py/ufunc/ffi.hpp"

namespace quorix_py::ufunc::loops {

using cplx = std::complex<double>;
using quorix_core::Error;
using quorix_core::Result;

// Element i of input column k. NumPy only guarantees byte strides, so values
// are copied out rather than dereferenced through a cast pointer.
template <class T>
inline T read(char* const* args, const std::intptr_t* steps, std::size_t k, std::uint64_t i) noexcept {
  T value;
  std::memcpy(&value, args[k] + static_cast<std::intptr_t>(i) * steps[k], sizeof value);
  return value;
}

// Element i of column k as a complex number; a float64 column gives an
// imaginary part of +0.
template <class T>
inline cplx read_complex(char* const* args, const std::intptr_t* steps, std::size_t k, std::uint64_t i) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {read<double>(args, steps, k, i), 0.0};
  } else {
    return read<cplx>(args, steps, k, i);
  }
}

inline constexpr const char* kLabelsRange = "special-function labels must be integers in [-260, 260]";
inline constexpr double kMaxLabel = 260.0;

// A label column element: an integer of absolute value at most 260 (NaN and
// infinities fail the first comparison), converted exactly.
inline bool label(double x, std::int32_t& out) noexcept {
  if (!(std::fabs(x) <= kMaxLabel) || x - std::trunc(x) != 0.0) return false;
  out = static_cast<std::int32_t>(x);
  return true;
}

inline constexpr const char* kIntegerWaveLabels = "invalid integer wave labels";

// Three int64 labels (degree, order, polarization) narrowed to a spherical
// mode's fields: degree and order must fit 32 signed bits, the polarization,
// taken as unsigned, must be below 256 (so every negative value fails). No
// range rule of the mode itself: the degree field is read as unsigned by the
// kernels, which refuse a negative degree there.
inline Result<quorix_core::sw::Mode> integer_wave_mode(std::int64_t l, std::int64_t m, std::int64_t p) {
  constexpr std::int64_t lo = INT32_MIN, hi = INT32_MAX;
  if (l < lo || l > hi || m < lo || m > hi || static_cast<std::uint64_t>(p) > 255u) {
    return Error::invalid_input(kIntegerWaveLabels);
  }
  return quorix_core::sw::Mode{static_cast<std::uint32_t>(l), static_cast<std::int32_t>(m),
                               static_cast<std::uint8_t>(p)};
}

// The spherical mode labelled by the int64 columns k, k + 1, k + 2 (degree,
// order, polarization) of element i.
inline Result<quorix_core::sw::Mode> integer_wave_mode_at(char* const* args, const std::intptr_t* steps,
                                                          std::size_t k, std::uint64_t i) {
  return integer_wave_mode(read<std::int64_t>(args, steps, k, i), read<std::int64_t>(args, steps, k + 1, i),
                           read<std::int64_t>(args, steps, k + 2, i));
}

// The whole body of a driven inner loop: `Element` is a stateless functor
// (args, steps, i) -> Result<T>; `threshold(args, dimensions, steps)` gives the
// parallel threshold of this call.
template <class T, std::size_t Nin, class Element, class Threshold>
void driven_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, Threshold threshold) {
  ffi::guard(true, [&]() -> quorix_core::Status {
    const auto element = [args, steps](std::uint64_t i) { return Element{}(args, steps, i); };
    return ffi::drive<T>(args, dimensions, steps, Nin, threshold(args, dimensions, steps), element);
  });
}

// A block functor bound to one call's columns, as ffi::drive takes it.
template <class T, class Block>
struct BoundBlock {
  static constexpr std::uint64_t size = Block::size;
  char* const* args;
  const std::intptr_t* steps;
  bool operator()(std::uint64_t begin, std::uint64_t end, T* values) const {
    return Block{}(args, steps, begin, end, values);
  }
};

// The same with whole blocks of elements (see ffi::NoBlocks): `Block` is a
// stateless functor (args, steps, begin, end, values) -> bool with a constant
// `size`.
template <class T, std::size_t Nin, class Element, class Block, class Threshold>
void driven_block_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps,
                       Threshold threshold) {
  ffi::guard(true, [&]() -> quorix_core::Status {
    const auto element = [args, steps](std::uint64_t i) { return Element{}(args, steps, i); };
    return ffi::drive<T>(args, dimensions, steps, Nin, threshold(args, dimensions, steps), element,
                         ffi::PoolRunner{}, BoundBlock<T, Block>{args, steps});
  });
}

template <std::uint64_t N>
struct Fixed {
  std::uint64_t operator()(char* const*, const std::intptr_t*, const std::intptr_t*) const noexcept { return N; }
};

}  // namespace quorix_py::ufunc::loops
