/*
 * Python-callable test hooks that run single native evaluations (spherical and cylindrical waves,
 * translation coefficients and cylindrical radial functions, each with derivatives), plus probes
 * for the build profile, the global thread pool and subnormal flushing. Each hook with arguments
 * unpacks them with bind::fastcall and converts each one inside bind::argument under its parameter
 * name. Every body runs inside guarded and builds an fpenv::Restore that lasts until it returns.
 * Core results go through records::unwrap and are packed into Python complex numbers, lists and
 * tuples. The kDefs table is exposed only through the seven pointers in kFunctions.
 */
#include "py/testing.hpp"

#include <array>
#include <complex>
#include <cstdint>

#include "core/basis/cylindrical.hpp"
#include "core/basis/spherical.hpp"
#include "core/cw/cartesian.hpp"
#include "core/fields/terms.hpp"
#include "core/fpenv/restore.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/sw/cartesian.hpp"
#include "platform/pool/pool.hpp"
#include "py/bind.hpp"
#include "py/entry.hpp"
#include "py/modes.hpp"
#include "py/records.hpp"

namespace quorix_py::testing {

namespace {

using cplx = std::complex<double>;
namespace fpenv = quorix_core::fpenv;

#ifdef NDEBUG
// Chosen by NDEBUG at compile time; build_profile returns it unchanged.
constexpr const char* kProfile = "release";
#else
constexpr const char* kProfile = "debug";
#endif

// Every numeric result crosses into Python as a complex, even when its imaginary part is zero.
Ref number(cplx z) { return check(PyComplex_FromDoubles(z.real(), z.imag())); }

// Reads `n` values through `first[i]`, so `It` must support indexing. PyList_SET_ITEM takes each
// new complex, so the list alone owns them.
template <class It>
Ref list(It first, std::size_t n) {
  Ref out = check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), number(first[i]).release());
  }
  return out;
}

// PyTuple_Pack adds its own reference to each item, so the Ref temporaries passed in still drop
// theirs afterwards.
template <class... Items>
PyObject* tuple(Items&&... items) {
  return check(PyTuple_Pack(sizeof...(Items), items.get()...)).release();
}

// A spherical mode is a three-tuple: an int32 converted to unsigned, an int32 and a uint8.
quorix_core::sw::Mode spherical_mode(PyObject* obj) {
  PyObject* const* item = modes::tuple_items(obj, 3);
  return {static_cast<std::uint32_t>(records::int32(item[0])), records::int32(item[1]), records::uint8(item[2])};
}

// A cylindrical mode is a three-tuple of a real number, an int32 and a uint8.
quorix_core::cw::Mode cylindrical_mode(PyObject* obj) {
  PyObject* const* item = modes::tuple_items(obj, 3);
  return {records::real_number(item[0]), records::int32(item[1]), records::uint8(item[2])};
}

std::array<double, 3> position(PyObject* obj) { return records::fixed<3>(obj, records::real_number); }

// The cast goes through void* because the fastcall signature differs from PyCFunction; the flags
// tell CPython the real calling convention.
#define QX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_FASTCALL | METH_KEYWORDS
#define QX_NOARGS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&f)), METH_NOARGS

PyObject* build_profile(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const fpenv::Restore guard;
    return check(PyUnicode_FromString(kProfile)).release();
  });
}

constexpr bind::Param kWaveParams[] = {{"mode"}, {"k"}, {"position"}, {"helicity"}, {"singular"}};
constexpr bind::Signature kWaveSig{"spherical_wave_jet()", kWaveParams};

// All five arguments are converted before the Restore guard is built. The result `t` is read as
// fifteen values: t[0..2] the value, t[3..11] three gradient rows of three, with row c starting at
// 3 + 3c (row 2 is t[9..11]), and t[12..14] the last three.
PyObject* spherical_wave_jet(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [mode_obj, k_obj, position_obj, helicity_obj, singular_obj] =
        bind::fastcall<5>(kWaveSig, args, nargsf, kwnames);
    const auto mode = bind::argument("mode", [&] { return spherical_mode(mode_obj); });
    const cplx k = bind::argument("k", [&] { return records::complex_number(k_obj); });
    const auto r = bind::argument("position", [&] { return position(position_obj); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(helicity_obj); });
    const bool singular = bind::argument("singular", [&] { return records::flag(singular_obj); });
    const fpenv::Restore guard;
    const auto t = records::unwrap(quorix_core::fields::spherical_wave(mode, k, r, helicity, singular));
    Ref gradient = check(PyList_New(3));
    for (Py_ssize_t c = 0; c < 3; ++c) PyList_SET_ITEM(gradient.get(), c, list(t.begin() + 3 + 3 * c, 3).release());
    return tuple(list(t.begin(), 3), gradient, list(t.begin() + 12, 3));
  });
}

constexpr bind::Param kRadialParams[] = {{"m"}, {"z"}, {"singular"}};
constexpr bind::Signature kRadialSig{"cylindrical_radial_jet()", kRadialParams};

// Returns value, first and second derivative as a tuple of three complex numbers.
PyObject* cylindrical_radial_jet(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [m_obj, z_obj, singular_obj] = bind::fastcall<3>(kRadialSig, args, nargsf, kwnames);
    const std::int32_t m = bind::argument("m", [&] { return records::int32(m_obj); });
    const cplx z = bind::argument("z", [&] { return records::complex_number(z_obj); });
    const bool singular = bind::argument("singular", [&] { return records::flag(singular_obj); });
    const fpenv::Restore guard;
    const auto t = records::unwrap(quorix_core::special::bessel::cylindrical_radial(m, singular, z));
    return tuple(number(t.value), number(t.first), number(t.second));
  });
}

// Sets the flush bits of this thread for the call of `work` and puts back
// the bits found on entry, also when `work` raises.
class Flushing {
 public:
  // Records which flush bits were already set, then writes the control word only if at least one
  // of them is missing.
  Flushing() noexcept {
    const std::uint32_t value = fpenv::read_control();
    before_ = value & fpenv::kFlushBits;
    if ((value | fpenv::kFlushBits) != value) fpenv::write_control(value | fpenv::kFlushBits);
  }
  ~Flushing() {
    // When every flush bit was set on entry the constructor wrote nothing, so there is nothing to
    // put back.
    if (before_ == fpenv::kFlushBits) return;
    const std::uint32_t current = fpenv::read_control();
    // Masks the current word with kClearMask and ORs in the bits saved on entry, then writes only
    // if that changes the word.
    const std::uint32_t restored = (current & fpenv::kClearMask) | before_;
    if (restored != current) fpenv::write_control(restored);
  }
  Flushing(const Flushing&) = delete;
  Flushing& operator=(const Flushing&) = delete;

 private:
  std::uint32_t before_ = 0;
};

constexpr bind::Param kFlushingParams[] = {{"work"}};
constexpr bind::Signature kFlushingSig{"_run_flushing_for_tests()", kFlushingParams};

// Calls `work` with no arguments and returns its result as a new reference.
PyObject* run_flushing_for_tests(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [work] = bind::fastcall<1>(kFlushingSig, args, nargsf, kwnames);
    // Built outside the inner block, so the Restore guard's lifetime encloses the Flushing scope.
    const fpenv::Restore guard;
    PyObject* result = nullptr;
    {
      const Flushing flushing;
      result = PyObject_CallNoArgs(work);
    }
    if (result == nullptr) throw PythonError{};
    return result;
  });
}

PyObject* global_pool_unused(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const fpenv::Restore guard;
    // Returns whatever build_default_pool(1) reports, as a Python bool.
    const bool built = quorix_platform::pool::build_default_pool(1);
    return Ref::borrow(built ? Py_True : Py_False).release();
  });
}

constexpr bind::Param kSphericalParams[] = {{"destination"}, {"source"}, {"k"},
                                            {"position"},    {"helicity"}, {"singular"}};
constexpr bind::Signature kSphericalSig{"cartesian_translation_jet()", kSphericalParams};

// The core call takes the position before k, although k comes first in the Python signature. The
// five results are split as t[0] alone, t[1..3] as a list of three, and t[4] alone.
PyObject* cartesian_translation_jet(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto [d_obj, s_obj, k_obj, position_obj, helicity_obj, singular_obj] =
        bind::fastcall<6>(kSphericalSig, args, nargsf, kwnames);
    const auto destination = bind::argument("destination", [&] { return spherical_mode(d_obj); });
    const auto source = bind::argument("source", [&] { return spherical_mode(s_obj); });
    const cplx k = bind::argument("k", [&] { return records::complex_number(k_obj); });
    const auto r = bind::argument("position", [&] { return position(position_obj); });
    const bool helicity = bind::argument("helicity", [&] { return records::flag(helicity_obj); });
    const bool singular = bind::argument("singular", [&] { return records::flag(singular_obj); });
    const fpenv::Restore guard;
    const auto t = records::unwrap(
        quorix_core::sw::cartesian::cartesian_translation(destination, source, r, helicity, singular, k));
    return tuple(number(t[0]), list(t.begin() + 1, 3), number(t[4]));
  });
}

constexpr bind::Param kCylindricalParams[] = {{"destination"}, {"source"}, {"k"}, {"position"}, {"singular"}};
constexpr bind::Signature kCylindricalSig{"cylindrical_cartesian_translation_jet()", kCylindricalParams};

PyObject* cylindrical_cartesian_translation_jet(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Like cartesian_translation_jet but without helicity; each mode is a cylindrical three-tuple.
    auto [d_obj, s_obj, k_obj, position_obj, singular_obj] = bind::fastcall<5>(kCylindricalSig, args, nargsf, kwnames);
    const auto destination = bind::argument("destination", [&] { return cylindrical_mode(d_obj); });
    const auto source = bind::argument("source", [&] { return cylindrical_mode(s_obj); });
    const cplx k = bind::argument("k", [&] { return records::complex_number(k_obj); });
    const auto r = bind::argument("position", [&] { return position(position_obj); });
    const bool singular = bind::argument("singular", [&] { return records::flag(singular_obj); });
    const fpenv::Restore guard;
    const auto t =
        records::unwrap(quorix_core::cw::cartesian::cartesian_translation(destination, source, r, singular, k));
    // Packs value, the three-entry gradient, dk and dkz as a four-tuple.
    return tuple(number(t.value), list(t.gradient.begin(), 3), number(t.dk), number(t.dkz));
  });
}

// Each docstring opens with "name(args)\n--\n\n", which CPython reads as the function's text
// signature.
PyMethodDef kDefs[] = {
    {"build_profile", QX_NOARGS(build_profile),
     "build_profile()\n--\n\nThe build profile of this build: \"debug\" or \"release\"."},
    {"cartesian_translation_jet", QX_FASTCALL(cartesian_translation_jet),
     "cartesian_translation_jet(destination, source, k, position, helicity, singular)\n--\n\n"
     "A spherical translation coefficient with its derivatives: `sw::cartesian_translation`."},
    {"cylindrical_cartesian_translation_jet", QX_FASTCALL(cylindrical_cartesian_translation_jet),
     "cylindrical_cartesian_translation_jet(destination, source, k, position, singular)\n--\n\n"
     "A cylindrical translation coefficient with its derivatives: `cw::cartesian_translation`."},
    {"cylindrical_radial_jet", QX_FASTCALL(cylindrical_radial_jet),
     "cylindrical_radial_jet(m, z, singular)\n--\n\n"
     "A cylindrical radial function with its first two derivatives: `special::cylindrical_radial`."},
    {"global_pool_unused", QX_NOARGS(global_pool_unused),
     "global_pool_unused()\n--\n\n"
     "Test support only: whether the thread pool library's global pool was never started in this process; every "
     "parallel region runs on the engine's own pool instead. The probe starts the global pool with one thread, so "
     "later calls return False."},
    {"_run_flushing_for_tests", QX_FASTCALL(run_flushing_for_tests),
     "_run_flushing_for_tests(work)\n--\n\n"
     "Test support only: run ``work()`` while this thread flushes subnormal numbers to zero, as a numerical library "
     "loaded into the same process may switch it on, then restore the caller's mode and return the result. Native "
     "calls inside ``work`` keep subnormals while Python arithmetic there flushes them; on processors other than "
     "x86-64 and AArch64 ``work()`` runs unchanged."},
    {"spherical_wave_jet", QX_FASTCALL(spherical_wave_jet),
     "spherical_wave_jet(mode, k, position, helicity, singular)\n--\n\n"
     "A spherical vector wave with its derivatives: `fields::spherical_wave`."},
};

#undef QX_FASTCALL
#undef QX_NOARGS

}  // namespace

// Its size must match the seven entries of kDefs; each pointer refers to the entry at the same
// index.
PyMethodDef* const kFunctions[7] = {&kDefs[0], &kDefs[1], &kDefs[2], &kDefs[3], &kDefs[4], &kDefs[5], &kDefs[6]};

}  // namespace quorix_py::testing
