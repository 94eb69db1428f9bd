#include "probe.hpp"

namespace probe {

std::vector<Table> tables() { return {frame_functions(), ufunc_functions()}; }

}  // namespace probe
