/*
 * Turns coordinate-transform and angular-function names into small integer codes, and turns NumPy
 * arrays of layer or sphere data into copied C++ vectors. Lengths and shapes are read from the
 * array headers and compared before any data view or copy is made, so a mismatch raises ValueError
 * before anything is read. LayerArrays extracts its four arrays in a fixed order through
 * bind::argument, so a failed extraction carries a note naming the argument. Its copy and the free
 * functions then read the checked arrays into vectors of Material, double or complex values.
 */
#include "py/args.hpp"

#include "py/bind.hpp"
#include "py/context.hpp"

namespace quorix_py::args {

namespace {

[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw PythonError{};
}

// A name's position in its table is the code it returns, so reordering an entry changes the codes
// that callers receive.
constexpr std::string_view kTransforms[] = {"car2cyl", "car2sph", "cyl2car", "cyl2sph",
                                            "sph2car", "sph2cyl", "car2pol", "pol2car"};
constexpr std::string_view kAngular[] = {"legendre", "pi", "tau"};

}  // namespace

std::uint8_t transform(std::string_view name) {
  // Linear scan with exact comparison: "Car2Cyl" or "car2cyl " matches nothing and reaches the
  // ValueError below.
  for (std::size_t code = 0; code < std::size(kTransforms); ++code) {
    if (name == kTransforms[code]) return static_cast<std::uint8_t>(code);
  }
  value_error("unknown coordinate transform");
}

std::uint8_t angular_function(std::string_view name) {
  for (std::size_t kind = 0; kind < std::size(kAngular); ++kind) {
    if (name == kAngular[kind]) return static_cast<std::uint8_t>(kind);
  }
  value_error("invalid angular function");
}

namespace {

// Only axis 0 of the header is read, without touching the data, so the array must have at least
// one axis.
std::size_t length(const Ref& array) {
  return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 0));
}

// Shared by materials and LayerArrays so the same ValueError text comes from either path.
std::size_t material_length(const Ref& epsilon, const Ref& mu, const Ref& kappa) {
  const std::size_t n = length(epsilon);
  if (length(mu) != n || length(kappa) != n) value_error("epsilon, mu and kappa must have equal lengths");
  return n;
}

}  // namespace

std::vector<Material> materials(Ref& epsilon, Ref& mu, Ref& kappa) {
  const std::size_t n = material_length(epsilon, mu, kappa);
  const convert::View<convert::Complex> e = convert::view<convert::Complex>(epsilon);
  const convert::View<convert::Complex> m = convert::view<convert::Complex>(mu);
  const convert::View<convert::Complex> k = convert::view<convert::Complex>(kappa);
  std::vector<Material> out = convert::reserved<Material>(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({e(i), m(i), k(i)});
  return out;
}

LayerArrays::LayerArrays(const char* sizes_name, PyObject* s, PyObject* e, PyObject* m, PyObject* k)
    : sizes(bind::argument(sizes_name, [&] { return convert::typed_array<double>(s, 1); })),
      epsilon(bind::argument("epsilon", [&] { return convert::typed_array<convert::Complex>(e, 1); })),
      mu(bind::argument("mu", [&] { return convert::typed_array<convert::Complex>(m, 1); })),
      kappa(bind::argument("kappa", [&] { return convert::typed_array<convert::Complex>(k, 1); })) {}

std::size_t LayerArrays::size_count() const { return length(sizes); }
std::size_t LayerArrays::material_count() const { return material_length(epsilon, mu, kappa); }

LayerArrays::Copied LayerArrays::copy() {
  // Called only for its length check, which must raise before any copy begins; its result is
  // discarded.
  material_count();
  Copied out;
  out.sizes = convert::view<double>(sizes).to_vector();
  out.materials = materials(epsilon, mu, kappa);
  return out;
}

Spheres spheres(Ref& radii, Ref& epsilon, Ref positions,
                const std::function<quorix_core::Status(std::size_t, std::size_t, std::size_t)>& check_counts) {
  const convert::View<double> p = convert::view<double>(positions);
  convert::check_rows<3>(p, "positions");
  // An empty check_counts skips the core test; otherwise its Status for the three lengths is
  // handed to context::held before any data is copied.
  if (check_counts) context::held([&] { return check_counts(length(radii), length(epsilon), p.shape[0]); });
  Spheres out;
  out.radii = convert::view<double>(radii).to_vector();
  out.epsilon = convert::view<convert::Complex>(epsilon).to_vector();
  out.positions = convert::rows<double, 3>(p, "positions");
  return out;
}

LayerTangents layer_tangents(std::size_t n, PyObject* radii, PyObject* epsilon, PyObject* mu, PyObject* kappa) {
  LayerTangents out;
  Ref r = convert::real_tangent_array(radii);
  out.radii = convert::vector_tangent<double>(r, n);
  // There is one more material than radii, because the embedding medium is included: n = 2 radii
  // means each material tangent must have shape (3,).
  const std::size_t shape[1] = {n + 1};
  std::vector<convert::Complex> values[3];
  PyObject* objects[3] = {epsilon, mu, kappa};
  for (std::size_t q = 0; q < 3; ++q) {
    Ref a = convert::cotangent_array(objects[q]);
    values[q] = convert::finite_tangent<convert::Complex>(a, shape).to_vector();
  }
  out.materials.resize(n + 1);
  // Regroups the three per-quantity vectors into one Material per layer index.
  for (std::size_t i = 0; i <= n; ++i) out.materials[i] = {values[0][i], values[1][i], values[2][i]};
  return out;
}

}  // namespace quorix_py::args
