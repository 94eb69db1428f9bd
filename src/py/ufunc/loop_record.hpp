// Loop records of the module's NumPy ufuncs: the argument types of one inner
// loop, written as NumPy writes a ufunc's `types` entries ("dD->D"), and the
// inner-loop function that computes it. Plain constant data, no Python.h.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorix_py::ufunc {

// NumPy's generic inner-loop signature (PyUFuncGenericFunction): data pointers,
// dimensions (element count first), byte strides, loop data (always null here).
using LoopFunction = void (*)(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps,
                              void* data);

// NumPy type numbers of the three element types that loops use.
inline constexpr std::uint8_t kInt64 = 7;      // NPY_LONG on LP64 platforms
inline constexpr std::uint8_t kFloat64 = 12;   // NPY_DOUBLE
inline constexpr std::uint8_t kComplex128 = 15;  // NPY_CDOUBLE

// Every record has at most nine inputs, so that inputs and the one output fit
// ten type bytes.
inline constexpr std::size_t kMaxInputs = 9;

template <class T>
inline constexpr std::uint8_t type_code = 0;
template <>
inline constexpr std::uint8_t type_code<std::int64_t> = kInt64;
template <>
inline constexpr std::uint8_t type_code<double> = kFloat64;
template <>
inline constexpr std::uint8_t type_code<std::complex<double>> = kComplex128;

constexpr std::uint8_t code_of_char(char c) {
  switch (c) {
    case 'l': return kInt64;
    case 'd': return kFloat64;
    case 'D': return kComplex128;
    default: return 0;
  }
}

constexpr char char_of_code(std::uint8_t code) {
  switch (code) {
    case kInt64: return 'l';
    case kFloat64: return 'd';
    case kComplex128: return 'D';
    default: return '?';
  }
}

// The argument types of one loop, without its function: what the ufunc tables
// describe before the owning subsystem supplies the loop.
struct LoopTypes {
  std::optional<std::uint64_t> core;  // fixed length of the output's core axis
  std::uint64_t nin = 0;
  std::array<std::uint8_t, 10> types{};  // nin inputs, the output, zero padding
};

// One inner loop of a ufunc.
struct LoopSpec {
  std::optional<std::uint64_t> core;
  LoopFunction function = nullptr;
  std::uint64_t nin = 0;
  std::array<std::uint8_t, 10> types{};
};

// Parses NumPy's notation "dD->D" into a LoopTypes record. Malformed text (an
// unknown letter, more than nine inputs, a missing arrow) is a compile-time
// error when used in a constant expression.
constexpr LoopTypes loop_types(std::string_view text, std::optional<std::uint64_t> core = std::nullopt) {
  LoopTypes loop;
  loop.core = core;
  const std::size_t arrow = text.find("->");
  if (arrow == std::string_view::npos || arrow > kMaxInputs || text.size() != arrow + 3) {
    throw "malformed loop types";
  }
  for (std::size_t k = 0; k < arrow; ++k) {
    loop.types[k] = code_of_char(text[k]);
    if (loop.types[k] == 0) throw "unknown type letter";
  }
  loop.types[arrow] = code_of_char(text[arrow + 2]);
  if (loop.types[arrow] == 0) throw "unknown type letter";
  loop.nin = arrow;
  return loop;
}

constexpr LoopSpec with_function(const LoopTypes& types, LoopFunction function) {
  return LoopSpec{types.core, function, types.nin, types.types};
}

}  // namespace quorix_py::ufunc
