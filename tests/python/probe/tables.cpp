#include "probe.hpp"
#include "py/threads.hpp"

namespace probe {

namespace {

// The frame's own thread functions, bound to the probe's copy of the core, so
// that tests can run parallel work (large matrix copies) against them.
PyMethodDef* const kThreads[] = {&quorix_py::threads::after_fork_def, &quorix_py::threads::set_num_threads_def,
                                 &quorix_py::threads::thread_info_def};

}  // namespace

std::vector<Table> tables() {
  return {frame_functions(), convert_functions(), broadcast_functions(), ufunc_functions(), kThreads};
}

}  // namespace probe
