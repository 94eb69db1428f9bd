// Bessel, angular (Legendre, pi, tau) and Wigner D functions in record / context form: record functions
// that evaluate and return a context, context functions that rebuild one
// without evaluating, one-point scalar records, and their context classes.
#include "py/special.hpp"

#include "core/special/bessel/array.hpp"
#include "core/special/legendre/array.hpp"
#include "py/args.hpp"
#include "core/special/wigner/array.hpp"
#include "py/records.hpp"

namespace quorix_py::special {

namespace {

namespace bessel = quorix_core::special::bessel;
namespace legendre = quorix_core::special::legendre;
namespace wigner = quorix_core::special::wigner;
using quorix_core::Result;
using records::Complex;
using records::Shape;

using records::unwrap;

// ---- Bessel ------------------------------------------------------------------

struct BesselTraits : records::OneInputTraits<bessel::BesselResidual> {
  // Binds Bessel and Hankel functions, the Legendre, pi and tau angular functions and Wigner D
  // functions to Python. Each family has a record, a context and a scalar-record form, plus a
  // context class. A record function parses and checks its arrays, runs the core array routine
  // with the lock handed over, and returns the values in the broadcast shape paired with a context
  // owning the residual. A context function makes the same checks but builds the residual with the
  // core's create, without evaluating, and returns only the context. A scalar record evaluates one
  // point and returns its value with a context. Each traits struct gives QX_RECORD_CONTEXT_CLASS a
  // name and the residual type.
  static constexpr const char* kName = "BesselContext";
};

}  // namespace

// Defines kBesselContextClass from BesselTraits; all three Bessel functions below wrap their
// residuals in it.
QX_RECORD_CONTEXT_CLASS(BesselContext, BesselTraits)

namespace {

// Exact, case-sensitive match on the name; any other text raises ValueError, and every caller does
// this before any array is copied.
bessel::BesselKind bessel_kind(std::string_view name) {
  if (name == "j") return bessel::BesselKind::J;
  if (name == "y") return bessel::BesselKind::Y;
  if (name == "h1") return bessel::BesselKind::H1;
  if (name == "h2") return bessel::BesselKind::H2;
  PyErr_SetString(PyExc_ValueError, "invalid Bessel function");
  throw PythonError{};
}

// One parameter list serves bessel_record and bessel_context; their two signatures differ only in
// name.
constexpr bind::Param kBesselParams[] = {{"orders"},     {"arguments"}, {"function"},      {"spherical"},
                                         {"derivative"}, {"shape"},     {"argument_shape"}};
constexpr bind::Signature kBesselRecordSig{"bessel_record()", kBesselParams};
constexpr bind::Signature kBesselContextSig{"bessel_context()", kBesselParams};

// The arrays stay Python references until the checks have passed, and only then are they copied
// into vectors.
struct BesselArguments {
  Ref orders;
  Ref arguments;
  std::string_view function;
  bool spherical;
  std::uint8_t derivative;
  Shape shape;
  Shape argument_shape;
};

BesselArguments bessel_arguments(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) {
  auto [orders, arguments, function, spherical, derivative, shape, argument_shape] =
      bind::fastcall<7>(sig, args, nargsf, kwnames);
  BesselArguments out;
  // orders is taken as a one-dimensional double array and arguments as a one-dimensional complex
  // array.
  out.orders = bind::argument("orders", [&] { return convert::typed_array<double>(orders, 1); });
  out.arguments = bind::argument("arguments", [&] { return convert::typed_array<Complex>(arguments, 1); });
  out.function = bind::argument("function", [&] { return records::text(function); });
  out.spherical = bind::argument("spherical", [&] { return records::flag(spherical); });
  // derivative is an unsigned byte; the length check below only receives whether it is at most 1.
  out.derivative = bind::argument("derivative", [&] { return records::uint8(derivative); });
  out.shape = bind::argument("shape", [&] { return records::shape(shape); });
  out.argument_shape = bind::argument("argument_shape", [&] { return records::shape(argument_shape); });
  return out;
}

PyObject* bessel_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    BesselArguments a = bessel_arguments(kBesselRecordSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    const bessel::BesselKind kind = bessel_kind(a.function);
    // shape must be a broadcast of argument_shape; the flat values take shape on return.
    const Shape argument_shapes[] = {a.argument_shape};
    broadcast::check_broadcast(a.shape, argument_shapes);
    // The lengths of orders and arguments are tested against the core's kBesselLengths rule.
    records::check_lengths({records::length_of(a.orders), records::length_of(a.arguments)}, bessel::kBesselLengths,
                           a.derivative <= 1);
    std::vector<double> orders = records::float_array(a.orders.get());
    std::vector<Complex> arguments = records::complex_array(a.arguments.get());
    // Runs with the lock handed over; both vectors are moved in, and values and residual are taken
    // apart afterwards.
    bessel::BesselArray result = context::detached([&] {
      return bessel::bessel_array(std::move(orders), std::move(arguments), kind, a.spherical, a.derivative);
    });
    Ref values = broadcast::shaped(std::move(result.values), a.shape);
    // The context keeps the residual together with the output shape and the one argument shape.
    Ref ctx = records::wrap<BesselTraits>(kBesselContextClass, std::move(result.residual), std::move(a.shape),
                                          {std::move(a.argument_shape)});
    return records::pair(std::move(values), std::move(ctx)).release();
  });
}

PyObject* bessel_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    BesselArguments a = bessel_arguments(kBesselContextSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    // Here the flat lengths are checked against shape first, before the name and the length rule.
    const std::size_t lengths[] = {records::length_of(a.orders), records::length_of(a.arguments)};
    broadcast::check_flat_shape(a.shape, lengths);
    const bessel::BesselKind kind = bessel_kind(a.function);
    records::check_lengths({lengths[0], lengths[1]}, bessel::kBesselLengths, a.derivative <= 1);
    std::vector<double> orders = records::float_array(a.orders.get());
    std::vector<Complex> arguments = records::complex_array(a.arguments.get());
    // create builds the residual directly, without evaluating, while the lock is held; unwrap
    // takes the value out of its Result.
    bessel::BesselResidual residual =
        unwrap(bessel::BesselResidual::create(std::move(orders), std::move(arguments), kind, a.spherical, a.derivative));
    const Shape argument_shapes[] = {a.argument_shape};
    // In the context path the broadcast test follows create, the reverse of bessel_record.
    broadcast::check_broadcast(a.shape, argument_shapes);
    return records::wrap<BesselTraits>(kBesselContextClass, std::move(residual), std::move(a.shape),
                                       {std::move(a.argument_shape)})
        .release();
  });
}

constexpr bind::Param kBesselScalarParams[] = {{"order"}, {"z"}, {"function"}, {"spherical"}, {"derivative"}};
constexpr bind::Signature kBesselScalarSig{"bessel_record_scalar()", kBesselScalarParams};

PyObject* bessel_record_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [order_obj, z_obj, function_obj, spherical_obj, derivative_obj] =
        bind::fastcall<5>(kBesselScalarSig, args, nargsf, kwnames);
    // Each argument is a plain Python number or text, not an array.
    const double order = bind::argument("order", [&] { return records::real_number(order_obj); });
    const Complex z = bind::argument("z", [&] { return records::complex_number(z_obj); });
    const std::string_view function = bind::argument("function", [&] { return records::text(function_obj); });
    const bool spherical = bind::argument("spherical", [&] { return records::flag(spherical_obj); });
    const std::uint8_t derivative = bind::argument("derivative", [&] { return records::uint8(derivative_obj); });
    quorix_core::fpenv::Restore guard;
    const bessel::BesselKind kind = bessel_kind(function);
    // The one order and one point become one-element vectors; the core runs with the lock held.
    bessel::BesselArray result = unwrap(bessel::bessel_array({order}, {z}, kind, spherical, derivative));
    Ref value = records::scalar_array(result.values.at(0));
    // The context gets an empty output shape and one empty argument shape, for a single-point
    // input.
    Ref ctx = records::wrap<BesselTraits>(kBesselContextClass, std::move(result.residual), {}, {Shape{}});
    return records::pair(std::move(value), std::move(ctx)).release();
  });
}

// ---- angular functions -------------------------------------------------------

struct AngularTraits : records::OneInputTraits<legendre::AngularResidual> {
  static constexpr const char* kName = "AngularContext";
};

}  // namespace

// Defines kAngularContextClass from AngularTraits, used by the three angular functions.
QX_RECORD_CONTEXT_CLASS(AngularContext, AngularTraits)

namespace {

legendre::AngularFunction angular_function(std::string_view name) {
  // The cast relies on args::angular_function numbering its results the same way as
  // legendre::AngularFunction.
  return static_cast<legendre::AngularFunction>(args::angular_function(name));
}

constexpr bind::Param kAngularParams[] = {{"degrees"},  {"orders"}, {"arguments"},
                                          {"function"}, {"shape"},  {"argument_shape"}};
constexpr bind::Signature kAngularRecordSig{"angular_record()", kAngularParams};
constexpr bind::Signature kAngularContextSig{"angular_context()", kAngularParams};

// Three one-dimensional arrays, a name and two shapes, in the same role as BesselArguments.
struct AngularArguments {
  Ref degrees, orders, arguments;
  std::string_view function;
  Shape shape, argument_shape;
};

AngularArguments angular_arguments(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
  auto [degrees, orders, arguments, function, shape, argument_shape] = bind::fastcall<6>(sig, args, nargsf, kwnames);
  AngularArguments out;
  // degrees and orders are taken as one-dimensional double arrays, arguments as a one-dimensional
  // complex array.
  out.degrees = bind::argument("degrees", [&] { return convert::typed_array<double>(degrees, 1); });
  out.orders = bind::argument("orders", [&] { return convert::typed_array<double>(orders, 1); });
  out.arguments = bind::argument("arguments", [&] { return convert::typed_array<Complex>(arguments, 1); });
  out.function = bind::argument("function", [&] { return records::text(function); });
  out.shape = bind::argument("shape", [&] { return records::shape(shape); });
  out.argument_shape = bind::argument("argument_shape", [&] { return records::shape(argument_shape); });
  return out;
}

PyObject* angular_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    AngularArguments a = angular_arguments(kAngularRecordSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    const legendre::AngularFunction function = angular_function(a.function);
    const Shape argument_shapes[] = {a.argument_shape};
    broadcast::check_broadcast(a.shape, argument_shapes);
    // Three lengths go to kAngularLengths; unlike Bessel, no derivative flag is passed.
    records::check_lengths(
        {records::length_of(a.degrees), records::length_of(a.orders), records::length_of(a.arguments)},
        legendre::kAngularLengths);
    std::vector<double> degrees = records::float_array(a.degrees.get());
    std::vector<double> orders = records::float_array(a.orders.get());
    std::vector<Complex> arguments = records::complex_array(a.arguments.get());
    // Evaluated with the lock handed over; all three vectors are moved into the core.
    legendre::AngularArray result = context::detached([&] {
      return legendre::angular_array(std::move(degrees), std::move(orders), std::move(arguments), function);
    });
    Ref values = broadcast::shaped(std::move(result.values), a.shape);
    Ref ctx = records::wrap<AngularTraits>(kAngularContextClass, std::move(result.residual), std::move(a.shape),
                                           {std::move(a.argument_shape)});
    return records::pair(std::move(values), std::move(ctx)).release();
  });
}

PyObject* angular_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    AngularArguments a = angular_arguments(kAngularContextSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    const std::size_t lengths[] = {records::length_of(a.degrees), records::length_of(a.orders),
                                   records::length_of(a.arguments)};
    // The three lengths must fit shape before the function name and length rule are checked.
    broadcast::check_flat_shape(a.shape, lengths);
    const legendre::AngularFunction function = angular_function(a.function);
    records::check_lengths({lengths[0], lengths[1], lengths[2]}, legendre::kAngularLengths);
    std::vector<double> degrees = records::float_array(a.degrees.get());
    std::vector<double> orders = records::float_array(a.orders.get());
    std::vector<Complex> arguments = records::complex_array(a.arguments.get());
    // Built without evaluating, with the lock held, as in bessel_context.
    legendre::AngularResidual residual = unwrap(
        legendre::AngularResidual::create(std::move(degrees), std::move(orders), std::move(arguments), function));
    const Shape argument_shapes[] = {a.argument_shape};
    // The broadcast test again follows create in the context path.
    broadcast::check_broadcast(a.shape, argument_shapes);
    return records::wrap<AngularTraits>(kAngularContextClass, std::move(residual), std::move(a.shape),
                                        {std::move(a.argument_shape)})
        .release();
  });
}

constexpr bind::Param kAngularScalarParams[] = {{"degree"}, {"order"}, {"z"}, {"function"}};
constexpr bind::Signature kAngularScalarSig{"angular_record_scalar()", kAngularScalarParams};

PyObject* angular_record_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [degree_obj, order_obj, z_obj, function_obj] = bind::fastcall<4>(kAngularScalarSig, args, nargsf, kwnames);
    const double degree = bind::argument("degree", [&] { return records::real_number(degree_obj); });
    const double order = bind::argument("order", [&] { return records::real_number(order_obj); });
    const Complex z = bind::argument("z", [&] { return records::complex_number(z_obj); });
    const std::string_view function = bind::argument("function", [&] { return records::text(function_obj); });
    quorix_core::fpenv::Restore guard;
    const legendre::AngularFunction code = angular_function(function);
    // One-element vectors for the single degree, order and point; evaluated with the lock held.
    legendre::AngularArray result = unwrap(legendre::angular_array({degree}, {order}, {z}, code));
    Ref value = records::scalar_array(result.values.at(0));
    // The context gets an empty output shape and one empty argument shape.
    Ref ctx = records::wrap<AngularTraits>(kAngularContextClass, std::move(result.residual), {}, {Shape{}});
    return records::pair(std::move(value), std::move(ctx)).release();
  });
}

// ---- Wigner D ----------------------------------------------------------------

struct WignerdTraits {
  using Residual = wigner::WignerDResidual;
  // Three inputs, phi, theta and psi, each with its own tangent and gradient.
  static constexpr std::size_t kInputs = 3;
  static constexpr const char* kName = "WignerdContext";
  // The tangents arrive in the order phi, theta, psi, so t must hold three vectors.
  static Result<std::vector<Complex>> pushforward(const Residual& r, const std::vector<std::vector<Complex>>& t) {
    return r.pushforward(t[0], t[1], t[2]);
  }
  static Result<std::array<std::vector<Complex>, 3>> pullback(const Residual& r, std::span<const Complex> c) {
    // QX_TRY_ASSIGN returns the error if the core pullback fails; otherwise the three gradients
    // move out in input order.
    QX_TRY_ASSIGN(wigner::WignerDGradients g, r.pullback(c));
    return std::array<std::vector<Complex>, 3>{std::move(g.phi), std::move(g.theta), std::move(g.psi)};
  }
};

}  // namespace

// Defines kWignerdContextClass from WignerdTraits.
QX_RECORD_CONTEXT_CLASS(WignerdContext, WignerdTraits)

namespace {

wigner::WignerLabel label(PyObject* obj) {
  // Exactly three 32-bit integers per label, kept in the order given.
  const auto t = records::fixed<3>(obj, records::int32);
  return {t[0], t[1], t[2]};
}

constexpr bind::Param kWignerdParams[] = {{"labels"}, {"phi"},   {"theta"},
                                          {"psi"},    {"shape"}, {"argument_shapes"}};
constexpr bind::Signature kWignerdRecordSig{"wignerd_record()", kWignerdParams};
constexpr bind::Signature kWignerdContextSig{"wignerd_context()", kWignerdParams};

struct WignerdArguments {
  // One label per value; its count is the first of the four lengths.
  std::vector<wigner::WignerLabel> labels;
  Ref phi_ref, theta_ref, psi_ref;
  // Empty until copy runs; the Ref members above hold the arrays until then.
  std::vector<Complex> phi, theta, psi;
  Shape shape;
  std::vector<Shape> argument_shapes;

  std::array<std::size_t, 4> lengths() const {
    // The labels count comes first, then phi, theta and psi; check_flat_shape and check_lengths
    // both rely on this order.
    return {labels.size(), records::length_of(phi_ref), records::length_of(theta_ref), records::length_of(psi_ref)};
  }
  // The core's length test (from the headers), then the angle copies.
  void copy() {
    const auto n = lengths();
    // A failed length test stops before anything is copied.
    records::check_lengths({n[0], n[1], n[2], n[3]}, wigner::kWignerLengths);
    phi = records::complex_array(phi_ref.get());
    theta = records::complex_array(theta_ref.get());
    psi = records::complex_array(psi_ref.get());
  }
};

WignerdArguments wignerd_arguments(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
  auto [labels, phi, theta, psi, shape, argument_shapes] = bind::fastcall<6>(sig, args, nargsf, kwnames);
  WignerdArguments out;
  out.labels = bind::argument("labels", [&] { return records::sequence(labels, label); });
  // Typed and one-dimensional; copied once the shapes and lengths are checked.
  out.phi_ref = bind::argument("phi", [&] { return convert::typed_array<Complex>(phi, 1); });
  out.theta_ref = bind::argument("theta", [&] { return convert::typed_array<Complex>(theta, 1); });
  out.psi_ref = bind::argument("psi", [&] { return convert::typed_array<Complex>(psi, 1); });
  out.shape = bind::argument("shape", [&] { return records::shape(shape); });
  // Exactly three argument shapes, one for each angle.
  out.argument_shapes = bind::argument("argument_shapes", [&] { return records::shapes(argument_shapes, 3); });
  return out;
}

PyObject* wignerd_record(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    WignerdArguments a = wignerd_arguments(kWignerdRecordSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    // shape must be a broadcast of all three angle shapes, checked before any angle is copied.
    broadcast::check_broadcast(a.shape, a.argument_shapes);
    a.copy();
    wigner::WignerDArray result = context::detached([&] {
      // labels and the three angle vectors are moved into the core, with the lock handed over.
      return wigner::wigner_d_array(std::move(a.labels), std::move(a.phi), std::move(a.theta), std::move(a.psi));
    });
    Ref values = broadcast::shaped(std::move(result.values), a.shape);
    Ref ctx = records::wrap<WignerdTraits>(kWignerdContextClass, std::move(result.residual), std::move(a.shape),
                                           records::take_shapes<3>(std::move(a.argument_shapes)));
    return records::pair(std::move(values), std::move(ctx)).release();
  });
}

PyObject* wignerd_context(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    WignerdArguments a = wignerd_arguments(kWignerdContextSig, args, nargsf, kwnames);
    quorix_core::fpenv::Restore guard;
    const std::array<std::size_t, 4> lengths = a.lengths();
    // All four lengths must fit shape before the length rule runs and the angles are copied.
    broadcast::check_flat_shape(a.shape, lengths);
    a.copy();
    // Built without evaluating, with the lock held.
    wigner::WignerDResidual residual = unwrap(
        wigner::WignerDResidual::create(std::move(a.labels), std::move(a.phi), std::move(a.theta), std::move(a.psi)));
    // As in the other context paths, the broadcast test follows create.
    broadcast::check_broadcast(a.shape, a.argument_shapes);
    return records::wrap<WignerdTraits>(kWignerdContextClass, std::move(residual), std::move(a.shape),
                                        records::take_shapes<3>(std::move(a.argument_shapes)))
        .release();
  });
}

constexpr bind::Param kWignerdScalarParams[] = {{"labels"}, {"angles"}};
constexpr bind::Signature kWignerdScalarSig{"wignerd_record_scalar()", kWignerdScalarParams};

PyObject* wignerd_record_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [labels_obj, angles_obj] = bind::fastcall<2>(kWignerdScalarSig, args, nargsf, kwnames);
    // The argument named labels takes a single three-integer label here, not a sequence.
    const wigner::WignerLabel l = bind::argument("labels", [&] { return label(labels_obj); });
    // Three complex angles, used in the order phi, theta, psi.
    const auto angles = bind::argument("angles", [&] { return records::fixed<3>(angles_obj, records::complex_number); });
    quorix_core::fpenv::Restore guard;
    // Each part becomes a one-element vector; evaluated with the lock held.
    wigner::WignerDArray result = unwrap(wigner::wigner_d_array({l}, {angles[0]}, {angles[1]}, {angles[2]}));
    Ref value = records::scalar_array(result.values.at(0));
    // Both shape arguments are empty braces, unlike the Bessel and angular scalar forms, which
    // pass one empty argument shape.
    Ref ctx = records::wrap<WignerdTraits>(kWignerdContextClass, std::move(result.residual), {}, {});
    return records::pair(std::move(value), std::move(ctx)).release();
  });
}

// Fills two PyMethodDef fields: the function cast to PyCFunction by way of void*, and the flags
// that make Python call it with the fastcall and keyword-names signature.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// Entries are in name order; kFunctions points into this table by index, so adding or removing an
// entry means updating that array and its size of 9.
PyMethodDef kFunctionDefs[] = {
    {"angular_context", QX_FASTCALL(angular_context),
     "angular_context(degrees, orders, arguments, function, shape, argument_shape)\n--\n\n"
     "Reconstruct the angular derivative context from its broadcast inputs."},
    {"angular_record", QX_FASTCALL(angular_record),
     "angular_record(degrees, orders, arguments, function, shape, argument_shape)\n--\n\n"
     "Record Legendre, pi or tau functions on broadcast arguments: `special::angular_array`."},
    {"angular_record_scalar", QX_FASTCALL(angular_record_scalar),
     "angular_record_scalar(degree, order, z, function)\n--\n\n"
     "Record a Legendre, pi or tau function at one point: `special::angular_array`."},
    {"bessel_context", QX_FASTCALL(bessel_context),
     "bessel_context(orders, arguments, function, spherical, derivative, shape, argument_shape)\n--\n\n"
     "Reconstruct the Bessel derivative context from its broadcast inputs."},
    {"bessel_record", QX_FASTCALL(bessel_record),
     "bessel_record(orders, arguments, function, spherical, derivative, shape, argument_shape)\n--\n\n"
     "Record Bessel or Hankel functions or their derivatives: `special::bessel_array`."},
    {"bessel_record_scalar", QX_FASTCALL(bessel_record_scalar),
     "bessel_record_scalar(order, z, function, spherical, derivative)\n--\n\n"
     "Record a Bessel or Hankel function or its derivative at one point: `special::bessel_array`."},
    {"wignerd_context", QX_FASTCALL(wignerd_context),
     "wignerd_context(labels, phi, theta, psi, shape, argument_shapes)\n--\n\n"
     "Reconstruct the Wigner derivative context from its broadcast inputs."},
    {"wignerd_record", QX_FASTCALL(wignerd_record),
     "wignerd_record(labels, phi, theta, psi, shape, argument_shapes)\n--\n\n"
     "Record Wigner D functions on broadcast angles: `special::wigner_d_array`."},
    {"wignerd_record_scalar", QX_FASTCALL(wignerd_record_scalar),
     "wignerd_record_scalar(labels, angles)\n--\n\n"
     "Record a Wigner D function at one set of angles: `special::wigner_d_array`."},
};

#undef QX_FASTCALL

}  // namespace

// The three context classes this file defines, as a fixed array of three.
const registry::ClassSpec* const kClasses[3] = {&kAngularContextClass, &kBesselContextClass,
                                                &kWignerdContextClass};
// One pointer per entry of kFunctionDefs, indices 0 to 8 in table order.
PyMethodDef* const kFunctions[9] = {&kFunctionDefs[0], &kFunctionDefs[1], &kFunctionDefs[2],
                                    &kFunctionDefs[3], &kFunctionDefs[4], &kFunctionDefs[5],
                                    &kFunctionDefs[6], &kFunctionDefs[7], &kFunctionDefs[8]};

}  // namespace quorix_py::special
