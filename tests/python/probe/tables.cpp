#include "probe.hpp"
#include "py/threads.hpp"

namespace probe {

std::vector<std::size_t> shape_of(PyObject* seq) {
  using quorix_py::check;
  using quorix_py::PythonError;
  using quorix_py::Ref;
  Ref fast = check(PySequence_Fast(seq, "shape must be a sequence"));
  std::vector<std::size_t> shape;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    const std::size_t v = PyLong_AsSize_t(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonError{};
    shape.push_back(v);
  }
  return shape;
}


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
