// The plane-wave fast paths vpw_M, vpw_N, vpw_A (three Cartesian components
// as a complex128 array) and translate (module attribute pw_translate; the
// phase exp(i k.r) as a Python complex) for Python numbers: floats, complex
// numbers and ints, positions with a zero imaginary part. Anything else goes
// to the ufunc of the same name, which takes real positions only. Also
// pw_permute_xyz_scalar, one element of the pw_permute_xyz_* ufuncs, which
// never forwards.
#include <array>
#include <cstdint>
#include <optional>

#include "core/fpenv/restore.hpp"
#include "core/pw/field.hpp"
#include "core/pw/permute.hpp"
#include "core/pw/polarization.hpp"
#include "py/context.hpp"
#include "py/fast_paths/frame.hpp"
#include "py/fast_paths/group.hpp"
#include "py/fast_paths/scalar_args.hpp"
#include "py/records.hpp"
#include "py/ufunc/plane_kinds.hpp"

namespace quorix_py::ufunc::fast_paths {

namespace {

namespace pol = quorix_core::pw::polarization;

// The wave vector and the real position of a plain call.
struct PlanePoint {
  pol::Vector3 k;
  std::array<double, 3> r;
};

// kx, ky, kz, x, y, z, all six read; nothing when one is not plain or a
// position has a nonzero (or NaN) imaginary part. Never raises.
std::optional<PlanePoint> plane_input(const std::array<PyObject*, 6>& in) noexcept {
  std::array<std::optional<cplx>, 6> v;
  bool plain = true;
  for (std::size_t i = 0; i < 6; ++i) {
    v[i] = scalar_input(in[i]);
    plain = plain && v[i].has_value();
  }
  if (!plain) return std::nullopt;
  for (std::size_t i = 3; i < 6; ++i) {
    if (!(v[i]->imag() == 0.0)) return std::nullopt;
  }
  return PlanePoint{{*v[0], *v[1], *v[2]}, {v[3]->real(), v[4]->real(), v[5]->real()}};
}

// The field e exp(i k.r) of a plain point. The position enters with +0
// imaginary parts, as in the ufunc's real-position loops.
Ref wave_value(const PlanePoint& at, const pol::Vector3& e) {
  const pol::Vector3 r{cplx{at.r[0], 0.0}, cplx{at.r[1], 0.0}, cplx{at.r[2], 0.0}};
  return complex_vector(records::unwrap(pol::field_value(e, at.k, r)));
}

template <std::uint8_t W>
Ref wave(const std::array<PyObject*, 6>& in) {
  const auto at = plane_input(in);
  if (!at) return {};
  return wave_value(*at, records::unwrap(plane_kinds::polarization<W>(at->k, 0)));
}

constexpr bind::Param kWaveParams[] = {{"kx"}, {"ky"}, {"kz"}, {"x"}, {"y"}, {"z"}};
constexpr bind::Param kHelicityParams[] = {{"kx"}, {"ky"}, {"kz"}, {"x"}, {"y"}, {"z"}, {"pol"}};
constexpr bind::Signature kVpwMSig{"vpw_M()", kWaveParams};
constexpr bind::Signature kVpwNSig{"vpw_N()", kWaveParams};
constexpr bind::Signature kVpwASig{"vpw_A()", kHelicityParams};
constexpr bind::Signature kTranslateSig{"translate()", kWaveParams};

PyObject* vpw_M(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run<6>(kVpwMSig, kVpwMSlot, args, nargsf, kwnames, wave<plane_kinds::kM>);
}

PyObject* vpw_N(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run<6>(kVpwNSig, kVpwNSlot, args, nargsf, kwnames, wave<plane_kinds::kN>);
}

PyObject* vpw_A(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run<7>(kVpwASig, kVpwASlot, args, nargsf, kwnames, [](const std::array<PyObject*, 7>& in) -> Ref {
    // pol must be an int to go native; its value is looked at only then.
    if (!PyLong_Check(in[6])) return {};
    const auto at = plane_input({in[0], in[1], in[2], in[3], in[4], in[5]});
    if (!at) return {};
    const long long p = PyLong_AsLongLong(in[6]);
    if (p == -1 && PyErr_Occurred()) throw PythonError{};
    return wave_value(*at, records::unwrap(plane_kinds::polarization<plane_kinds::kA>(at->k, p)));
  });
}

PyObject* translate(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run<6>(kTranslateSig, kTranslateSlot, args, nargsf, kwnames, [](const std::array<PyObject*, 6>& in) -> Ref {
    const auto at = plane_input(in);
    if (!at) return {};
    const cplx phase = records::unwrap(quorix_core::pw::field::translate(at->k, at->r));
    return check(PyComplex_FromDoubles(phase.real(), phase.imag()));
  });
}

constexpr bind::Param kPermuteParams[] = {{"kx"}, {"ky"}, {"kz"}, {"p"}, {"q"}, {"helicity"}, {"inverse"}};
constexpr bind::Signature kPermuteSig{"pw_permute_xyz_scalar()", kPermuteParams};

PyObject* pw_permute_xyz_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto [kx_obj, ky_obj, kz_obj, p_obj, q_obj, helicity_obj, inverse_obj] =
        bind::fastcall<7>(kPermuteSig, args, nargsf, kwnames);
    namespace read = scalar_args;
    const cplx kx = read::complex(kx_obj, "kx"), ky = read::complex(ky_obj, "ky"), kz = read::complex(kz_obj, "kz");
    const std::int64_t p = read::int64(p_obj, "p"), q = read::int64(q_obj, "q");
    const bool helicity = read::flag(helicity_obj, "helicity"), inverse = read::flag(inverse_obj, "inverse");
    const quorix_core::fpenv::Restore guard;
    if ((p != 0 && p != 1) || (q != 0 && q != 1)) read::value_error(pol::kPolarizationIndex);
    return read::complex_result(quorix_core::pw::permute::permute_xyz(
        {kx, ky, kz}, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(q), inverse ? 2 : 1, helicity));
  });
}

#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS

#define QX_DIRECT_PATH                                                        \
  "The last axis holds x, y and z. Python scalars take a direct native path\n" \
  "that also accepts complex positions with zero imaginary part. Arrays and\n" \
  "ufunc options use the ufunc of the same name, which requires real\n"        \
  "positions."
#define QX_WAVE_DIFFERENCES(NAME)                                                           \
  "Mirrors ``quorix.special." NAME "``.\n\n"                                                \
  "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for\n" \
  "non-finite input."

}  // namespace

PyMethodDef vpw_A_def{"vpw_A", QX_FASTCALL(vpw_A),
                      "vpw_A(kx, ky, kz, x, y, z, pol, *args, **kwargs)\n--\n\n"
                      "``A_k(r) = (N_k(r) +- M_k(r)) / sqrt(2)``, the vector plane wave of helicity ``pol`` "
                      "(1 positive, 0 negative).\n\n" QX_DIRECT_PATH "\n\n" QX_WAVE_DIFFERENCES("vpw_A")};

PyMethodDef vpw_M_def{"vpw_M", QX_FASTCALL(vpw_M),
                      "vpw_M(kx, ky, kz, x, y, z, *args, **kwargs)\n--\n\n"
                      "``M_k(r) = -i phi_hat(k) exp(i k.r)``, the vector plane wave ``M``.\n\n" QX_DIRECT_PATH
                      "\n\n" QX_WAVE_DIFFERENCES("vpw_M")};

PyMethodDef vpw_N_def{"vpw_N", QX_FASTCALL(vpw_N),
                      "vpw_N(kx, ky, kz, x, y, z, *args, **kwargs)\n--\n\n"
                      "``N_k(r) = -theta_hat(k) exp(i k.r)``, the vector plane wave ``N``.\n\n" QX_DIRECT_PATH
                      "\n\n" QX_WAVE_DIFFERENCES("vpw_N")};

PyMethodDef translate_def{"translate", QX_FASTCALL(translate),
                          "translate(kx, ky, kz, x, y, z, *args, **kwargs)\n--\n\n"
                          "Plane-wave translation phase ``exp(i k.r)`` with array broadcasting.\n\n"
                          "Python scalars take a direct native path that also accepts complex\n"
                          "positions with zero imaginary part. Arrays and ufunc options use the\n"
                          "ufunc of the same name, which requires real positions.\n\n"
                          "Mirrors ``quorix.pw.translate``.\n\n"
                          "Differences from quorix: real positions; ``ValueError`` for non-finite input."};

PyMethodDef pw_permute_xyz_scalar_def{
    "pw_permute_xyz_scalar", QX_FASTCALL(pw_permute_xyz_scalar),
    "pw_permute_xyz_scalar(kx, ky, kz, p, q, helicity, inverse)\n--\n\n"
    "One element of the `pw_permute_xyz_*` ufuncs: `pw::permute_xyz`."};

#undef QX_WAVE_DIFFERENCES
#undef QX_DIRECT_PATH
#undef QX_FASTCALL

}  // namespace quorix_py::ufunc::fast_paths
