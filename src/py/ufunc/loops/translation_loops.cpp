// Loops of the translation-coefficient ufuncs: the vector spherical (tl_vsw_*)
// and spherical (sw_translate_*) coefficients of one mode pair on the pair
// frame, and the cylindrical ones (tl_vcw, tl_vcw_r, cw_translate_*), whose
// kernels read their labels per element.
#include <cmath>

#include "core/basis/spherical.hpp"
#include "core/cw/polar/kernels.hpp"
#include "py/ufunc/loops/loops.hpp"
#include "py/ufunc/loops/pair_frame.hpp"

namespace quorix_py::ufunc::loops {

namespace {

namespace cwp = quorix_core::cw::polar;
using quorix_core::sw::Mode;
using quorix_core::sw::polar::PolarArgument;

// Element-count thresholds handed to pair_loop and driven_loop. Every tl_vsw_* and sw_translate_*
// loop and both cw_translate_* variants use 64, while tl_vcw_loop picks 64 for singular waves and
// 512 for regular ones at compile time.
inline constexpr std::uint64_t kPairThreshold = 64;
inline constexpr std::uint64_t kSingularCylindricalThreshold = 64;
inline constexpr std::uint64_t kRegularCylindricalThreshold = 512;

// Below this |k r| the outgoing self term is answered with zero.
inline constexpr double kZeroSize = 1e-16;

// tl_vsw_* (lambda_, mu, l, m, x, theta, phi): parity basis, destination
// polarization 0, source polarization 0 (A) or 1 (B).
template <bool Singular, std::uint8_t SourcePol, class Theta>
struct VectorSphericalPair {
  // Reads lambda_ and mu (columns 0 and 1) as the destination mode with polarization 0, and l and
  // m (columns 2 and 3) as the source with SourcePol. A failing label conversion returns its error
  // before prepare runs, and prepare is always asked for the parity basis.
  static Result<PolarTranslation> build(char* const* args, const std::intptr_t* steps, std::uint64_t i) {
    QX_TRY_ASSIGN(const Mode destination, integer_wave_mode(read<std::int64_t>(args, steps, 0, i),
                                                            read<std::int64_t>(args, steps, 1, i), 0));
    QX_TRY_ASSIGN(const Mode source, integer_wave_mode(read<std::int64_t>(args, steps, 2, i),
                                                       read<std::int64_t>(args, steps, 3, i), SourcePol));
    return PolarTranslation::prepare(destination, source, false, Singular);
  }
  // Packs x from column 4, theta widened from Theta and phi from column 6 into the three-slot
  // polar argument, then leaves the evaluation to pair_value, passing the prepared pair through as
  // given.
  static Result<cplx> value(char* const* args, const std::intptr_t* steps, std::uint64_t i,
                            const PolarTranslation* pair) {
    const PolarArgument a{read<cplx>(args, steps, 4, i), read_complex<Theta>(args, steps, 5, i),
                          read_complex<double>(args, steps, 6, i)};
    return pair_value<VectorSphericalPair>(args, steps, i, pair, a);
  }
};

// sw_translate_* (lambda_, mu, pol, l, m, qol, kr, theta, phi). The singular
// rows answer 0 below |k r| = 1e-16, checking only the labels.
template <bool Helicity, bool Singular, class Kr>
struct SphericalPair {
  // Labels come as two triples: lambda_, mu, pol from column 0 and l, m, qol from column 3.
  // Helicity picks the basis passed to prepare.
  static Result<PolarTranslation> build(char* const* args, const std::intptr_t* steps, std::uint64_t i) {
    QX_TRY_ASSIGN(const Mode destination, destination_of(args, steps, i));
    QX_TRY_ASSIGN(const Mode source, source_of(args, steps, i));
    return PolarTranslation::prepare(destination, source, Helicity, Singular);
  }
  static Result<cplx> value(char* const* args, const std::intptr_t* steps, std::uint64_t i,
                            const PolarTranslation* pair) {
    // kr sits in column 6, after the six labels, whereas tl_vsw_* reads its x from column 4.
    const PolarArgument a{read_complex<Kr>(args, steps, 6, i), read_complex<double>(args, steps, 7, i),
                          read_complex<double>(args, steps, 8, i)};
    if constexpr (Singular) {
      // hypot measures |k r| without overflow in squaring the parts. For kr = 1e-17 + 0i it gives
      // 1e-17, which is below kZeroSize, so the zero branch is taken.
      if (std::hypot(a[0].real(), a[0].imag()) < kZeroSize) {
        if (pair != nullptr) return cplx{};
        // Without a prepared pair the labels are read and checked here, so an invalid mode still
        // fails rather than returning 0.
        QX_TRY_ASSIGN(const Mode destination, destination_of(args, steps, i));
        QX_TRY_ASSIGN(const Mode source, source_of(args, steps, i));
        if (!quorix_core::sw::is_valid(destination) || !quorix_core::sw::is_valid(source)) {
          return Error::invalid_input("invalid spherical mode");
        }
        return cplx{};
      }
    }
    return pair_value<SphericalPair>(args, steps, i, pair, a);
  }

 private:
  static Result<Mode> destination_of(char* const* args, const std::intptr_t* steps, std::uint64_t i) {
    return integer_wave_mode_at(args, steps, 0, i);
  }
  static Result<Mode> source_of(char* const* args, const std::intptr_t* steps, std::uint64_t i) {
    return integer_wave_mode_at(args, steps, 3, i);
  }
};

// tl_vcw, tl_vcw_r (kz1, mu, kz2, m, xrho, phi, z).
template <bool Singular, class X>
struct VectorCylindricalElement {
  // Labels mu and m (columns 1 and 3) go in as int64, and kz1 and kz2 (columns 0 and 2) go in as
  // doubles after the Singular flag. xrho is widened from X, and phi and z are real columns
  // carried as complex.
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    const std::array<cplx, 3> a{read_complex<X>(args, steps, 4, i), read_complex<double>(args, steps, 5, i),
                                read_complex<double>(args, steps, 6, i)};
    return cwp::tl_vcw(read<std::int64_t>(args, steps, 1, i), read<std::int64_t>(args, steps, 3, i), a, Singular,
                       read<double>(args, steps, 0, i), read<double>(args, steps, 2, i));
  }
};

// cw_translate_* (kz, mu, pol, qz, m, qol, krr, phi, z): polarizations
// checked and compared first; the outgoing self term at zero displacement is 0.
template <bool Singular, class Krr>
struct CylindricalElement {
  // The polarization labels pol and qol are read as int64 and cast to uint64, so a negative label
  // reaches the kernel as a very large value. The argument order differs from tl_vcw, with
  // Singular last.
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    const std::array<cplx, 3> a{read_complex<Krr>(args, steps, 6, i), read_complex<double>(args, steps, 7, i),
                                read_complex<double>(args, steps, 8, i)};
    return cwp::translate(read<std::int64_t>(args, steps, 1, i),
                          static_cast<std::uint64_t>(read<std::int64_t>(args, steps, 2, i)),
                          read<std::int64_t>(args, steps, 4, i),
                          static_cast<std::uint64_t>(read<std::int64_t>(args, steps, 5, i)), a,
                          read<double>(args, steps, 0, i), read<double>(args, steps, 3, i), Singular);
  }
};

}  // namespace

template <bool Singular, std::uint8_t SourcePol, class Theta>
void tl_vsw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  // 7 is the input count, and 4 equals the number of leading label columns (lambda_, mu, l, m), as
  // 6 does for the sw_translate_* labels below.
  pair_loop<VectorSphericalPair<Singular, SourcePol, Theta>, 7, 4>(args, dimensions, steps, kPairThreshold);
}

template <bool Helicity, bool Singular, class Kr>
void sw_translate_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  pair_loop<SphericalPair<Helicity, Singular, Kr>, 9, 6>(args, dimensions, steps, kPairThreshold);
}

template <bool Singular, class X>
void tl_vcw_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  // Chosen at compile time so that Fixed receives a constant: 64 when singular, 512 when regular.
  constexpr std::uint64_t threshold = Singular ? kSingularCylindricalThreshold : kRegularCylindricalThreshold;
  driven_loop<cplx, 7, VectorCylindricalElement<Singular, X>>(args, dimensions, steps, Fixed<threshold>{});
}

template <bool Singular, class Krr>
void cw_translate_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  // cw_translate_* reuses the pair threshold of 64 for both singular and regular elements.
  driven_loop<cplx, 9, CylindricalElement<Singular, Krr>>(args, dimensions, steps, Fixed<kPairThreshold>{});
}

// Explicit instantiations: only the listed parameter combinations are emitted here, so a loop
// naming any other combination would fail to link. tl_vcw_loop exists in its singular form only
// for complex xrho.
#define QX_INSTANCE(name, ...) \
  template void name<__VA_ARGS__>(char**, const std::intptr_t*, const std::intptr_t*, void*)
QX_INSTANCE(tl_vsw_loop, true, 0, double);
QX_INSTANCE(tl_vsw_loop, true, 0, cplx);
QX_INSTANCE(tl_vsw_loop, true, 1, double);
QX_INSTANCE(tl_vsw_loop, true, 1, cplx);
QX_INSTANCE(tl_vsw_loop, false, 0, double);
QX_INSTANCE(tl_vsw_loop, false, 0, cplx);
QX_INSTANCE(tl_vsw_loop, false, 1, double);
QX_INSTANCE(tl_vsw_loop, false, 1, cplx);
QX_INSTANCE(sw_translate_loop, true, true, double);
QX_INSTANCE(sw_translate_loop, true, true, cplx);
QX_INSTANCE(sw_translate_loop, true, false, double);
QX_INSTANCE(sw_translate_loop, true, false, cplx);
QX_INSTANCE(sw_translate_loop, false, true, double);
QX_INSTANCE(sw_translate_loop, false, true, cplx);
QX_INSTANCE(sw_translate_loop, false, false, double);
QX_INSTANCE(sw_translate_loop, false, false, cplx);
QX_INSTANCE(tl_vcw_loop, true, cplx);
QX_INSTANCE(tl_vcw_loop, false, double);
QX_INSTANCE(tl_vcw_loop, false, cplx);
QX_INSTANCE(cw_translate_loop, true, double);
QX_INSTANCE(cw_translate_loop, true, cplx);
QX_INSTANCE(cw_translate_loop, false, double);
QX_INSTANCE(cw_translate_loop, false, cplx);
#undef QX_INSTANCE

}  // namespace quorix_py::ufunc::loops
