// Plane-wave functions of the module.
#include "py/plane.hpp"

#include "core/pw/polarization.hpp"
#include "py/plane_expansion.hpp"
#include "py/plane_permutation.hpp"
#include "py/records.hpp"

namespace quorix_py::plane {

namespace {

namespace pol = quorix_core::pw::polarization;
using records::Complex;

constexpr bind::Param kPolarizationParams[] = {{"vector"}, {"pol"}, {"helicity"}};
constexpr bind::Signature kPolarizationSig{"plane_polarization()", kPolarizationParams};

// The three Cartesian components of one polarization vector, as a list.
PyObject* plane_polarization(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [vector_obj, pol_obj, helicity_obj] = bind::fastcall<3>(kPolarizationSig, args, nargsf, kwnames);
    const auto k = bind::argument("vector", [&] { return records::fixed<3>(vector_obj, records::complex_number); });
    const std::uint8_t p = bind::argument("pol", [&] { return records::uint8(pol_obj); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(helicity_obj); });
    quorix_core::Result<pol::Vector3> vector = [&] {
      quorix_core::fpenv::Restore guard;
      return pol::polarization(k, p, helicity);
    }();
    const pol::Vector3 v = records::unwrap(std::move(vector));
    Ref list = check(PyList_New(3));
    for (Py_ssize_t c = 0; c < 3; ++c) {
      PyObject* item = check(PyComplex_FromDoubles(v[c].real(), v[c].imag())).release();
      PyList_SET_ITEM(list.get(), c, item);
    }
    return list.release();
  });
}

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kFunctionDefs[] = {
    {"plane_polarization", QX_FASTCALL(plane_polarization),
     "plane_polarization(vector, pol, helicity)\n--\n\n"
     "The polarization vector of one plane wave: `pw::polarization`."},
};

#undef QX_FASTCALL

}  // namespace

const registry::ClassSpec* const kClasses[2] = {&kPlaneExpansionContextClass, &kPlanePermutationContextClass};
PyMethodDef* const kFunctions[4] = {&kCylindricalPlaneExpansionDef, &kPlaneExpansionDef, &kPlanePermutationDef,
                                    &kFunctionDefs[0]};

}  // namespace quorix_py::plane
