// One-element special functions: Hankel functions, the angular functions,
// the real Legendre function, the incomplete gamma and Kambe integrals and the
// Wigner 3j symbol.
#include <cstdint>
#include <cstdlib>

#include "core/fpenv/restore.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/integrals/arrays.hpp"
#include "core/special/legendre/angular.hpp"
#include "core/special/wigner.hpp"
#include "py/args.hpp"
#include "py/bind.hpp"
#include "py/entry.hpp"
#include "py/fast_paths/scalar_args.hpp"
#include "py/fast_paths/scalars.hpp"

namespace quorix_py::ufunc::fast_paths {

namespace {

namespace bessel = quorix_core::special::bessel;
namespace integrals = quorix_core::special::integrals;
namespace legendre = quorix_core::special::legendre;
namespace sa = scalar_args;
using quorix_core::fpenv::Restore;

// Message of the ValueError that wigner3j_scalar raises when any of its six labels lies outside
// the inclusive range of plus or minus kMaxWignerLabel.
inline constexpr const char* kWignerLabels = "Wigner labels must be integers in [-260, 260]";
// Inclusive bound on a label's magnitude, compared as unsigned: 260 and -260 pass, while 261 and
// -261 fail.
inline constexpr std::uint32_t kMaxWignerLabel = 260;

// Parameter names in the order bind::fastcall unpacks them; the converters below repeat the same
// names in their error notes.
constexpr bind::Param kHankelParams[] = {{"order"}, {"z"}, {"first"}};
constexpr bind::Signature kHankelSig{"hankel_scalar()", kHankelParams};

// Converts order, z and first in that order, so the first bad argument raises before any later one
// is read, then evaluates the Hankel function through the general bessel kernel. The Restore guard
// is built only after every conversion, so it covers the kernel call and the turning of its result
// into a Python complex or exception.
PyObject* hankel_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [order_obj, z_obj, first_obj] = bind::fastcall<3>(kHankelSig, args, nargsf, kwnames);
    const double order = sa::real(order_obj, "order");
    const sa::cplx z = sa::complex(z_obj, "z");
    const bool first = sa::flag(first_obj, "first");
    const Restore guard;
    // first picks the kind: True gives H1 (hankel1) and False gives H2 (hankel2); anything
    // sa::flag refuses has already raised.
    const auto kind = first ? bessel::BesselKind::H1 : bessel::BesselKind::H2;
    return sa::complex_result(bessel::bessel(kind, false, 0, order, z));
  });
}

constexpr bind::Param kAngularParams[] = {{"degree"}, {"order"}, {"z"}, {"function"}};
constexpr bind::Signature kAngularSig{"angular_scalar()", kAngularParams};

// Same steps as hankel_scalar, with a fourth argument naming which angular function to evaluate;
// degree and order are read as reals and z as complex.
PyObject* angular_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [degree_obj, order_obj, z_obj, function_obj] = bind::fastcall<4>(kAngularSig, args, nargsf, kwnames);
    const double degree = sa::real(degree_obj, "degree");
    const double order = sa::real(order_obj, "order");
    const sa::cplx z = sa::complex(z_obj, "z");
    const std::string_view name = sa::text(function_obj, "function");
    const Restore guard;
    // The name becomes an integer code in args::angular_function and is cast to the core enum, so
    // the two must keep the same numbering.
    const auto function = static_cast<legendre::AngularFunction>(args::angular_function(name));
    return sa::complex_result(legendre::angular_value(function, degree, order, z));
  });
}

constexpr bind::Param kLpmvParams[] = {{"degree"}, {"order"}, {"x"}};
constexpr bind::Signature kLpmvSig{"lpmv_real_scalar()", kLpmvParams};

// All three arguments are real, and the result is a Python float through real_result rather than a
// complex.
PyObject* lpmv_real_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [degree_obj, order_obj, x_obj] = bind::fastcall<3>(kLpmvSig, args, nargsf, kwnames);
    const double degree = sa::real(degree_obj, "degree");
    const double order = sa::real(order_obj, "order");
    const double x = sa::real(x_obj, "x");
    const Restore guard;
    return sa::real_result(legendre::lpmv_real(degree, order, x));
  });
}

constexpr bind::Param kIncgammaParams[] = {{"n"}, {"z"}};
constexpr bind::Signature kIncgammaSig{"incgamma_scalar()", kIncgammaParams};

PyObject* incgamma_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [n_obj, z_obj] = bind::fastcall<2>(kIncgammaSig, args, nargsf, kwnames);
    const double n = sa::real(n_obj, "n");
    const sa::cplx z = sa::complex(z_obj, "z");
    const Restore guard;
    return sa::complex_result(integrals::incgamma(n, z));
  });
}

constexpr bind::Param kIntkambeParams[] = {{"n"}, {"z"}, {"eta"}};
constexpr bind::Signature kIntkambeSig{"intkambe_scalar()", kIntkambeParams};

// n goes through int32, which refuses floats and integers that do not fit 32 bits, before the
// kernel runs.
PyObject* intkambe_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [n_obj, z_obj, eta_obj] = bind::fastcall<3>(kIntkambeSig, args, nargsf, kwnames);
    const std::int32_t n = sa::int32(n_obj, "n");
    const sa::cplx z = sa::complex(z_obj, "z");
    const sa::cplx eta = sa::complex(eta_obj, "eta");
    const Restore guard;
    return sa::complex_result(integrals::intkambe(n, z, eta));
  });
}

constexpr bind::Param kWignerParams[] = {{"j1"}, {"j2"}, {"j3"}, {"m1"}, {"m2"}, {"m3"}};
constexpr bind::Signature kWignerSig{"wigner3j_scalar()", kWignerParams};

// Reads the six labels as 32-bit integers, checks each magnitude under the guard and only then
// evaluates the symbol; the first label that fails either step raises.
PyObject* wigner3j_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto objs = bind::fastcall<6>(kWignerSig, args, nargsf, kwnames);
    std::int32_t j[6];
    // Names come from kWignerParams by position, so a failure in objs[3] is reported as m1.
    for (std::size_t i = 0; i < 6; ++i) j[i] = sa::int32(objs[i], kWignerParams[i].name);
    const Restore guard;
    // |label| as an unsigned number, so that INT32_MIN fails too.
    for (const std::int32_t label : j) {
      // Example: label -261 gives 0u - 4294967035, which wraps to 261 and so fails; label 5 stays
      // 5.
      const std::uint32_t magnitude =
          label < 0 ? 0u - static_cast<std::uint32_t>(label) : static_cast<std::uint32_t>(label);
      // value_error does not return, so the loop stops at the first label above the bound.
      if (magnitude > kMaxWignerLabel) sa::value_error(kWignerLabels);
    }
    return sa::real_result(quorix_core::special::wigner::wigner3j(j[0], j[1], j[2], j[3], j[4], j[5]));
  });
}

// A METH_FASTCALL | METH_KEYWORDS function takes (self, args, nargsf, kwnames), which PyCFunction
// does not describe, so it is cast through void* to fill the slot; Python calls it according to
// the flags, not the stored pointer type.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

}  // namespace

// The text before "--" is the text signature Python exposes as __text_signature__; the rest is the
// visible docstring.
PyMethodDef hankel_scalar_def = {
    "hankel_scalar", QX_FASTCALL(hankel_scalar),
    "hankel_scalar(order, z, first)\n--\n\nOne element of `hankel1` (`first`) or `hankel2`: `special::bessel`."};

PyMethodDef angular_scalar_def = {
    "angular_scalar", QX_FASTCALL(angular_scalar),
    "angular_scalar(degree, order, z, function)\n--\n\n"
    "One element of `lpmv`, `pi_fun` or `tau_fun`: `special::angular_value`."};

PyMethodDef lpmv_real_scalar_def = {
    "lpmv_real_scalar", QX_FASTCALL(lpmv_real_scalar),
    "lpmv_real_scalar(degree, order, x)\n--\n\nOne element of `lpmv` with real arguments: `special::lpmv_real`."};

PyMethodDef incgamma_scalar_def = {"incgamma_scalar", QX_FASTCALL(incgamma_scalar),
                                   "incgamma_scalar(n, z)\n--\n\nOne element of `incgamma`: `special::incgamma`."};

PyMethodDef intkambe_scalar_def = {
    "intkambe_scalar", QX_FASTCALL(intkambe_scalar),
    "intkambe_scalar(n, z, eta)\n--\n\nOne element of `intkambe`: `special::intkambe`."};

PyMethodDef wigner3j_scalar_def = {
    "wigner3j_scalar", QX_FASTCALL(wigner3j_scalar),
    "wigner3j_scalar(j1, j2, j3, m1, m2, m3)\n--\n\nOne element of `wigner3j`: `special::wigner3j`."};

#undef QX_FASTCALL

}  // namespace quorix_py::ufunc::fast_paths
