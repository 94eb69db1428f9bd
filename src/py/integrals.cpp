// The upper incomplete gamma function Gamma(l, z) and the Kambe integral
// I_n(z, eta) in record / context form. Degrees and orders are labels; z (and
// eta) carry tangents.
#include "py/integrals.hpp"

#include "core/special/integrals/arrays.hpp"
#include "py/records.hpp"

namespace quorix_py::integrals {

namespace {

namespace core = quorix_core::special::integrals;
using quorix_core::Result;
using records::Complex;
using records::Shape;

using records::unwrap;

// Traits of the incomplete-gamma context: the shared behaviour of records::OneInputTraits over
// core::IncgammaResidual, plus kName, the class name that context errors and the class carry.
struct IncgammaTraits : records::OneInputTraits<core::IncgammaResidual> {
  static constexpr const char* kName = "IncgammaContext";
};

// Traits of the Kambe context, written out because it has two tangent-carrying inputs. Index 0 is
// z and index 1 is eta, the order in which the record and context functions below hand the two
// arrays to the core.
struct IntkambeTraits {
  using Residual = core::IntkambeResidual;
  static constexpr std::size_t kInputs = 2;
  static constexpr const char* kName = "IntkambeContext";
  // t must hold at least two vectors. t[0] and t[1] are passed as spans over the caller's vectors,
  // not copied, so they must outlive the call.
  static Result<std::vector<Complex>> pushforward(const Residual& r, const std::vector<std::vector<Complex>>& t) {
    return r.pushforward({std::span<const Complex>(t[0]), std::span<const Complex>(t[1])});
  }
  // The cotangent is forwarded unchanged; the result holds one cotangent vector per input, z
  // first, then eta.
  static Result<std::array<std::vector<Complex>, 2>> pullback(const Residual& r, std::span<const Complex> c) {
    return r.pullback(c);
  }
};

}  // namespace

// These expansions define kIncgammaContextClass and kIntkambeContextClass. records::wrap and
// kClasses below refer to them, so they must come before those uses.
QX_RECORD_CONTEXT_CLASS(IncgammaContext, IncgammaTraits)
QX_RECORD_CONTEXT_CLASS(IntkambeContext, IntkambeTraits)

namespace {

// ---- incomplete gamma --------------------------------------------------------

constexpr bind::Param kIncgammaParams[] = {{"degrees"}, {"arguments"}, {"shape"}, {"argument_shape"}};
// Record and context share one parameter list and differ only in the signature text, so a binding
// error names the function that was actually called.
constexpr bind::Signature kIncgammaRecordSig{"incgamma_record()", kIncgammaParams};
constexpr bind::Signature kIncgammaContextSig{"incgamma_context()", kIncgammaParams};

// The converted arguments: degrees as a 1-D float64 array, arguments as a 1-D complex array, then
// the output shape and the shape the arguments broadcast from.
struct IncgammaArguments {
  Ref degrees, arguments;
  Shape shape, argument_shape;
};

// Each conversion runs inside bind::argument, so a failure is reported under that parameter's
// name. Everything here runs before the floating-point guard and before any length check.
IncgammaArguments incgamma_arguments(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) {
  auto [degrees, arguments, shape, argument_shape] = bind::fastcall<4>(sig, args, nargsf, kwnames);
  IncgammaArguments out;
  out.degrees = bind::argument("degrees", [&] { return convert::typed_array<double>(degrees, 1); });
  out.arguments = bind::argument("arguments", [&] { return convert::typed_array<Complex>(arguments, 1); });
  out.shape = bind::argument("shape", [&] { return records::shape(shape); });
  out.argument_shape = bind::argument("argument_shape", [&] { return records::shape(argument_shape); });
  return out;
}

// incgamma_record checks the broadcast and the lengths, copies both arrays into vectors with the
// lock held, then evaluates with the lock released. It returns (values reshaped to shape,
// context).
PyObject* incgamma_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    IncgammaArguments a = incgamma_arguments(kIncgammaRecordSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    const Shape argument_shapes[] = {a.argument_shape};
    broadcast::check_broadcast(a.shape, argument_shapes);
    // Both flat lengths are checked against core::kIntegralLengths before anything is copied, so a
    // bad pair fails before the core is called.
    records::check_lengths({records::length_of(a.degrees), records::length_of(a.arguments)}, core::kIntegralLengths);
    std::vector<double> degrees = records::float_array(a.degrees.get());
    std::vector<Complex> arguments = records::complex_array(a.arguments.get());
    // The vectors are moved into the core call. The numpy arrays in a are not read again once the
    // lock is released.
    core::IncgammaArray result =
        context::detached([&] { return core::incgamma_array(std::move(degrees), std::move(arguments)); });
    Ref values = broadcast::shaped(std::move(result.values), a.shape);
    Ref ctx = records::wrap<IncgammaTraits>(kIncgammaContextClass, std::move(result.residual), std::move(a.shape),
                                            {std::move(a.argument_shape)});
    return records::pair(std::move(values), std::move(ctx)).release();
  });
}

// incgamma_context rebuilds only the residual, with no values returned. Here the flat input
// lengths must fit shape itself (check_flat_shape), since nothing is reshaped. The residual is
// created with the lock held, and the broadcast is checked only after it is built.
PyObject* incgamma_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    IncgammaArguments a = incgamma_arguments(kIncgammaContextSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    const std::size_t lengths[] = {records::length_of(a.degrees), records::length_of(a.arguments)};
    broadcast::check_flat_shape(a.shape, lengths);
    records::check_lengths({lengths[0], lengths[1]}, core::kIntegralLengths);
    core::IncgammaResidual residual = unwrap(core::IncgammaResidual::create(
        records::float_array(a.degrees.get()), records::complex_array(a.arguments.get())));
    const Shape argument_shapes[] = {a.argument_shape};
    broadcast::check_broadcast(a.shape, argument_shapes);
    return records::wrap<IncgammaTraits>(kIncgammaContextClass, std::move(residual), std::move(a.shape),
                                         {std::move(a.argument_shape)})
        .release();
  });
}

constexpr bind::Param kIncgammaScalarParams[] = {{"n"}, {"z"}};
constexpr bind::Signature kIncgammaScalarSig{"incgamma_record_scalar()", kIncgammaScalarParams};

// The one-point form: a real degree n and a complex z go through the same array kernel as
// length-one vectors, with the lock held. The context gets an empty output shape and a single
// empty argument shape.
PyObject* incgamma_record_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj, z_obj] = bind::fastcall<2>(kIncgammaScalarSig, args, nargsf, kwnames);
    const double n = bind::argument("n", [&] { return records::real_number(n_obj); });
    const Complex z = bind::argument("z", [&] { return records::complex_number(z_obj); });
    quorix_core::fpenv::Restore guard;
    core::IncgammaArray result = unwrap(core::incgamma_array({n}, {z}));
    // at(0) is bounds-checked; the kernel returns one value for the one input pair.
    Ref value = records::scalar_array(result.values.at(0));
    Ref ctx = records::wrap<IncgammaTraits>(kIncgammaContextClass, std::move(result.residual), {}, {Shape{}});
    return records::pair(std::move(value), std::move(ctx)).release();
  });
}

// ---- Kambe integral ----------------------------------------------------------

constexpr bind::Param kIntkambeParams[] = {{"orders"}, {"z"}, {"eta"}, {"shape"}, {"argument_shapes"}};
// As with the incomplete gamma, the two signatures share kIntkambeParams and differ only in the
// name used in errors.
constexpr bind::Signature kIntkambeRecordSig{"intkambe_record()", kIntkambeParams};
constexpr bind::Signature kIntkambeContextSig{"intkambe_context()", kIntkambeParams};

// The converted Kambe arguments: orders as int32, z and eta as complex, each 1-D. argument_shapes
// holds the two shapes that z and eta broadcast from.
struct IntkambeArguments {
  Ref orders, z, eta;
  Shape shape;
  std::vector<Shape> argument_shapes;
};

IntkambeArguments intkambe_arguments(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) {
  auto [orders, z, eta, shape, argument_shapes] = bind::fastcall<5>(sig, args, nargsf, kwnames);
  IntkambeArguments out;
  // Orders are converted with an explicit NPY_INT32 dtype, matching the int32 vector that
  // records::int32_array reads below.
  out.orders = bind::argument("orders", [&] { return convert::typed_array(orders, NPY_INT32, 1); });
  out.z = bind::argument("z", [&] { return convert::typed_array<Complex>(z, 1); });
  out.eta = bind::argument("eta", [&] { return convert::typed_array<Complex>(eta, 1); });
  out.shape = bind::argument("shape", [&] { return records::shape(shape); });
  // records::shapes is asked for exactly two shapes, one per tangent input.
  out.argument_shapes = bind::argument("argument_shapes", [&] { return records::shapes(argument_shapes, 2); });
  return out;
}

// The same steps as incgamma_record, with three lengths checked. z and eta are packed into one
// two-element array in the order the traits index them.
PyObject* intkambe_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    IntkambeArguments a = intkambe_arguments(kIntkambeRecordSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    broadcast::check_broadcast(a.shape, a.argument_shapes);
    records::check_lengths({records::length_of(a.orders), records::length_of(a.z), records::length_of(a.eta)},
                           core::kIntegralLengths);
    std::vector<std::int32_t> orders = records::int32_array(a.orders.get());
    std::array<std::vector<Complex>, 2> z_eta{records::complex_array(a.z.get()), records::complex_array(a.eta.get())};
    core::IntkambeArray result =
        context::detached([&] { return core::intkambe_array(std::move(orders), std::move(z_eta)); });
    Ref values = broadcast::shaped(std::move(result.values), a.shape);
    // take_shapes<2> turns the vector of two shapes into the fixed pair that the context stores.
    Ref ctx = records::wrap<IntkambeTraits>(kIntkambeContextClass, std::move(result.residual), std::move(a.shape),
                                            records::take_shapes<2>(std::move(a.argument_shapes)));
    return records::pair(std::move(values), std::move(ctx)).release();
  });
}

// The context counterpart of intkambe_record. Lengths must match shape, the residual is created
// with the lock held, and the broadcast is checked after creation, as in incgamma_context.
PyObject* intkambe_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    IntkambeArguments a = intkambe_arguments(kIntkambeContextSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    const std::size_t lengths[] = {records::length_of(a.orders), records::length_of(a.z), records::length_of(a.eta)};
    broadcast::check_flat_shape(a.shape, lengths);
    records::check_lengths({lengths[0], lengths[1], lengths[2]}, core::kIntegralLengths);
    core::IntkambeResidual residual = unwrap(core::IntkambeResidual::create(
        records::int32_array(a.orders.get()), {records::complex_array(a.z.get()), records::complex_array(a.eta.get())}));
    broadcast::check_broadcast(a.shape, a.argument_shapes);
    return records::wrap<IntkambeTraits>(kIntkambeContextClass, std::move(residual), std::move(a.shape),
                                         records::take_shapes<2>(std::move(a.argument_shapes)))
        .release();
  });
}

constexpr bind::Param kIntkambeScalarParams[] = {{"n"}, {"z"}, {"eta"}};
constexpr bind::Signature kIntkambeScalarSig{"intkambe_record_scalar()", kIntkambeScalarParams};

// Scalar Kambe record: an int32 order n and complex z and eta, returned as (value, context). The
// context has an empty output shape and two empty argument shapes.
PyObject* intkambe_record_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj, z_obj, eta_obj] = bind::fastcall<3>(kIntkambeScalarSig, args, nargsf, kwnames);
    const std::int32_t n = bind::argument("n", [&] { return records::int32(n_obj); });
    const Complex z = bind::argument("z", [&] { return records::complex_number(z_obj); });
    const Complex eta = bind::argument("eta", [&] { return records::complex_number(eta_obj); });
    quorix_core::fpenv::Restore guard;
    // Odd orders sum a series that may take long: the lock is released.
    core::IntkambeArray result = [&] {
      // Even orders run the kernel directly, with the lock held.
      if (n % 2 == 0) return unwrap(core::intkambe_array({n}, {std::vector<Complex>{z}, std::vector<Complex>{eta}}));
      // Before the lock is released, the odd branch runs the same broadcast check as the array
      // records, here on the scalar case: an empty output shape and two empty argument shapes.
      const Shape none[] = {Shape{}, Shape{}};
      broadcast::check_broadcast({}, none);
      return context::detached(
          [&] { return core::intkambe_array({n}, {std::vector<Complex>{z}, std::vector<Complex>{eta}}); });
    }();
    Ref value = records::scalar_array(result.values.at(0));
    Ref ctx = records::wrap<IntkambeTraits>(kIntkambeContextClass, std::move(result.residual), {}, {Shape{}, Shape{}});
    return records::pair(std::move(value), std::move(ctx)).release();
  });
}

// Expands to the cast function pointer and the flags, filling the two middle fields of a
// PyMethodDef entry.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// Each docstring begins with a text signature followed by "\n--\n\n", which Python reads as
// __text_signature__. The table has no null sentinel; entries are handed out one by one through
// kFunctions.
PyMethodDef kFunctionDefs[] = {
    {"incgamma_context", QX_FASTCALL(incgamma_context),
     "incgamma_context(degrees, arguments, shape, argument_shape)\n--\n\n"
     "Reconstruct the incomplete-gamma derivative context from its broadcast inputs."},
    {"incgamma_record", QX_FASTCALL(incgamma_record),
     "incgamma_record(degrees, arguments, shape, argument_shape)\n--\n\n"
     "Record the incomplete gamma function on broadcast arguments: `special::incgamma_array`."},
    {"incgamma_record_scalar", QX_FASTCALL(incgamma_record_scalar),
     "incgamma_record_scalar(n, z)\n--\n\n"
     "Record the incomplete gamma function at one point: `special::incgamma_array`."},
    {"intkambe_context", QX_FASTCALL(intkambe_context),
     "intkambe_context(orders, z, eta, shape, argument_shapes)\n--\n\n"
     "Reconstruct the Kambe derivative context from its broadcast inputs."},
    {"intkambe_record", QX_FASTCALL(intkambe_record),
     "intkambe_record(orders, z, eta, shape, argument_shapes)\n--\n\n"
     "Record the Kambe integral on broadcast arguments: `special::intkambe_array`."},
    {"intkambe_record_scalar", QX_FASTCALL(intkambe_record_scalar),
     "intkambe_record_scalar(n, z, eta)\n--\n\n"
     "Record the Kambe integral at one point: `special::intkambe_array`."},
};

#undef QX_FASTCALL

}  // namespace

// The two context classes of the group, matching the extern declaration of two.
const registry::ClassSpec* const kClasses[2] = {&kIncgammaContextClass, &kIntkambeContextClass};
// One pointer per entry of kFunctionDefs; the count of six must match the extern declaration and
// the table's length.
PyMethodDef* const kFunctions[6] = {&kFunctionDefs[0], &kFunctionDefs[1], &kFunctionDefs[2],
                                    &kFunctionDefs[3], &kFunctionDefs[4], &kFunctionDefs[5]};

}  // namespace quorix_py::integrals
