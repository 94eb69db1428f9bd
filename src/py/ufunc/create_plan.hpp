// What creating a ufunc hands to NumPy, checked and derived from its loop
// records before NumPy is called: the loops must agree on their input count and
// output core length, the generalized signature is the explicit one or the one
// that the core length implies, and every text handed over as a C string must be
// free of NUL bytes. Python-free; ffi.cpp calls NumPy with the result.
#pragma once

#include <climits>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "py/ufunc/loop_record.hpp"

namespace quorix_py::ufunc::ffi {

struct UfuncPlan {
  std::string name;
  std::optional<std::string> signature;  // none: an element-wise ufunc
  int ntypes = 0;
  int nin = 0;
  std::vector<LoopFunction> functions;  // one per loop, in loop order
  std::vector<char> types;              // nin + 1 type numbers per loop, concatenated
};

inline std::optional<std::size_t> nul_position(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

inline quorix_core::Error nul_error(std::size_t at) {
  return quorix_core::Error::invalid_input("nul byte found in provided data at position: " + std::to_string(at));
}

// nin empty cores and one output core of length n: "(),(),()->(2)".
inline std::string core_signature(std::uint64_t nin, std::uint64_t n) {
  std::string signature;
  for (std::uint64_t k = 0; k < nin; ++k) signature += k == 0 ? "()" : ",()";
  return signature + "->(" + std::to_string(n) + ")";
}

inline quorix_core::Result<UfuncPlan> plan_ufunc(std::string_view name, std::span<const LoopSpec> loops,
                                                 std::optional<std::string_view> signature) {
  const auto invalid = [&] { return quorix_core::Error::invalid_input("invalid loops of ufunc " + std::string(name)); };
  if (loops.empty()) return invalid();
  const LoopSpec& first = loops.front();
  for (const LoopSpec& loop : loops) {
    if (loop.nin != first.nin || loop.core != first.core) return invalid();
  }
  UfuncPlan plan;
  if (signature && first.core) return invalid();
  if (signature) {
    plan.signature.emplace(*signature);
  } else if (first.core) {
    plan.signature = core_signature(first.nin, *first.core);
  }
  if (plan.signature) {
    if (const auto at = nul_position(*plan.signature)) return nul_error(*at);
  }
  if (loops.size() > static_cast<std::size_t>(INT_MAX) || first.nin > static_cast<std::uint64_t>(INT_MAX)) {
    return quorix_core::Error::invalid_input("ufunc is too large");
  }
  if (const auto at = nul_position(name)) return nul_error(*at);
  plan.name = std::string(name);
  plan.ntypes = static_cast<int>(loops.size());
  plan.nin = static_cast<int>(first.nin);

  // Loop records are constant program data; more inputs than the type field
  // holds is a broken record, not a caller's mistake.
  if (first.nin > kMaxInputs) quorix_core::internal_error("loop record with more than nine inputs");
  plan.functions.reserve(loops.size());
  plan.types.reserve(loops.size() * (first.nin + 1));
  for (const LoopSpec& loop : loops) {
    plan.functions.push_back(loop.function);
    for (std::uint64_t k = 0; k <= loop.nin; ++k) plan.types.push_back(static_cast<char>(loop.types[k]));
  }
  return plan;
}

}  // namespace quorix_py::ufunc::ffi
