// One-element cylindrical translations and rotations. Their positions (kr,
// phi, z) reach the kernels as complex numbers with zero imaginary parts for
// phi and z, as the ufunc loops pass them.
#include <array>
#include <cstdint>

#include "core/cw/polar/kernels.hpp"
#include "core/fpenv/restore.hpp"
#include "core/rotation/rotation.hpp"
#include "py/bind.hpp"
#include "py/entry.hpp"
#include "py/fast_paths/scalar_args.hpp"
#include "py/fast_paths/scalars.hpp"

namespace quorix_py::ufunc::fast_paths {

namespace {

namespace cwp = quorix_core::cw::polar;
namespace sa = scalar_args;
using quorix_core::fpenv::Restore;

// Packs a position the way the kernels take it: kr keeps its complex value while phi and z get
// zero imaginary parts, so kr = 2+0.1i, phi = 0.5, z = -1 gives {2+0.1i, 0.5+0i, -1+0i}.
std::array<sa::cplx, 3> position(sa::cplx kr, double phi, double z) { return {kr, {phi, 0.0}, {z, 0.0}}; }

// The destination (kz, mu, p) and source (qz, m, q) labels.
struct ModePair {
  double kz;
  std::int64_t mu, p;
  double qz;
  std::int64_t m, q;
};

// Polarizations reach the kernels as unsigned, as from the ufunc loops: a
// negative one fails their polarization check.
std::uint64_t polarization(std::int64_t p) { return static_cast<std::uint64_t>(p); }

// Converts the six labels in the order kz, mu, p, qz, m, q, so the first bad one raises under its
// own name; kz and qz are read as reals and the rest as 64-bit integers.
ModePair mode_pair(PyObject* kz, PyObject* mu, PyObject* p, PyObject* qz, PyObject* m, PyObject* q) {
  ModePair l{};
  l.kz = sa::real(kz, "kz");
  l.mu = sa::int64(mu, "mu");
  l.p = sa::int64(p, "p");
  l.qz = sa::real(qz, "qz");
  l.m = sa::int64(m, "m");
  l.q = sa::int64(q, "q");
  return l;
}

constexpr bind::Param kTlVcwParams[] = {{"kz"}, {"mu"}, {"qz"}, {"m"}, {"kr"}, {"phi"}, {"z"}, {"singular"}};
constexpr bind::Signature kTlVcwSig{"tl_vcw_scalar()", kTlVcwParams};

// Converts all eight arguments before building the guard, then hands the kernel its own order: mu,
// m, the packed position, singular, kz and qz. No polarizations are read here.
PyObject* tl_vcw_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [kz_obj, mu_obj, qz_obj, m_obj, kr_obj, phi_obj, z_obj, singular_obj] =
        bind::fastcall<8>(kTlVcwSig, args, nargsf, kwnames);
    const double kz = sa::real(kz_obj, "kz");
    const std::int64_t mu = sa::int64(mu_obj, "mu");
    const double qz = sa::real(qz_obj, "qz");
    const std::int64_t m = sa::int64(m_obj, "m");
    const sa::cplx kr = sa::complex(kr_obj, "kr");
    const double phi = sa::real(phi_obj, "phi");
    const double z = sa::real(z_obj, "z");
    const bool singular = sa::flag(singular_obj, "singular");
    const Restore guard;
    return sa::complex_result(cwp::tl_vcw(mu, m, position(kr, phi, z), singular, kz, qz));
  });
}

constexpr bind::Param kRotateParams[] = {{"kz"}, {"mu"}, {"p"}, {"qz"}, {"m"}, {"q"}, {"phi"}};
constexpr bind::Signature kRotateSig{"cw_rotate_scalar()", kRotateParams};

// Reads the labels through mode_pair, then the angle phi, and calls the rotation kernel with (mu,
// p, m, q, kz, qz, phi), where p and q pass through polarization; p = -1, for example, arrives as
// 18446744073709551615.
PyObject* cw_rotate_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [kz_obj, mu_obj, p_obj, qz_obj, m_obj, q_obj, phi_obj] =
        bind::fastcall<7>(kRotateSig, args, nargsf, kwnames);
    const ModePair l = mode_pair(kz_obj, mu_obj, p_obj, qz_obj, m_obj, q_obj);
    const double phi = sa::real(phi_obj, "phi");
    const Restore guard;
    return sa::complex_result(quorix_core::rotation::cw_rotate(l.mu, polarization(l.p), l.m, polarization(l.q),
                                                               l.kz, l.qz, phi));
  });
}

constexpr bind::Param kTranslateParams[] = {{"kz"}, {"mu"},  {"p"}, {"qz"}, {"m"},
                                            {"q"},  {"kr"}, {"phi"}, {"z"}, {"singular"}};
constexpr bind::Signature kTranslateSig{"cw_translate_scalar()", kTranslateParams};

}  // namespace

// Builds its own guard, so callers that pass converted values need not; the guard lives only for
// the kernel call, and the caller turns the Result into a Python object after it ends.
quorix_core::Result<sa::cplx> cw_translate_scalar(double kz, std::int64_t mu, std::int64_t p, double qz,
                                                  std::int64_t m, std::int64_t q, sa::cplx kr, double phi, double z,
                                                  bool singular) {
  const Restore guard;
  return cwp::translate(mu, polarization(p), m, polarization(q), position(kr, phi, z), kz, qz, singular);
}

namespace {

// Python entry for cw_translate_scalar: converts the ten arguments with the same readers and in
// the same order as the other entries, then delegates to the typed function above, whose name it
// cannot reuse.
PyObject* cw_translate_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [kz_obj, mu_obj, p_obj, qz_obj, m_obj, q_obj, kr_obj, phi_obj, z_obj, singular_obj] =
        bind::fastcall<10>(kTranslateSig, args, nargsf, kwnames);
    const ModePair l = mode_pair(kz_obj, mu_obj, p_obj, qz_obj, m_obj, q_obj);
    const sa::cplx kr = sa::complex(kr_obj, "kr");
    const double phi = sa::real(phi_obj, "phi");
    const double z = sa::real(z_obj, "z");
    const bool singular = sa::flag(singular_obj, "singular");
    return sa::complex_result(cw_translate_scalar(l.kz, l.mu, l.p, l.qz, l.m, l.q, kr, phi, z, singular));
  });
}

// Defined again because each file undefines it after its method tables.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

}  // namespace

PyMethodDef tl_vcw_scalar_def = {
    "tl_vcw_scalar", QX_FASTCALL(tl_vcw_scalar),
    "tl_vcw_scalar(kz, mu, qz, m, kr, phi, z, singular)\n--\n\n"
    "One element of `tl_vcw` (`singular`) or `tl_vcw_r`: `cw::tl_vcw`."};

PyMethodDef cw_rotate_scalar_def = {
    "cw_rotate_scalar", QX_FASTCALL(cw_rotate_scalar),
    "cw_rotate_scalar(kz, mu, p, qz, m, q, phi)\n--\n\nOne element of `cw_rotate`: `rotation::cw_rotate`."};

// The Python name cw_translate_scalar is bound to cw_translate_entry, not to the C++ function of
// that name.
PyMethodDef cw_translate_scalar_def = {
    "cw_translate_scalar", QX_FASTCALL(cw_translate_entry),
    "cw_translate_scalar(kz, mu, p, qz, m, q, kr, phi, z, singular)\n--\n\n"
    "One element of `cw_translate_s` (`singular`) or `cw_translate_r`: `cw::translate`."};

#undef QX_FASTCALL

}  // namespace quorix_py::ufunc::fast_paths
