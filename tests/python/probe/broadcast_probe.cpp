// Probes of the broadcast operations.
#include <cstring>

#include "probe.hpp"
#include "py/broadcast.hpp"

namespace probe {

namespace {

using quorix_py::check;
using quorix_py::guarded;
using quorix_py::PythonError;
using quorix_py::Ref;
namespace bc = quorix_py::broadcast;
namespace convert = quorix_py::convert;
using convert::Complex;
using convert::Shape;

// PySequence_Fast turns any sequence into a list or tuple and raises with the given text
// otherwise. Each item is read by shape_of, so one bad entry fails the whole call.
std::vector<Shape> shapes_of(PyObject* seq) {
  Ref fast = check(PySequence_Fast(seq, "shapes must be a sequence"));
  std::vector<Shape> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    out.push_back(shape_of(PySequence_Fast_GET_ITEM(fast.get(), i)));
  }
  return out;
}

// Reads obj as a one-dimensional array of T and returns its values as a vector copy.
template <class T>
std::vector<T> flat_values(PyObject* obj) {
  Ref a = convert::typed_array<T>(obj, 1);
  return convert::view<T>(a).to_vector();
}

// Returns None when the output shape and every input shape pass bc::check_broadcast. A mismatch
// appears as the exception that the check raises.
PyObject* check_broadcast(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *out, *inputs;
    // The parser has already set a Python exception, so PythonError carries no message of its own.
    if (!PyArg_ParseTuple(args, "OO", &out, &inputs)) throw PythonError{};
    bc::check_broadcast(shape_of(out), shapes_of(inputs));
    Py_RETURN_NONE;
  });
}

// Same pattern as check_broadcast, but lengths is also read as a shape and paired with the output
// shape.
PyObject* check_flat_shape(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *out, *lengths;
    if (!PyArg_ParseTuple(args, "OO", &out, &lengths)) throw PythonError{};
    bc::check_flat_shape(shape_of(out), shape_of(lengths));
    Py_RETURN_NONE;
  });
}

// shaped(values 1-D array, shape)
PyObject* shaped(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *values, *shape;
    if (!PyArg_ParseTuple(args, "OO", &values, &shape)) throw PythonError{};
    // float64 input takes the real path. Every other dtype goes through the complex conversion,
    // which may still reject it.
    if (convert::has_dtype(values, NPY_FLOAT64)) return bc::shaped(flat_values<double>(values), shape_of(shape)).release();
    return bc::shaped(flat_values<Complex>(values), shape_of(shape)).release();
  });
}

// tangent(obj, expected, target, real)
PyObject* tangent(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *obj, *expected, *target;
    int real = 0;
    // The |p format makes real optional: it is parsed by truthiness and defaults to 0.
    if (!PyArg_ParseTuple(args, "OOO|p", &obj, &expected, &target, &real)) throw PythonError{};
    const Shape e = shape_of(expected), t = shape_of(target);
    // A real tangent is read with real_tangent_array and a complex one with cotangent_array.
    // Either way the result is returned flat, as a 1-D array of v.size() elements.
    if (real) {
      Ref a = convert::real_tangent_array(obj);
      std::vector<double> v = bc::tangent<double>(a, e, t);
      const Shape s{v.size()};
      return bc::shaped(std::move(v), s).release();
    }
    Ref a = convert::cotangent_array(obj);
    std::vector<Complex> v = bc::tangent<Complex>(a, e, t);
    const Shape s{v.size()};
    return bc::shaped(std::move(v), s).release();
  });
}

// tangents(tuple, inputs, output) -> list of flat arrays
PyObject* tangents(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *tuple, *inputs, *output;
    // O! accepts only tuple instances and raises TypeError for anything else.
    if (!PyArg_ParseTuple(args, "O!OO", &PyTuple_Type, &tuple, &inputs, &output)) throw PythonError{};
    auto flat = bc::tangents(tuple, shapes_of(inputs), shape_of(output));
    Ref list = check(PyList_New(0));
    for (auto& v : flat) {
      const Shape s{v.size()};
      // PyList_Append adds its own reference, so the temporary Ref from shaped can drop its
      // reference at the end of the statement.
      quorix_py::check_status(PyList_Append(list.get(), bc::shaped(std::move(v), s).get()));
    }
    return list.release();
  });
}

PyObject* cotangent(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *obj, *output;
    if (!PyArg_ParseTuple(args, "OO", &obj, &output)) throw PythonError{};
    Ref a = convert::cotangent_array(obj);
    std::vector<Complex> v = bc::cotangent(a, shape_of(output));
    const Shape s{v.size()};
    return bc::shaped(std::move(v), s).release();
  });
}

// reduce_broadcast(gradient 1-D array, output, input) -> array of the input shape
PyObject* reduce_broadcast(PyObject*, PyObject* args) {
  // The gradient arrives flat for output shape o and is summed back to input shape i. i is also
  // the shape of the returned array.
  return guarded([&]() -> PyObject* {
    PyObject *values, *output, *input;
    if (!PyArg_ParseTuple(args, "OOO", &values, &output, &input)) throw PythonError{};
    const Shape o = shape_of(output), i = shape_of(input);
    if (convert::has_dtype(values, NPY_FLOAT64)) {
      return bc::shaped(bc::reduce_broadcast(flat_values<double>(values), o, i), i).release();
    }
    return bc::shaped(bc::reduce_broadcast(flat_values<Complex>(values), o, i), i).release();
  });
}

// reduce(list of gradient arrays, output, inputs) -> tuple
PyObject* reduce(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *list, *output, *inputs;
    if (!PyArg_ParseTuple(args, "OOO", &list, &output, &inputs)) throw PythonError{};
    // Each gradient is read as complex, whatever its dtype, before the reduction.
    bc::Gradients g;
    Ref fast = check(PySequence_Fast(list, "gradients must be a sequence"));
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast.get()); ++k) {
      g.values.push_back(flat_values<Complex>(PySequence_Fast_GET_ITEM(fast.get(), k)));
    }
    // reduce is called on std::move(g), so g is consumed. The shapes are bundled as the output
    // shape followed by the input shapes.
    return std::move(g).reduce(bc::BroadcastShapes{shape_of(output), shapes_of(inputs)}).release();
  });
}

// The table has no null sentinel. kTable below points at each of the eight entries, so the two
// must stay the same length.
PyMethodDef kDefs[] = {
    {"check_broadcast", check_broadcast, METH_VARARGS, nullptr},
    {"check_flat_shape", check_flat_shape, METH_VARARGS, nullptr},
    {"shaped", shaped, METH_VARARGS, nullptr},
    {"tangent", tangent, METH_VARARGS, nullptr},
    {"tangents", tangents, METH_VARARGS, nullptr},
    {"cotangent", cotangent, METH_VARARGS, nullptr},
    {"reduce_broadcast", reduce_broadcast, METH_VARARGS, nullptr},
    {"reduce", reduce, METH_VARARGS, nullptr},
};
PyMethodDef* const kTable[] = {&kDefs[0], &kDefs[1], &kDefs[2], &kDefs[3],
                               &kDefs[4], &kDefs[5], &kDefs[6], &kDefs[7]};

}  // namespace

// Hands the table of method pointers to the probe module. The table and its entries have static
// storage.
Table broadcast_functions() { return kTable; }

}  // namespace probe
