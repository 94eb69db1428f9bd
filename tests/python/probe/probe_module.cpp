// _quorix_probe: a test-only module that reaches the frame's internal
// operations (error mapping, argument binding, the execution slot,
// conversions, broadcasting, parsers) through small Python functions.
#include "probe.hpp"

#include "py/numpy.hpp"

namespace probe {

namespace {

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_quorix_probe", "Test-only access to the extension frame.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace probe

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorix_probe() {
  return quorix_py::guarded([]() -> PyObject* {
    quorix_py::numpy::import();
    quorix_py::Ref module = quorix_py::check(PyModule_Create(&probe::definition));
    for (const probe::Table& table : probe::tables()) {
      for (PyMethodDef* def : table) {
        quorix_py::Ref f = quorix_py::check(PyCFunction_NewEx(def, nullptr, module.get()));
        quorix_py::check_status(PyModule_AddObjectRef(module.get(), def->ml_name, f.get()));
      }
    }
    return module.release();
  });
}
