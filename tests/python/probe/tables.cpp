#include "probe.hpp"

namespace probe {

std::vector<Table> tables() {
  return {frame_functions(), convert_functions(), broadcast_functions(), ufunc_functions()};
}

}  // namespace probe
