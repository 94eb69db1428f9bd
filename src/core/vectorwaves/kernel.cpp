/*
 * Evaluates one vector wave at one argument set. vector_wave maps a runtime kind to
 * vector_wave_of, which validates the label and arguments, runs the kind's formula through
 * evaluate, and rejects non-finite components through checked. The explicit instantiations supply
 * the six compile-time kinds declared extern in the header.
 */
#include "core/vectorwaves/kernel.hpp"

#include <cstdlib>

#include "core/pw/polarization.hpp"
#include "core/vectorwaves/waves.hpp"

namespace quorix_core::vectorwaves {

// Accepts only l <= 128, polarization 0 or 1, |m| <= 128 and six finite arguments.
bool valid_wave_input(const Label& label, const Arguments& arguments) noexcept {
  // |m| in 64 bits: m = -2^31 has no 32-bit magnitude.
  if (label.l > 128 || label.pol > 1 || std::llabs(static_cast<long long>(label.m)) > 128) return false;
  // All six slots are tested, including those the kind does not read, so kind X with a NaN in slot
  // 5 is rejected.
  for (const cplx& a : arguments) {
    if (!numerics::is_finite(a)) return false;
  }
  return true;
}

namespace {

// A formula error passes through unchanged, while a result with any infinite or NaN component
// becomes a non-finite error.
Result<Vector3> checked(Result<Vector3>&& r) {
  if (!r) return r;
  for (const cplx& c : *r) {
    if (!numerics::is_finite(c)) return Error::non_finite(kWaveNonFinite);
  }
  return r;
}

template <std::uint8_t Kind>
Result<Vector3> evaluate(bool singular, const Label& label, const Arguments& a, bool helicity) {
  // if constexpr compiles only the selected branch, and kinds X, Y and Z share one call because
  // vector_harmonic takes the kind as a template argument.
  if constexpr (Kind <= kind::Z) {
    return formulas::vector_harmonic<Kind>(label, a[0], a[1]);
  } else if constexpr (Kind == kind::Spherical) {
    return formulas::spherical_wave(singular, label, a[0], a[1], a[2], helicity);
  } else if constexpr (Kind == kind::Cylindrical) {
    return formulas::cylindrical_wave(singular, label, a[0], a[1], a[2], a[3], a[4], helicity);
  } else {
    namespace pol = pw::polarization;
    const pol::Vector3 k{a[0], a[1], a[2]};
    // The polarization depends only on k in slots 0..2, and field_value combines it with the
    // position in slots 3..5. A polarization failure is returned unchanged.
    QX_TRY_ASSIGN(const pol::Vector3 p, pol::polarization_jet(k, label.pol, helicity));
    return pol::field_value(p, k, {a[3], a[4], a[5]});
  }
}

}  // namespace

template <std::uint8_t Kind>
Result<Vector3> vector_wave_of(bool singular, const Label& label, const Arguments& arguments, bool helicity) {
  if (!valid_wave_input(label, arguments)) return Error::invalid_input(kWaveArguments);
  return checked(evaluate<Kind>(singular, label, arguments, helicity));
}

template Result<Vector3> vector_wave_of<kind::X>(bool, const Label&, const Arguments&, bool);
template Result<Vector3> vector_wave_of<kind::Y>(bool, const Label&, const Arguments&, bool);
template Result<Vector3> vector_wave_of<kind::Z>(bool, const Label&, const Arguments&, bool);
template Result<Vector3> vector_wave_of<kind::Spherical>(bool, const Label&, const Arguments&, bool);
template Result<Vector3> vector_wave_of<kind::Cylindrical>(bool, const Label&, const Arguments&, bool);
template Result<Vector3> vector_wave_of<kind::Plane>(bool, const Label&, const Arguments&, bool);

Result<Vector3> vector_wave(std::uint8_t wave_kind, bool singular, const Label& label, const Arguments& arguments,
                            bool helicity) {
  switch (wave_kind) {
    case kind::X: return vector_wave_of<kind::X>(singular, label, arguments, helicity);
    case kind::Y: return vector_wave_of<kind::Y>(singular, label, arguments, helicity);
    case kind::Z: return vector_wave_of<kind::Z>(singular, label, arguments, helicity);
    case kind::Spherical: return vector_wave_of<kind::Spherical>(singular, label, arguments, helicity);
    case kind::Cylindrical: return vector_wave_of<kind::Cylindrical>(singular, label, arguments, helicity);
    case kind::Plane: return vector_wave_of<kind::Plane>(singular, label, arguments, helicity);
    default: internal_error("vector wave kind out of range");
  }
}

}  // namespace quorix_core::vectorwaves
