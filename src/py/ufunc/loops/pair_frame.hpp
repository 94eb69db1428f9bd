// Loops whose labels name a pair of spherical modes. Preparing a pair computes
// its coupling terms, so when every label input is broadcast the pair is built
// once, on the calling thread, before any element is evaluated, and shared
// read-only by all elements and workers; otherwise each element builds and
// drops its own. The pair lives in the guarded body, so it is dropped on every
// path, a caught panic included.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/sw/polar/translation.hpp"
#include "py/ufunc/loops/driven.hpp"

namespace quorix_py::ufunc::loops {

using quorix_core::sw::polar::PolarTranslation;

// `Family` provides, for a loop of Nin inputs whose first `Labels` are the
// label columns:
//   build(args, steps, i)          -> Result<PolarTranslation> from the labels of element i,
//   value(args, steps, i, pair)    -> Result<cplx>, pair null when none was built.
template <class Family, std::size_t Nin, std::size_t Labels>
void pair_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, std::uint64_t threshold) {
  static_assert(Labels <= Nin);
  ffi::guard(true, [&]() -> quorix_core::Status {
    std::optional<PolarTranslation> pair;
    if (dimensions[0] >= 2 && std::all_of(steps, steps + Labels, [](std::intptr_t s) { return s == 0; })) {
      QX_TRY_ASSIGN(PolarTranslation built, Family::build(args, steps, 0));
      pair.emplace(std::move(built));
    }
    const PolarTranslation* shared = pair ? &*pair : nullptr;
    const auto element = [args, steps, shared](std::uint64_t i) { return Family::value(args, steps, i, shared); };
    return ffi::drive<cplx>(args, dimensions, steps, Nin, threshold, element);
  });
}

// The value of a family's element from the shared pair, or from a pair built
// for this element alone.
template <class Family>
Result<cplx> pair_value(char* const* args, const std::intptr_t* steps, std::uint64_t i, const PolarTranslation* pair,
                        const quorix_core::sw::polar::PolarArgument& arguments) {
  if (pair != nullptr) return pair->value(arguments);
  QX_TRY_ASSIGN(const PolarTranslation own, Family::build(args, steps, i));
  return own.value(arguments);
}

}  // namespace quorix_py::ufunc::loops
