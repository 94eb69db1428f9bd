// Python face of the process thread budget: set_num_threads, thread_info,
// after_fork. None of them starts a pool or releases the interpreter lock.
#pragma once

#include "py/object.hpp"

namespace quorix_py::threads {

// Method records of the "threads" group, in the group's order.
extern PyMethodDef after_fork_def;
extern PyMethodDef set_num_threads_def;
extern PyMethodDef thread_info_def;

}  // namespace quorix_py::threads
