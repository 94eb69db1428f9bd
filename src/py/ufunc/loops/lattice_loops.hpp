// The loops of the 32 lattice-sum ufuncs: family F (lsum, realsum, recsum,
// dsum) and geometry G in the order of the lattice family's tables; float64
// labels for every ufunc, int64 labels (IntLabels) for the shell sums.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix_py::ufunc::loops {

template <std::size_t F, std::size_t G, bool IntLabels>
void lattice_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void* data);

}  // namespace quorix_py::ufunc::loops
