// EBCM Q matrices in record / context form: `ebcm_qmat` returns the
// (destination, source) Q matrix in Fortran order with an `EbcmQmatContext`
// whose pushforward returns a tangent of the same layout and whose pullback
// returns the cotangents of the radii, slopes, ks (2 x 2) and zs.
#include "py/ebcm.hpp"

#include "core/ebcm/qmat.hpp"
#include "core/fpenv/restore.hpp"
#include "py/holder.hpp"
#include "py/modes.hpp"
#include "py/records.hpp"

namespace quorix_py::ebcm {

namespace {

namespace core = quorix_core::ebcm;
using core::QmatResidual;
using records::Complex;
using QmatObject = holder::Object<QmatResidual>;

// Fills the function-pointer and flags fields of a method-table entry; the cast through void* lets
// a fastcall function with four parameters stand where PyCFunction is expected.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

// Receives the created type object through the address stored in kQmatClass.
PyObject* qmat_type = nullptr;

// Signatures give bind::fastcall the function name and parameter names used for argument matching
// and in error messages.
constexpr bind::Param kStateSpecParams[] = {{"samples"}, {"destinations"}, {"sources"}};
constexpr bind::Signature kStateSpecSig{"EbcmQmatContext._state_spec()", kStateSpecParams};
constexpr bind::Signature kFromStateSig{"EbcmQmatContext._from_state()", holder::kStateParams};
constexpr bind::Param kTangentParams[] = {{"radii"}, {"slopes"}, {"ks"}, {"zs"}};
constexpr bind::Signature kPushforwardSig{"EbcmQmatContext.pushforward()", kTangentParams};
constexpr bind::Signature kPullbackSig{"EbcmQmatContext.pullback()", records::kCotangentParams};

// Converts the three counts to uint64 and returns, as a Python int, the saved-state size that
// QmatResidual::state_size gives for n samples, d destinations and s sources.
PyObject* state_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [n_obj, d_obj, s_obj] = bind::fastcall<3>(kStateSpecSig, args, nargsf, kwnames);
    const std::uint64_t n = bind::argument("samples", [&] { return records::uint64(n_obj); });
    const std::uint64_t d = bind::argument("destinations", [&] { return records::uint64(d_obj); });
    const std::uint64_t s = bind::argument("sources", [&] { return records::uint64(s_obj); });
    quorix_core::fpenv::Restore guard;
    const std::uint64_t size = records::unwrap(QmatResidual::state_size(n, d, s));
    return check(PyLong_FromUnsignedLongLong(size)).release();
  });
}

// Declared ahead because from_state needs the class spec, which is defined only after the
// type-docs macro that itself names from_state.
const registry::ClassSpec& qmat_class();

// Rebuilds a context of this class from saved state; the work is done by holder::from_state_method
// with the registered type object.
PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* type = registry::type_object(qmat_class());
    return holder::from_state_method<QmatResidual>(type, kFromStateSig, args, nargsf, kwnames);
  });
}

PyObject* pushforward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [radii_obj, slopes_obj, ks_obj, zs_obj] = bind::fastcall<4>(kPushforwardSig, args, nargsf, kwnames);
    Ref radii = bind::argument("radii", [&] { return convert::typed_array<double>(radii_obj, -1); });
    Ref slopes = bind::argument("slopes", [&] { return convert::typed_array<double>(slopes_obj, -1); });
    Ref ks = bind::argument("ks", [&] { return convert::cotangent_array(ks_obj); });
    Ref zs = bind::argument("zs", [&] { return convert::cotangent_array(zs_obj); });
    // The residual is read only after every argument has converted, so a bad argument raises
    // before the object is used.
    const QmatResidual& residual = QmatObject::get(self);
    quorix_core::fpenv::Restore guard;
    // Tangents of radii and slopes must have one entry per surface sample, i.e. the length of the
    // stored theta column.
    const std::size_t n = residual.surface.theta.size();
    const std::vector<double> dr = convert::vector_tangent<double>(radii, n);
    const std::vector<double> ds = convert::vector_tangent<double>(slopes, n);
    constexpr std::size_t kKsShape[2] = {2, 2};
    constexpr std::size_t kZsShape[1] = {2};
    const convert::View<Complex> k = convert::finite_tangent<Complex>(ks, kKsShape);
    // Flattened row-major, (0,0), (0,1), (1,0), (1,1), the same order pullback reads back into its
    // 2 x 2 ks.
    const std::array<Complex, 4> dks{k(0, 0), k(0, 1), k(1, 0), k(1, 1)};
    const convert::View<Complex> z = convert::finite_tangent<Complex>(zs, kZsShape);
    // The second element is reached through strides[0], counted in elements here, so a strided
    // view such as every other entry of a longer array still picks the right value.
    const std::array<Complex, 2> dzs{z.data[0], z.data[z.strides[0]]};
    auto d = context::detached([&] { return residual.pushforward(dr, ds, dks, dzs); });
    // The tangent comes back in the same destination x source matrix layout that ebcm_qmat
    // returns.
    return convert::zeroed_matrix(std::move(d), false).release();
  });
}

PyObject* pullback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [cotangent_obj] = bind::fastcall<1>(kPullbackSig, args, nargsf, kwnames);
    Ref cotangent = bind::argument("cotangent", [&] { return convert::cotangent_array(cotangent_obj); });
    const QmatResidual& residual = QmatObject::get(self);
    quorix_core::fpenv::Restore guard;
    // The cotangent must be a destination-count x source-count matrix, matching the Q matrix
    // shape.
    const convert::Matrix g =
        convert::matrix_cotangent(cotangent, residual.destination.size(), residual.source.size());
    // g holds the values the pullback needs, so the input array's reference is dropped before the
    // core call runs.
    cotangent = Ref();
    core::QmatGradient r = context::detached([&] {
      return residual.pullback(std::span<const Complex>(g.data(), static_cast<std::size_t>(g.size())));
    });
    // Results follow input order (radii, slopes, ks, zs); PyTuple_SET_ITEM steals each new
    // reference. If a later conversion throws, `out` releases the partly filled tuple.
    Ref out = check(PyTuple_New(4));
    PyTuple_SET_ITEM(out.get(), 0, records::vector_array(std::move(r.radii)).release());
    PyTuple_SET_ITEM(out.get(), 1, records::vector_array(std::move(r.slopes)).release());
    // The four ks become a 2 x 2 array row-major: ks[1] lands at [0][1] and ks[2] at [1][0],
    // mirroring the flattening in pushforward.
    std::vector<Complex> ks(r.ks.begin(), r.ks.end());
    const std::size_t shape[2] = {2, 2};
    PyTuple_SET_ITEM(out.get(), 2, broadcast::shaped(std::move(ks), shape).release());
    PyTuple_SET_ITEM(out.get(), 3, records::vector_array(std::vector<Complex>(r.zs.begin(), r.zs.end())).release());
    return out.release();
  });
}

// Expands to kEbcmQmatContextSpec, the type spec with the methods and docstrings given here.
QX_SAVED_CONTEXT_TYPE_DOCS(EbcmQmatContext, QmatResidual, state_spec,
                           "_state_spec(samples, destinations, sources)", from_state, pushforward,
                           "pushforward($self, radii, slopes, ks, zs)",
                           "Directional derivative in `(radii, slopes, ks, zs)` input order.", pullback,
                           "pullback($self, cotangent)", "")

const registry::ClassSpec kQmatClass{"EbcmQmatContext", &kEbcmQmatContextSpec, &qmat_type};
const registry::ClassSpec& qmat_class() { return kQmatClass; }

constexpr bind::Param kQmatParams[] = {{"samples"}, {"destination"}, {"source"}, {"ks"},
                                       {"zs"},      {"singular"},    {"radial_area_factor"}};
constexpr bind::Signature kQmatSig{"ebcm_qmat()", kQmatParams};

// Converts a sequence of spherical labels into modes; a failure is reported under the argument's
// own name.
std::vector<core::Mode> mode_list(const char* name, PyObject* obj) {
  return bind::argument(name, [&] { return records::sequence(obj, modes::spherical_label); });
}

// Needs samples as an (N, 4) real array with columns theta, weight, radius and slope, ks as a (2,
// 2) complex array and exactly two complex zs. Returns the pair (Q matrix, EbcmQmatContext).
PyObject* ebcm_qmat(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [samples_obj, dest_obj, src_obj, ks_obj, zs_obj, singular_obj, area_obj] =
        bind::fastcall<7>(kQmatSig, args, nargsf, kwnames);
    Ref samples = bind::argument("samples", [&] { return convert::typed_array<double>(samples_obj, 2); });
    std::vector<core::Mode> destination = mode_list("destination", dest_obj);
    std::vector<core::Mode> source = mode_list("source", src_obj);
    Ref ks = bind::argument("ks", [&] { return convert::typed_array<Complex>(ks_obj, 2); });
    const auto zs = bind::argument(
        "zs", [&] { return records::fixed<2>(zs_obj, [](PyObject* o) { return records::complex_number(o); }); });
    const bool singular = bind::argument("singular", [&] { return records::flag(singular_obj); });
    const bool area = bind::argument("radial_area_factor", [&] { return records::flag(area_obj); });
    quorix_core::fpenv::Restore guard;
    const convert::View<double> s = convert::view<double>(samples);
    const convert::View<Complex> k = convert::view<Complex>(ks);
    // Only the column count and the wavenumber shape are checked here; N is left to the core
    // routine.
    if (s.shape[1] != 4 || k.shape[0] != 2 || k.shape[1] != 2) {
      PyErr_SetString(PyExc_ValueError, "EBCM requires (N, 4) surface samples and (2, 2) wavenumbers");
      throw PythonError{};
    }
    core::Surface surface;
    // Each pair ties a Surface column to its sample column, e.g. samples[i][2] becomes
    // surface.radius[i].
    for (auto [column, c] : {std::pair{&surface.theta, 0}, std::pair{&surface.weight, 1},
                             std::pair{&surface.radius, 2}, std::pair{&surface.slope, 3}}) {
      column->reserve(s.shape[0]);
      for (std::size_t i = 0; i < s.shape[0]; ++i) column->push_back(s(i, static_cast<std::size_t>(c)));
    }
    const core::Wavenumbers kt{{{k(0, 0), k(0, 1)}, {k(1, 0), k(1, 1)}}};
    // destination, source and surface are moved into the core call and must not be used
    // afterwards.
    core::Qmat result = context::detached([&] {
      return core::qmat(std::move(destination), std::move(source), std::move(surface), kt, {zs[0], zs[1]},
                        singular, area);
    });
    Ref matrix = convert::zeroed_matrix(std::move(result.matrix), false);
    // The context wraps the residual from this same call, so its pushforward and pullback work
    // around this Q matrix.
    Ref object = QmatObject::wrap(registry::type_object(kQmatClass), std::move(result.residual));
    return records::pair(std::move(matrix), std::move(object)).release();
  });
}

// The "name(...)\n--\n\n" head of the docstring is Python's text-signature form, which lets
// inspect read the parameters.
PyMethodDef kFunctionDefs[] = {
    {"ebcm_qmat", QX_FASTCALL(ebcm_qmat),
     "ebcm_qmat(samples, destination, source, ks, zs, singular, radial_area_factor)\n--\n\n"
     "Record the EBCM Q matrix of an axisymmetric surface: `ebcm::qmat`."},
};

#undef QX_FASTCALL

}  // namespace

// The group's class and function tables are exported through the extern declarations in ebcm.hpp.
const registry::ClassSpec* const kClasses[1] = {&kQmatClass};
PyMethodDef* const kFunctions[1] = {&kFunctionDefs[0]};

}  // namespace quorix_py::ebcm
