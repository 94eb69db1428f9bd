// Spherical translation coefficients over broadcast argument arrays, with the
// residual that pushes tangents forward and pulls cotangents back. Each
// distinct mode pair is prepared once, however often it repeats.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sw/polar/translation.hpp"

namespace quorix_core::sw::polar {

// destination mode, source mode
using ModePair = std::pair<Mode, Mode>;

// k r, theta, phi lists, each of length 1 or n.
using PolarArguments = std::array<std::vector<cplx>, 3>;

// Serial below these counts (or with fewer than two threads).
inline constexpr std::uint64_t kParallelPairs = 64;
inline constexpr std::uint64_t kParallelElements = 1024;
inline constexpr const char* kTranslationLengths = "translation arrays must have equal lengths or scalar inputs";

struct PolarElement {
  const PolarTranslation* translation;
  PolarArgument arguments;
};

class PolarTranslationResidual {
 public:
  std::vector<PolarTranslation> translations;  // distinct pairs, in order of first appearance
  std::vector<std::uint64_t> pair_indices;     // per input pair
  PolarArguments arguments;
  std::uint64_t n = 0;

  // "translation arrays must have equal lengths or scalar inputs", then the
  // pairs' "invalid spherical mode". Arguments are not checked here.
  static Result<PolarTranslationResidual> make(const std::vector<ModePair>& pairs, PolarArguments arguments,
                                               bool helicity, bool singular);

  PolarElement element(std::uint64_t index) const;
  // Tangent lists of length n or 1, in the order k r, theta, phi.
  Result<std::vector<cplx>> pushforward(const PolarArguments& tangents) const;
  // Per argument: per element for a list of length n, the index-ordered sum
  // for a list of length 1.
  Result<PolarArguments> pullback(const std::vector<cplx>& cotangents) const;
};

Result<std::pair<std::vector<cplx>, PolarTranslationResidual>> polar_translation_array(
    const std::vector<ModePair>& pairs, PolarArguments arguments, bool helicity, bool singular);

}  // namespace quorix_core::sw::polar
