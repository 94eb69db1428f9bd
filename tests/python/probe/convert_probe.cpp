// Probes of array conversions, tangent and cotangent arguments, argument
// parsers and saved-state arrays.
#include <cstring>
#include <string>

#include "probe.hpp"
#include "core/threads/threads.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/holder.hpp"
#include "py/records.hpp"
#include "py/registry.hpp"
#include "py/smatrix/blocks.hpp"
#include "py/state.hpp"

namespace probe {

namespace {

using quorix_py::check;
using quorix_py::guarded;
using quorix_py::PythonError;
using quorix_py::Ref;
namespace convert = quorix_py::convert;
using convert::Complex;

// Allocates a new C-ordered NumPy array with dtype Dtype<T> and the given dims, then copies raw
// bytes into it. values must hold exactly the product of shape elements in row-major order. Empty
// values skip the memcpy.
template <class T>
Ref to_array(std::vector<T> values, std::span<const std::size_t> shape) {
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  Ref a = check(PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), convert::Dtype<T>::typenum));
  if (!values.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())), values.data(), values.size() * sizeof(T));
  }
  return a;
}

template <class T>
Ref view_array(const convert::View<T>& v) {
  // The view is copied out through to_vector and then laid into a fresh array of the view's own
  // shape.
  return to_array(v.to_vector(), v.shape);
}

// from_array(a, name) -> the copied matrix (Fortran-ordered, adopted)
PyObject* from_array(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* obj;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os", &obj, &name)) throw PythonError{};
    // The 2 makes the input a 2-D complex array. name is passed to from_array, and owned_matrix
    // wraps the copied matrix as a NumPy array.
    return convert::owned_matrix(convert::from_array(convert::typed_array<Complex>(obj, 2), name)).release();
  });
}

// lend(a) -> (kind, matrix read through the lent view)
PyObject* lend(PyObject*, PyObject* obj) {
  return guarded([&]() -> PyObject* {
    // obj is the single METH_O argument. LentMatrix records whether the data was owned,
    // column-major or row-major, and kKinds must follow that enum order.
    Ref a = convert::typed_array<Complex>(obj, 2);
    const convert::LentMatrix lent(convert::view<Complex>(a));
    const auto v = lent.view();
    convert::Matrix m(static_cast<Eigen::Index>(v.rows), static_cast<Eigen::Index>(v.cols));
    // Copies element by element through v(i, j), so the result shows what the lent view reads
    // whatever the input layout.
    for (std::size_t i = 0; i < v.rows; ++i)
      for (std::size_t j = 0; j < v.cols; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v(i, j);
    static constexpr const char* kKinds[] = {"owned", "column-major", "row-major"};
    Ref matrix = convert::matrix(m);
    return check(Py_BuildValue("(sO)", kKinds[static_cast<int>(lent.kind())], matrix.get())).release();
  });
}

// rows(a, name, form) with form "complex3", "real3" or "real2" -> list of tuples
PyObject* rows(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* obj;
    const char *name, *form;
    if (!PyArg_ParseTuple(args, "Oss", &obj, &name, &form)) throw PythonError{};
    Ref list = check(PyList_New(0));
    // check takes ownership of the new reference from Py_BuildValue and throws if it is null.
    // Append adds the list's own reference, so the Ref releases only its own.
    auto push = [&](PyObject* item) {
      Ref owned = check(item);
      quorix_py::check_status(PyList_Append(list.get(), owned.get()));
    };
    // Any form other than "complex3" or "real3" falls through to the two-column real branch.
    if (std::string(form) == "complex3") {
      Ref a = convert::typed_array<Complex>(obj, 2);
      for (const auto& r : convert::rows<Complex, 3>(convert::view<Complex>(a), name)) {
        // Py_BuildValue's D code takes a pointer to Py_complex, so each row is repacked first.
        Py_complex c[3];
        for (int k = 0; k < 3; ++k) c[k] = {r[k].real(), r[k].imag()};
        push(Py_BuildValue("(DDD)", &c[0], &c[1], &c[2]));
      }
    } else if (std::string(form) == "real3") {
      Ref a = convert::typed_array<double>(obj, 2);
      for (const auto& r : convert::rows<double, 3>(convert::view<double>(a), name))
        push(Py_BuildValue("(ddd)", r[0], r[1], r[2]));
    } else {
      Ref a = convert::typed_array<double>(obj, 2);
      for (const auto& r : convert::rows<double, 2>(convert::view<double>(a), name))
        push(Py_BuildValue("(dd)", r[0], r[1]));
    }
    return list.release();
  });
}

// owned_matrix(a) -> Fortran-ordered array adopting a copy of a (2-D, float64 or complex128)
PyObject* owned_matrix(PyObject*, PyObject* obj) {
  return guarded([&]() -> PyObject* {
    // Only a real NumPy float64 array takes the real-matrix path. A Python list of floats, or any
    // other dtype, goes through the complex conversion.
    if (PyArray_Check(obj) && convert::has_dtype(obj, NPY_FLOAT64)) {
      Ref a = convert::typed_array<double>(obj, 2);
      const auto v = convert::view<double>(a);
      convert::RealMatrix m(static_cast<Eigen::Index>(v.shape[0]), static_cast<Eigen::Index>(v.shape[1]));
      // Copies into an Eigen real matrix entry by entry, so any strides in the input view are
      // resolved before owned_matrix adopts it.
      for (std::size_t i = 0; i < v.shape[0]; ++i)
        for (std::size_t j = 0; j < v.shape[1]; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v(i, j);
      return convert::owned_matrix(std::move(m)).release();
    }
    Ref a = convert::typed_array<Complex>(obj, 2);
    return convert::owned_matrix(convert::matrix_from_view(convert::view<Complex>(a))).release();
  });
}

// matrix(a) -> C-ordered copy
PyObject* matrix(PyObject*, PyObject* obj) {
  return guarded([&]() -> PyObject* {
    Ref a = convert::typed_array<Complex>(obj, 2);
    // Converts to a 2-D complex array and rebuilds an owned matrix from the view. convert::matrix
    // then returns it as a C-ordered NumPy copy.
    return convert::matrix(convert::matrix_from_view(convert::view<Complex>(a))).release();
  });
}

PyObject* layout_error(PyObject*, PyObject* kind) {
  return guarded([&]() -> PyObject* {
    // The Python integer is cast straight to convert::LayoutError. raise_layout_error then raises
    // the Python error mapped to that code.
    convert::raise_layout_error(static_cast<convert::LayoutError>(PyLong_AsLong(kind)));
  });
}

// cotangent_arg(obj, kind) with kind "complex", "real_tangent", "real_cotangent" -> the array
PyObject* argument(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* obj;
    const char* kind;
    if (!PyArg_ParseTuple(args, "Os", &obj, &kind)) throw PythonError{};
    const std::string k = kind;
    // Any kind other than "complex" or "real_tangent" is read as a real cotangent.
    if (k == "complex") return convert::cotangent_array(obj).release();
    if (k == "real_tangent") return convert::real_tangent_array(obj).release();
    return convert::real_cotangent_array(obj).release();
  });
}

PyObject* cotangent_list(PyObject*, PyObject* obj) {
  return guarded([&]() -> PyObject* {
    // The converted arrays come back as owned Refs. Each append adds the list's reference, and the
    // vector drops its references when it goes out of scope.
    std::vector<Ref> items = convert::cotangent_list(obj);
    Ref list = check(PyList_New(0));
    for (Ref& r : items) quorix_py::check_status(PyList_Append(list.get(), r.get()));
    return list.release();
  });
}

// check(name, obj, shape_or_n, real) -> the checked values as an array
//   name: finite_tangent, vector_tangent, cotangent_view, finite_cotangent,
//         matrix_cotangent (shape (r, c)), vector_cotangent (n),
//         merged_cotangent (shape, r, c)
PyObject* checked(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name;
    PyObject *obj, *shape_obj;
    int real = 0;
    Py_ssize_t r = 0, c = 0;
    // real, r and c are optional and default to 0. r and c are read only by merged_cotangent.
    if (!PyArg_ParseTuple(args, "sOO|pnn", &name, &obj, &shape_obj, &real, &r, &c)) throw PythonError{};
    const std::string n = name;
    if (n == "vector_tangent" || n == "vector_cotangent") {
      // PyLong_AsSize_t returns (size_t)-1 on error, which is also a valid value. The pending
      // error has to be tested separately.
      const std::size_t len = PyLong_AsSize_t(shape_obj);
      if (PyErr_Occurred()) throw PythonError{};
      const std::size_t shape[1] = {len};
      // vector_cotangent is always complex, while vector_tangent follows the real flag.
      if (n == "vector_cotangent") {
        Ref a = convert::cotangent_array(obj);
        return to_array(convert::vector_cotangent(a, len), shape).release();
      }
      if (real) {
        Ref a = convert::real_tangent_array(obj);
        return to_array(convert::vector_tangent<double>(a, len), shape).release();
      }
      Ref a = convert::cotangent_array(obj);
      return to_array(convert::vector_tangent<Complex>(a, len), shape).release();
    }
    // Every remaining name reads shape_obj as a full shape rather than a length.
    const auto shape = shape_of(shape_obj);
    if (n == "finite_tangent") {
      if (real) {
        Ref a = convert::real_tangent_array(obj);
        return view_array(convert::finite_tangent<double>(a, shape)).release();
      }
      Ref a = convert::cotangent_array(obj);
      return view_array(convert::finite_tangent<Complex>(a, shape)).release();
    }
    // For the names past this point, obj is converted before the name is matched. A conversion
    // error therefore comes before an unknown-name ValueError.
    Ref a = convert::cotangent_array(obj);
    if (n == "cotangent_view") return view_array(convert::cotangent_view(a, shape)).release();
    if (n == "finite_cotangent") return view_array(convert::finite_cotangent(a, shape)).release();
    if (n == "matrix_cotangent") {
      // The first two entries of the shape give the row and column counts of the matrix.
      return convert::owned_matrix(convert::matrix_cotangent(a, shape.at(0), shape.at(1))).release();
    }
    if (n == "merged_cotangent") {
      // r and c are cast from Py_ssize_t to size_t after the shape. The merged result is adopted
      // as an owned matrix.
      return convert::owned_matrix(convert::merged_cotangent(a, shape, static_cast<std::size_t>(r),
                                                             static_cast<std::size_t>(c)))
          .release();
    }
    PyErr_SetString(PyExc_ValueError, "unknown check");
    throw PythonError{};
  });
}

// ---- parsers -----------------------------------------------------------------

PyObject* transform(PyObject*, PyObject* name) {
  return guarded([&]() -> PyObject* {
    Py_ssize_t n = 0;
    // Returns nullptr with a Python error set if name is not a str. Otherwise the UTF-8 text and
    // its length go to the parser as a pointer-and-length pair.
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    if (s == nullptr) throw PythonError{};
    // The parser's integer code is returned as a Python int.
    return PyLong_FromLong(quorix_py::args::transform({s, static_cast<std::size_t>(n)}));
  });
}

// Uses the same string handling as transform, but maps the name through the angular-function
// parser.
PyObject* angular_function(PyObject*, PyObject* name) {
  return guarded([&]() -> PyObject* {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    if (s == nullptr) throw PythonError{};
    return PyLong_FromLong(quorix_py::args::angular_function({s, static_cast<std::size_t>(n)}));
  });
}

Ref complex_value(const Complex& z) { return check(PyComplex_FromDoubles(z.real(), z.imag())); }

// Builds the tuple (epsilon, mu, kappa). PyTuple_Pack adds its own references, so the three Refs
// release theirs on return.
Ref material_tuple(const quorix_py::args::Material& m) {
  Ref e = complex_value(m.epsilon), u = complex_value(m.mu), k = complex_value(m.kappa);
  return check(PyTuple_Pack(3, e.get(), u.get(), k.get()));
}

PyObject* materials(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *e, *m, *k;
    if (!PyArg_ParseTuple(args, "OOO", &e, &m, &k)) throw PythonError{};
    // The three inputs must be 1-D complex arrays. args::materials combines them entry by entry
    // into Material records.
    Ref ea = convert::typed_array<Complex>(e, 1), ma = convert::typed_array<Complex>(m, 1),
        ka = convert::typed_array<Complex>(k, 1);
    Ref list = check(PyList_New(0));
    for (const auto& mat : quorix_py::args::materials(ea, ma, ka)) {
      quorix_py::check_status(PyList_Append(list.get(), material_tuple(mat).get()));
    }
    return list.release();
  });
}

PyObject* spheres(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *r, *e, *p;
    if (!PyArg_ParseTuple(args, "OOO", &r, &e, &p)) throw PythonError{};
    Ref ra = convert::typed_array<double>(r, 1), ea = convert::typed_array<Complex>(e, 1);
    // Radii are read as 1-D float64, epsilon as 1-D complex and positions as a 2-D float64 array.
    auto s = quorix_py::args::spheres(ra, ea, convert::typed_array<double>(p, 2));
    const std::size_t np[2] = {s.positions.size(), 3};
    std::vector<double> flat;
    // Positions are flattened row by row, so the returned array has shape (count, 3) in C order.
    for (const auto& row : s.positions) flat.insert(flat.end(), row.begin(), row.end());
    const std::size_t nr[1] = {s.radii.size()}, ne[1] = {s.epsilon.size()};
    Ref a = to_array(s.radii, nr), b = to_array(s.epsilon, ne), c = to_array(flat, np);
    return check(PyTuple_Pack(3, a.get(), b.get(), c.get())).release();
  });
}

PyObject* layer_tangents(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    Py_ssize_t n;
    PyObject *r, *e, *m, *k;
    if (!PyArg_ParseTuple(args, "nOOOO", &n, &r, &e, &m, &k)) throw PythonError{};
    // n is parsed as Py_ssize_t and cast to size_t. The four remaining arguments are passed on
    // unconverted.
    auto t = quorix_py::args::layer_tangents(static_cast<std::size_t>(n), r, e, m, k);
    const std::size_t nr[1] = {t.radii.size()};
    Ref radii = to_array(t.radii, nr);
    Ref list = check(PyList_New(0));
    for (const auto& mat : t.materials) quorix_py::check_status(PyList_Append(list.get(), material_tuple(mat).get()));
    return check(PyTuple_Pack(2, radii.get(), list.get())).release();
  });
}

// ---- saved state -------------------------------------------------------------

// A residual whose saved state is its payload followed by one check byte
// (the sum of the payload bytes modulo 256); anything else is malformed.
struct ToyResidual {
  // These are the bytes that a saved state carries, excluding the check byte.
  std::vector<std::uint8_t> payload;

  // Appends the byte sum modulo 256. For example, payload {200, 100} sums to 300, which wraps to
  // 44, so the state is {200, 100, 44}.
  quorix_core::Result<quorix_py::context::Bytes> save_state() const {
    quorix_py::context::Bytes out = payload;
    std::uint8_t sum = 0;
    for (auto b : payload) sum = static_cast<std::uint8_t>(sum + b);
    out.push_back(sum);
    return out;
  }
  // Rejects an empty state and any state whose last byte differs from the sum of the others. {44}
  // alone sums no bytes to 0 and is rejected, while {0} restores an empty payload.
  static quorix_core::Result<ToyResidual> from_state(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return quorix_core::Error::invalid_input(quorix_core::kInvalidState);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    if (sum != bytes.back()) return quorix_core::Error::invalid_input(quorix_core::kInvalidState);
    return ToyResidual{{bytes.begin(), bytes.end() - 1}};
  }
};
// Compilation fails here if save_state or from_state no longer match the SavedState concept.
static_assert(quorix_py::context::SavedState<ToyResidual>);

// save_state(bytes) -> state array of the toy residual holding `bytes`
PyObject* save_state(PyObject*, PyObject* obj) {
  return guarded([&]() -> PyObject* {
    char* data;
    Py_ssize_t n;
    // PyBytes_AsStringAndSize returns -1 with an error set for anything that is not bytes. The n
    // bytes are then copied into the payload.
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) throw PythonError{};
    ToyResidual r{{reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n}};
    return quorix_py::context::state_array(r).release();
  });
}

// from_state(state, detached) -> the payload as bytes
PyObject* from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* obj;
    int detached = 0;
    if (!PyArg_ParseTuple(args, "O|p", &obj, &detached)) throw PythonError{};
    // state_argument converts obj first. The detached flag, which defaults to 0, then chooses
    // between restore_state_detached and restore_state.
    Ref state = quorix_py::context::state_argument(obj);
    const ToyResidual r = detached ? quorix_py::context::restore_state_detached<ToyResidual>(state)
                                   : quorix_py::context::restore_state<ToyResidual>(state);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.payload.data()),
                                     static_cast<Py_ssize_t>(r.payload.size()));
  });
}

// ToyContext: a context class with saved state around ToyResidual.
using ToyObject = quorix_py::holder::Object<ToyResidual>;
// Starts as nullptr. kToyClass gives the registry the address of this variable, and toy_from_state
// passes it on as the type to rebuild into.
PyObject* toy_type = nullptr;

// METH_NOARGS passes a null second argument, which is ignored. The saved state comes from
// holder::state_method.
PyObject* toy_state(PyObject* self, PyObject*) { return quorix_py::holder::state_method<ToyResidual>(self); }

// Pairs the method's display name with holder::kStateParams for the argument handling in
// from_state_method.
constexpr quorix_py::bind::Signature kToyFromState{"ToyContext._from_state()", quorix_py::holder::kStateParams};
PyObject* toy_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // Uses the vectorcall convention. Passing toy_type makes the rebuilt object a ToyContext.
  return quorix_py::holder::from_state_method<ToyResidual>(toy_type, kToyFromState, args, nargsf, kwnames);
}

// The table ends in a null entry, as CPython requires. _from_state is cast through void* because
// its fastcall signature differs from PyCFunction. METH_STATIC means it receives no self. The "--"
// line in each docstring gives Python its text signature.
PyMethodDef kToyMethods[] = {
    {"_state", toy_state, METH_NOARGS, "_state($self)\n--\n\nThe saved state."},
    {"_from_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&toy_from_state)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_from_state(state)\n--\n\nRebuild from a saved state."},
    {nullptr, nullptr, 0, nullptr},
};
// ToyObject::dealloc releases the held residual. The slot list is zero-terminated.
PyType_Slot kToySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&ToyObject::dealloc)},
    {Py_tp_methods, kToyMethods},
    {0, nullptr},
};
// Instances have the fixed size of ToyObject with no items. The flags come from
// registry::kContextFlags.
PyType_Spec kToySpec = {"quorixfast._native.ToyContext", sizeof(ToyObject), 0,
                        quorix_py::registry::kContextFlags, kToySlots};
const quorix_py::registry::ClassSpec kToyClass{"ToyContext", &kToySpec, &toy_type};

// toy_context(bytes) -> a ToyContext holding the payload
PyObject* toy_context(PyObject*, PyObject* obj) {
  return guarded([&]() -> PyObject* {
    char* data;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) throw PythonError{};
    // The type comes from the registry for kToyClass. The bytes are copied into a residual and
    // moved into a new ToyObject.
    PyObject* type = quorix_py::registry::type_object(kToyClass);
    ToyResidual r{{reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n}};
    return ToyObject::wrap(type, std::move(r)).release();
  });
}

// set_threads(n): the thread budget of the probe's own copy of the core
// (0 restores the default).
PyObject* set_threads(PyObject*, PyObject* n) {
  return guarded([&]() -> PyObject* {
    // PyLong_AsUnsignedLongLong returns all-ones on error, and that is also a valid value, so only
    // PyErr_Occurred tells them apart. A negative int raises.
    const unsigned long long v = PyLong_AsUnsignedLongLong(n);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    quorix_core::threads::set_num_threads(v);
    // Returns the count that is in effect after the call, so passing 0 shows the restored default.
    return PyLong_FromUnsignedLongLong(quorix_core::threads::current_num_threads());
  });
}

// tr_blocks(array, direction) -> (transmission, reflection) copies.
PyObject* tr_blocks(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* obj = nullptr;
    unsigned long long direction = 0;
    // The K code converts direction without checking for overflow.
    if (!PyArg_ParseTuple(args, "OK", &obj, &direction)) throw PythonError{};
    Ref array = quorix_py::smatrix::smatrix_argument(obj);
    const auto v = quorix_py::convert::view<quorix_py::convert::Complex>(array);
    // smatrix_argument validates the array. tr_blocks splits the view for the given direction, and
    // each block is copied into its own matrix.
    const auto [t, r] = quorix_py::smatrix::tr_blocks(v, direction);
    Ref tm = quorix_py::convert::matrix(quorix_py::convert::matrix_from_view(t));
    Ref rm = quorix_py::convert::matrix(quorix_py::convert::matrix_from_view(r));
    return quorix_py::records::pair(std::move(tm), std::move(rm)).release();
  });
}

// fields_array(a, b, c, d) of four 2-D complex arrays -> (4, r, c) array.
PyObject* fields_array(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    std::array<quorix_py::convert::Matrix, 4> parts;
    // The first four positional arguments are read in order, each as a 2-D complex array, and
    // copied into owned matrices.
    for (Py_ssize_t k = 0; k < 4; ++k) {
      Ref a = quorix_py::convert::typed_array<quorix_py::convert::Complex>(PyTuple_GET_ITEM(args, k), 2);
      parts[static_cast<std::size_t>(k)] =
          quorix_py::convert::matrix_from_view(quorix_py::convert::view<quorix_py::convert::Complex>(a));
    }
    return quorix_py::smatrix::fields_array(std::move(parts)).release();
  });
}

// The table has no null sentinel. kTable below lists a pointer to each of the twenty entries, so
// the two must stay the same length.
PyMethodDef kDefs[] = {
    {"set_threads", set_threads, METH_O, nullptr},
    {"toy_context", toy_context, METH_O, nullptr},
    {"from_array", from_array, METH_VARARGS, nullptr},
    {"lend", lend, METH_O, nullptr},
    {"rows", rows, METH_VARARGS, nullptr},
    {"owned_matrix", owned_matrix, METH_O, nullptr},
    {"matrix", matrix, METH_O, nullptr},
    {"layout_error", layout_error, METH_O, nullptr},
    {"argument", argument, METH_VARARGS, nullptr},
    {"cotangent_list", cotangent_list, METH_O, nullptr},
    {"checked", checked, METH_VARARGS, nullptr},
    {"transform", transform, METH_O, nullptr},
    {"angular_function", angular_function, METH_O, nullptr},
    {"materials", materials, METH_VARARGS, nullptr},
    {"spheres", spheres, METH_VARARGS, nullptr},
    {"layer_tangents", layer_tangents, METH_VARARGS, nullptr},
    {"save_state", save_state, METH_O, nullptr},
    {"from_state", from_state, METH_VARARGS, nullptr},
    {"tr_blocks", tr_blocks, METH_VARARGS, nullptr},
    {"fields_array", fields_array, METH_VARARGS, nullptr},
};
PyMethodDef* const kTable[] = {&kDefs[0],  &kDefs[1],  &kDefs[2],  &kDefs[3],  &kDefs[4],  &kDefs[5],
                               &kDefs[6],  &kDefs[7],  &kDefs[8],  &kDefs[9],  &kDefs[10], &kDefs[11],
                               &kDefs[12], &kDefs[13], &kDefs[14], &kDefs[15], &kDefs[16], &kDefs[17],
                               &kDefs[18], &kDefs[19]};

}  // namespace

// Exposes the conversion probes as a table of method pointers with static storage.
Table convert_functions() { return kTable; }

}  // namespace probe
