// Spherical pairs carry the arguments (k r, theta, phi), cylindrical order
// differences (x rho, phi, z, kz); every argument has a tangent, labels none.
#include "py/translation.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/cw/polar/array.hpp"
#include "core/sw/polar/array.hpp"
#include "py/records.hpp"

namespace quorix_py::translation {

namespace {

namespace sw = quorix_core::sw::polar;
namespace cw = quorix_core::cw::polar;
using quorix_core::Result;
using records::Complex;
using records::Shape;

// Adapts a residual type to the record and context machinery: Residual is the stored type, kInputs
// the number of tangent inputs and kName the class name. Name is a pointer template argument, so
// it must point at an object with static storage, which is why the names are char arrays below
// rather than literals.
template <class R, std::size_t N, const char* Name>
struct PolarTraits {
  using Residual = R;
  static constexpr std::size_t kInputs = N;
  static constexpr const char* kName = Name;
  static Result<std::vector<Complex>> pushforward(const Residual& r, const std::vector<std::vector<Complex>>& t) {
    std::array<std::vector<Complex>, N> tangents;
    // t must hold at least N vectors; each of the first N is copied into the fixed array, and any
    // extra entries are ignored.
    for (std::size_t i = 0; i < N; ++i) tangents[i] = t[i];
    return r.pushforward(tangents);
  }
  static Result<std::array<std::vector<Complex>, N>> pullback(const Residual& r, std::span<const Complex> c) {
    // The span is copied into a vector for the residual's pullback, which returns one gradient
    // vector per input.
    return r.pullback(std::vector<Complex>(c.begin(), c.end()));
  }
};

constexpr char kSphericalName[] = "SphericalTranslationContext";
constexpr char kCylindricalName[] = "CylindricalTranslationContext";
using SphericalTraits = PolarTraits<sw::PolarTranslationResidual, 3, kSphericalName>;
using CylindricalTraits = PolarTraits<cw::PolarTranslationResidual, 4, kCylindricalName>;

}  // namespace

QX_RECORD_CONTEXT_CLASS(SphericalTranslationContext, SphericalTraits)
QX_RECORD_CONTEXT_CLASS(CylindricalTranslationContext, CylindricalTraits)

namespace {

// Arguments common to both sides: the argument arrays (held, copied after
// the guard is taken), the flag(s), the shapes.
template <class Labels, std::size_t N>
struct Arguments {
  Labels labels;
  // The argument arrays are kept only until copies() has run, then reset before evaluation.
  std::array<Ref, N> arrays;
  // Cylindrical arguments never set helicity, so it stays false there.
  bool helicity = false, singular = false;
  Shape shape;
  std::array<Shape, N> argument_shapes;
  // Passed to check_lengths so that a length error carries the core's own wording.
  const char* lengths_message = nullptr;  // the core's text for lengths that do not broadcast

  // Converts each held array into a vector of complex values; called under the guard.
  std::array<std::vector<Complex>, N> copies() const {
    std::array<std::vector<Complex>, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = records::complex_array(arrays[i].get());
    return out;
  }
  // The labels count comes first, then each array's length. For example, 4 spherical mode pairs
  // with argument arrays of lengths 4, 1 and 4 give {4, 4, 1, 4}, which check_lengths judges
  // against the core's rule.
  std::array<std::size_t, N + 1> lengths() const {
    std::array<std::size_t, N + 1> out{labels.size()};
    for (std::size_t i = 0; i < N; ++i) out[i + 1] = records::length_of(arrays[i]);
    return out;
  }
};

quorix_core::sw::Mode sw_label(PyObject* obj) {
  // Only a tuple is accepted, so a list such as [2, 1, 0] raises TypeError.
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyTuple'", Py_TYPE(obj)->tp_name);
    throw PythonError{};
  }
  // Exactly three items are required: (2, 1) raises ValueError naming length 2.
  if (PyTuple_GET_SIZE(obj) != 3) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", PyTuple_GET_SIZE(obj));
    throw PythonError{};
  }
  quorix_core::sw::Mode m;
  // l and m are both read as 32-bit signed integers; l is then stored as unsigned.
  m.l = static_cast<std::uint32_t>(records::int32(PyTuple_GET_ITEM(obj, 0)));
  m.m = records::int32(PyTuple_GET_ITEM(obj, 1));
  // pol is read as an unsigned byte.
  m.pol = records::uint8(PyTuple_GET_ITEM(obj, 2));
  return m;
}

sw::ModePair sw_pair(PyObject* obj) {
  // A mode pair is exactly two labels, each parsed by sw_label.
  const auto both = records::fixed<2>(obj, sw_label);
  return {both[0], both[1]};
}

using SphericalArguments = Arguments<std::vector<sw::ModePair>, 3>;
using CylindricalArguments = Arguments<std::vector<std::int32_t>, 4>;

// The spherical side takes a helicity flag, and the cylindrical side does not.
constexpr bind::Param kSphericalParams[] = {{"modes"}, {"arguments"}, {"helicity"},
                                            {"singular"}, {"shape"}, {"argument_shapes"}};
constexpr bind::Param kCylindricalParams[] = {{"orders"}, {"arguments"}, {"singular"},
                                              {"shape"}, {"argument_shapes"}};
constexpr bind::Signature kSphericalRecordSig{"spherical_translation_record()", kSphericalParams};
constexpr bind::Signature kSphericalContextSig{"spherical_translation_context()", kSphericalParams};
constexpr bind::Signature kCylindricalRecordSig{"cylindrical_translation_record()", kCylindricalParams};
constexpr bind::Signature kCylindricalContextSig{"cylindrical_translation_context()", kCylindricalParams};

// Converts each field under its parameter name: arguments must be three 1-D complex arrays, and
// argument_shapes must be three shapes.
SphericalArguments spherical_arguments(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) {
  auto [modes, arguments, helicity, singular, shape, argument_shapes] = bind::fastcall<6>(sig, args, nargsf, kwnames);
  SphericalArguments a;
  a.lengths_message = sw::kTranslationLengths;
  a.labels = bind::argument("modes", [&] { return records::sequence(modes, sw_pair); });
  a.arrays = bind::argument("arguments", [&] {
    return records::fixed<3>(arguments, [](PyObject* o) { return convert::typed_array<Complex>(o, 1); });
  });
  a.helicity = bind::argument("helicity", [&] { return records::flag(helicity); });
  a.singular = bind::argument("singular", [&] { return records::flag(singular); });
  a.shape = bind::argument("shape", [&] { return records::shape(shape); });
  a.argument_shapes = bind::argument("argument_shapes", [&] {
    return records::fixed<3>(argument_shapes, [](PyObject* o) { return records::shape(o); });
  });
  return a;
}

// Like spherical_arguments, but with int32 orders as labels, four argument arrays and no helicity.
CylindricalArguments cylindrical_arguments(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                                           PyObject* kwnames) {
  auto [orders, arguments, singular, shape, argument_shapes] = bind::fastcall<5>(sig, args, nargsf, kwnames);
  CylindricalArguments a;
  a.lengths_message = cw::kTranslationInput;
  a.labels = bind::argument("orders", [&] { return records::sequence(orders, records::int32); });
  a.arrays = bind::argument("arguments", [&] {
    return records::fixed<4>(arguments, [](PyObject* o) { return convert::typed_array<Complex>(o, 1); });
  });
  a.singular = bind::argument("singular", [&] { return records::flag(singular); });
  a.shape = bind::argument("shape", [&] { return records::shape(shape); });
  a.argument_shapes = bind::argument("argument_shapes", [&] {
    return records::fixed<4>(argument_shapes, [](PyObject* o) { return records::shape(o); });
  });
  return a;
}

// Checks the broadcast and the core's length rule, copies, evaluates with the
// lock released and returns (values, context).
template <class Traits, class A, class Evaluate>
PyObject* record(A&& a, const registry::ClassSpec& cls, Evaluate&& evaluate) {
  quorix_core::fpenv::Restore guard;
  // The broadcast and the length rule are both checked before any copy, so bad input raises
  // without allocating copies.
  broadcast::check_broadcast(a.shape, a.argument_shapes);
  records::check_lengths(a.lengths(), a.lengths_message);
  auto copies = a.copies();
  // Each array reference is dropped, so no Python array is held during the detached evaluation.
  for (Ref& r : a.arrays) r = Ref();
  // evaluate gets the parsed arguments and the moved copies and returns the values together with
  // the residual.
  auto [values, residual] = context::detached([&] { return evaluate(a, std::move(copies)); });
  // shaped reads a.shape before it is moved into the context on the next line; swapping the two
  // lines would shape the values with a moved-from shape.
  Ref array = broadcast::shaped(std::move(values), a.shape);
  // The context keeps both the output shape and the argument shapes.
  Ref ctx = records::wrap<Traits>(cls, std::move(residual), std::move(a.shape), std::move(a.argument_shapes));
  return records::pair(std::move(array), std::move(ctx)).release();
}

// Checks the flat counts and the core's length rule, copies, builds the
// residual (lock held), then checks the broadcast.
template <class Traits, class A, class Make>
PyObject* rebuild(A&& a, const registry::ClassSpec& cls, Make&& make) {
  quorix_core::fpenv::Restore guard;
  // There are no values to shape, so the output shape is checked first against the flat lengths.
  broadcast::check_flat_shape(a.shape, a.lengths());
  records::check_lengths(a.lengths(), a.lengths_message);
  auto copies = a.copies();
  for (Ref& r : a.arrays) r = Ref();
  // make runs with the lock held, unlike evaluate in record, and unwrap raises the core's error if
  // construction fails.
  typename Traits::Residual residual = records::unwrap(make(a, std::move(copies)));
  // The broadcast is checked last, after the residual is built; a mismatch still raises, and the
  // residual is discarded.
  broadcast::check_broadcast(a.shape, a.argument_shapes);
  return records::wrap<Traits>(cls, std::move(residual), std::move(a.shape), std::move(a.argument_shapes)).release();
}

// Returns (values, SphericalTranslationContext) computed from mode pairs and the (k r, theta, phi)
// arguments.
PyObject* spherical_translation_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    return record<SphericalTraits>(spherical_arguments(kSphericalRecordSig, args, nargsf, kwnames),
                                   kSphericalTranslationContextClass, [](const SphericalArguments& a, auto&& v) {
                                     return sw::polar_translation_array(a.labels, std::move(v), a.helicity,
                                                                        a.singular);
                                   });
  });
}

// Rebuilds a SphericalTranslationContext from the same inputs without computing values.
PyObject* spherical_translation_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    return rebuild<SphericalTraits>(spherical_arguments(kSphericalContextSig, args, nargsf, kwnames),
                                    kSphericalTranslationContextClass, [](const SphericalArguments& a, auto&& v) {
                                      return sw::PolarTranslationResidual::make(a.labels, std::move(v), a.helicity,
                                                                                a.singular);
                                    });
  });
}

// Returns (values, CylindricalTranslationContext) computed from orders and the four cylindrical
// arguments.
PyObject* cylindrical_translation_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    return record<CylindricalTraits>(cylindrical_arguments(kCylindricalRecordSig, args, nargsf, kwnames),
                                     kCylindricalTranslationContextClass, [](const CylindricalArguments& a, auto&& v) {
                                       return cw::polar_translation_array(a.labels, std::move(v), a.singular);
                                     });
  });
}

// Rebuilds a CylindricalTranslationContext from the same inputs without computing values.
PyObject* cylindrical_translation_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    return rebuild<CylindricalTraits>(cylindrical_arguments(kCylindricalContextSig, args, nargsf, kwnames),
                                      kCylindricalTranslationContextClass,
                                      [](const CylindricalArguments& a, auto&& v) {
                                        return cw::PolarTranslationResidual::make(a.labels, std::move(v), a.singular);
                                      });
  });
}

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// Kept in alphabetical order; kFunctions below indexes the entries in that order.
PyMethodDef kFunctionDefs[] = {
    {"cylindrical_translation_context", QX_FASTCALL(cylindrical_translation_context),
     "cylindrical_translation_context(orders, arguments, singular, shape, argument_shapes)\n--\n\n"
     "Reconstruct cylindrical-translation inputs without evaluating coefficients."},
    {"cylindrical_translation_record", QX_FASTCALL(cylindrical_translation_record),
     "cylindrical_translation_record(orders, arguments, singular, shape, argument_shapes)\n--\n\n"
     "Record translation coefficients of cylindrical mode pairs: `cw::polar_translation_array`."},
    {"spherical_translation_context", QX_FASTCALL(spherical_translation_context),
     "spherical_translation_context(modes, arguments, helicity, singular, shape, argument_shapes)\n--\n\n"
     "Reconstruct spherical-translation inputs and static coupling plans."},
    {"spherical_translation_record", QX_FASTCALL(spherical_translation_record),
     "spherical_translation_record(modes, arguments, helicity, singular, shape, argument_shapes)\n--\n\n"
     "Record translation coefficients of spherical mode pairs: `sw::polar_translation_array`."},
};

#undef QX_FASTCALL

}  // namespace

// Class order is cylindrical, then spherical.
const registry::ClassSpec* const kClasses[2] = {&kCylindricalTranslationContextClass,
                                                &kSphericalTranslationContextClass};
PyMethodDef* const kFunctions[4] = {&kFunctionDefs[0], &kFunctionDefs[1], &kFunctionDefs[2], &kFunctionDefs[3]};

}  // namespace quorix_py::translation
