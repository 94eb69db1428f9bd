// Where the ufunc tables find their inner-loop functions.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "py/ufunc/loop_record.hpp"

namespace quorix_py::ufunc {

struct LoopFunctions {
  std::string_view name;                  // the ufunc (module attribute for the table rows)
  std::array<LoopFunction, 3> functions;  // in loop order; null where the loop does not exist yet

  // Whether the first `count` loops all exist.
  constexpr bool complete(std::size_t count) const {
    for (std::size_t k = 0; k < count; ++k) {
      if (functions[k] == nullptr) return false;
    }
    return true;
  }
};

const LoopFunctions& table_loops(std::size_t row);
const LoopFunctions& lattice_loops(std::size_t index, std::string_view name);
const LoopFunctions& array_loops(std::size_t index);
const LoopFunctions& coordinate_loops(std::size_t kind);

}  // namespace quorix_py::ufunc
