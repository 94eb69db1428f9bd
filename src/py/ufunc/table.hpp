// The static ufunc table: the 71 ufuncs of the module with a fixed name, loop
// list and docstring, in the order in which they are created and become module
// attributes. Plain constant data, no Python.h; the inner-loop functions of the
// rows are bound on the Python side (table_loops.cpp), and a row is created only
// once every one of its loops exists.
//
// Docstrings: the call line (the ufunc's own name, its inputs, then
// ", /, out=None, *, where=True)" for an element-wise ufunc or ", /, out=None)"
// for one with an output core axis), the definition, the mirrored function of
// quorix, and the differences from it, joined by one empty line.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "py/ufunc/loop_record.hpp"

namespace quorix_py::ufunc {

// One ufunc with a fixed description. Loops are listed in NumPy's resolution
// order, the narrower argument types first.
struct UfuncSpec {
  // The attribute and the ufunc's own name differ in a few rows, for example "first_brillouin_1d"
  // against "firstbrillouin1d" and "pw_to_cw" against "to_cw". In those rows the docstring's call
  // line and __name__ use the second string, so code that looks a ufunc up on the module must use
  // this field and not the name.
  std::string_view attribute;  // module attribute that receives the ufunc
  // Each row's doc begins with this string followed by "(", so renaming a ufunc means changing
  // both here and at the start of the docstring. For example, the row with attribute
  // "cw_periodic_to_pw" has name "periodic_to_pw", and its doc opens with "periodic_to_pw(kx,
  // ...".
  std::string_view name;       // the ufunc's own name (__name__)
  // Two fixed slots hold every row's loops, so the table stays a constexpr aggregate with no heap
  // storage. A row that lists one loop leaves the second slot initialized from an empty
  // initializer list, and that slot is never seen because loops() stops at loop_count. In every
  // row whose call line ends in ", /, out=None)", the loop_types calls carry a second argument (2
  // or 3). Rows whose call line ends in "where=True" pass only the type string.
  std::array<LoopTypes, 2> loop_storage;
  // This is the number of leading slots of loop_storage that are live, and it is 1 or 2 in each
  // row. It must match the number of loop_types entries written in the row and must not exceed the
  // array's two slots, because loops() builds its span from loop_storage.data() with this length.
  // For example, lpmv lists "ddd->d" then "ddD->D" with count 2, the real loop first as the struct
  // comment requires.
  std::size_t loop_count;
  // Each row builds this from adjacent string literals that the compiler joins into one literal,
  // so it has static storage and one terminating NUL. Only the pointer is stored. Paragraphs are
  // separated by "\n\n". The refractive_indices and wave_vector_z rows stop after the "Mirrors"
  // paragraph, with no paragraph of differences.
  const char* doc;  // NUL-terminated, static
  // The default lets a row end after doc, so it can be written with five initializers, as the rows
  // of UFUNC_TABLE below are.
  std::optional<std::string_view> signature = std::nullopt;

  // This returns a view of only the live loops. The slot past loop_count is left out, so callers
  // iterate over exactly the loops the row declares. For jv, with count 1, the span has one
  // element, "dD->D". Being constexpr and non-owning, the view points into the table's static
  // storage and stays valid for the program's lifetime.
  constexpr std::span<const LoopTypes> loops() const { return {loop_storage.data(), loop_count}; }
};

// This is the array bound of UFUNC_TABLE and must equal the number of rows written there. With
// more initializers than this bound the array fails to compile. With fewer, the trailing elements
// are silently value-initialized instead of raising an error. So adding or removing a row needs
// this constant changed in step.
inline constexpr std::size_t kTableSize = 71;

// As an inline constexpr variable, the table has one definition shared by every translation unit
// that includes this header, and it is built at compile time. Row order matters: it is the order
// of creation and of module attributes. The type strings use NumPy's type characters: 'd' float64,
// 'D' complex128, 'l' C long, with inputs before "->" and outputs after. In two-loop rows the
// second loop widens one or more real inputs to complex, for example sph_harm's "dddd->D" then
// "dddD->D", or wave_vector_z's "ddd->D" then "DDD->D".
inline constexpr UfuncSpec UFUNC_TABLE[kTableSize] = {
    {"jv", "jv", {loop_types("dD->D")}, 1,
     "jv(v, z, /, out=None, *, where=True)\n\n"
     "``J_v(z)``, the Bessel function of the first kind of real order ``v``.\n\n"
     "Mirrors ``quorix.special.jv``.\n\n"
     "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = pi``) at ``z < 0``, where quorix returns NaN for non-integer ``v``; ``ValueError`` for non-finite input, at a pole and on overflow."},
    {"yv", "yv", {loop_types("dD->D")}, 1,
     "yv(v, z, /, out=None, *, where=True)\n\n"
     "``Y_v(z)``, the Bessel function of the second kind of real order ``v``.\n\n"
     "Mirrors ``quorix.special.yv``.\n\n"
     "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = pi``) at ``z < 0``, where quorix returns NaN; ``ValueError`` for non-finite input, at ``z = 0`` and on overflow."},
    {"hankel1", "hankel1", {loop_types("dD->D")}, 1,
     "hankel1(v, z, /, out=None, *, where=True)\n\n"
     "``H1_v(z) = J_v(z) + i Y_v(z)``, the Hankel function of the first kind.\n\n"
     "Mirrors ``quorix.special.hankel1``.\n\n"
     "Differences from quorix: ``ValueError`` for non-finite input, at ``z = 0`` and on overflow, where quorix returns NaN or infinity."},
    {"hankel2", "hankel2", {loop_types("dD->D")}, 1,
     "hankel2(v, z, /, out=None, *, where=True)\n\n"
     "``H2_v(z) = J_v(z) - i Y_v(z)``, the Hankel function of the second kind.\n\n"
     "Mirrors ``quorix.special.hankel2``.\n\n"
     "Differences from quorix: ``ValueError`` for non-finite input, at ``z = 0`` and on overflow, where quorix returns NaN or infinity."},
    {"jv_d", "jv_d", {loop_types("dD->D")}, 1,
     "jv_d(v, z, /, out=None, *, where=True)\n\n"
     "``J_v'(z) = (J_(v-1)(z) - J_(v+1)(z)) / 2``, the derivative of ``J_v``.\n\n"
     "Mirrors ``quorix.special.jv_d``.\n\n"
     "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = pi``) at ``z < 0``, where quorix returns NaN for non-integer ``v``; ``ValueError`` for non-finite input, at a pole and on overflow."},
    {"yv_d", "yv_d", {loop_types("dD->D")}, 1,
     "yv_d(v, z, /, out=None, *, where=True)\n\n"
     "``Y_v'(z) = (Y_(v-1)(z) - Y_(v+1)(z)) / 2``, the derivative of ``Y_v``.\n\n"
     "Mirrors ``quorix.special.yv_d``.\n\n"
     "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = pi``) at ``z < 0``, where quorix returns NaN; ``ValueError`` for non-finite input, at ``z = 0`` and on overflow."},
    {"hankel1_d", "hankel1_d", {loop_types("dD->D")}, 1,
     "hankel1_d(v, z, /, out=None, *, where=True)\n\n"
     "``H1_v'(z) = (H1_(v-1)(z) - H1_(v+1)(z)) / 2``, the derivative of ``H1_v``.\n\n"
     "Mirrors ``quorix.special.hankel1_d``.\n\n"
     "Differences from quorix: ``ValueError`` for non-finite input, at ``z = 0`` and on overflow, where quorix returns NaN or infinity."},
    {"hankel2_d", "hankel2_d", {loop_types("dD->D")}, 1,
     "hankel2_d(v, z, /, out=None, *, where=True)\n\n"
     "``H2_v'(z) = (H2_(v-1)(z) - H2_(v+1)(z)) / 2``, the derivative of ``H2_v``.\n\n"
     "Mirrors ``quorix.special.hankel2_d``.\n\n"
     "Differences from quorix: ``ValueError`` for non-finite input, at ``z = 0`` and on overflow, where quorix returns NaN or infinity."},
    {"spherical_jn", "spherical_jn", {loop_types("dD->D")}, 1,
     "spherical_jn(n, z, /, out=None, *, where=True)\n\n"
     "``j_n(z) = sqrt(pi / (2 z)) J_(n+1/2)(z)``, the spherical Bessel function of the first kind.\n\n"
     "Mirrors ``quorix.special.spherical_jn`` with ``derivative=False``.\n\n"
     "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input and on overflow."},
    {"spherical_yn", "spherical_yn", {loop_types("dD->D")}, 1,
     "spherical_yn(n, z, /, out=None, *, where=True)\n\n"
     "``y_n(z) = sqrt(pi / (2 z)) Y_(n+1/2)(z)``, the spherical Bessel function of the second kind.\n\n"
     "Mirrors ``quorix.special.spherical_yn`` with ``derivative=False``.\n\n"
     "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input, at ``z = 0``, on overflow and for ``n = 0`` at ``|z|`` below about ``1e-162``."},
    {"spherical_hankel1", "spherical_hankel1", {loop_types("dD->D")}, 1,
     "spherical_hankel1(n, z, /, out=None, *, where=True)\n\n"
     "``h1_n(z) = j_n(z) + i y_n(z)``, the spherical Hankel function of the first kind.\n\n"
     "Mirrors ``quorix.special.spherical_hankel1``.\n\n"
     "Differences from quorix: ``ValueError`` at ``z = 0``, where quorix raises ``ZeroDivisionError``; also for non-finite input, on overflow and for ``n = 0`` at ``|z|`` below about ``1e-162``."},
    {"spherical_hankel2", "spherical_hankel2", {loop_types("dD->D")}, 1,
     "spherical_hankel2(n, z, /, out=None, *, where=True)\n\n"
     "``h2_n(z) = j_n(z) - i y_n(z)``, the spherical Hankel function of the second kind.\n\n"
     "Mirrors ``quorix.special.spherical_hankel2``.\n\n"
     "Differences from quorix: ``ValueError`` at ``z = 0``, where quorix raises ``ZeroDivisionError``; also for non-finite input, on overflow and for ``n = 0`` at ``|z|`` below about ``1e-162``."},
    {"spherical_jn_d", "spherical_jn_d", {loop_types("dD->D")}, 1,
     "spherical_jn_d(n, z, /, out=None, *, where=True)\n\n"
     "``j_n'(z) = (n j_(n-1)(z) - (n + 1) j_(n+1)(z)) / (2 n + 1)``, the derivative of ``j_n``.\n\n"
     "Mirrors ``quorix.special.spherical_jn_d``.\n\n"
     "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input and on overflow."},
    {"spherical_yn_d", "spherical_yn_d", {loop_types("dD->D")}, 1,
     "spherical_yn_d(n, z, /, out=None, *, where=True)\n\n"
     "``y_n'(z) = (n y_(n-1)(z) - (n + 1) y_(n+1)(z)) / (2 n + 1)``, the derivative of ``y_n``.\n\n"
     "Mirrors ``quorix.special.spherical_yn_d``.\n\n"
     "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input, at ``z = 0`` and on overflow."},
    {"spherical_hankel1_d", "spherical_hankel1_d", {loop_types("dD->D")}, 1,
     "spherical_hankel1_d(n, z, /, out=None, *, where=True)\n\n"
     "``h1_n'(z) = (n h1_(n-1)(z) - (n + 1) h1_(n+1)(z)) / (2 n + 1)``, the derivative of ``h1_n``.\n\n"
     "Mirrors ``quorix.special.spherical_hankel1_d``.\n\n"
     "Differences from quorix: ``ValueError`` at ``z = 0``, where quorix raises ``ZeroDivisionError``; also for non-finite input and on overflow."},
    {"spherical_hankel2_d", "spherical_hankel2_d", {loop_types("dD->D")}, 1,
     "spherical_hankel2_d(n, z, /, out=None, *, where=True)\n\n"
     "``h2_n'(z) = (n h2_(n-1)(z) - (n + 1) h2_(n+1)(z)) / (2 n + 1)``, the derivative of ``h2_n``.\n\n"
     "Mirrors ``quorix.special.spherical_hankel2_d``.\n\n"
     "Differences from quorix: ``ValueError`` at ``z = 0``, where quorix raises ``ZeroDivisionError``; also for non-finite input and on overflow."},
    {"lpmv", "lpmv", {loop_types("ddd->d"), loop_types("ddD->D")}, 2,
     "lpmv(m, v, z, /, out=None, *, where=True)\n\n"
     "``P_v^m(z)``, the associated Legendre function of order ``m`` and degree ``v``, with the branch cut at real ``|z| > 1``.\n\n"
     "Mirrors ``quorix.special.lpmv``.\n\n"
     "Differences from quorix: ``ValueError`` for degrees outside ``[0, 128]``, non-integer orders and non-finite ``z``. At real ``|z| > 1`` and an integer degree ``v >= |m| > 0``, where quorix returns NaN, this function returns the value for even ``m`` and raises ``ValueError`` for odd ``m``. A non-integer degree ``v > |m|`` needs ``z`` in ``(-1, 1]`` with zero imaginary part and raises ``ValueError`` elsewhere. With such a degree, quorix returns NaN or infinity at complex ``z`` and outside ``(-1, 1]``, except a value at real ``z > 1`` for ``m = 0``."},
    {"pi_fun", "pi_fun", {loop_types("ddD->D")}, 1,
     "pi_fun(l, m, x, /, out=None, *, where=True)\n\n"
     "``pi_lm(x) = m P_l^m(x) / sqrt(1 - x**2)``.\n\n"
     "Mirrors ``quorix.special.pi_fun``.\n\n"
     "Differences from quorix: complex128 results also for real ``x``, with values at real ``|x| > 1``, where quorix returns NaN; ``ValueError`` for degrees outside ``[0, 128]`` and non-finite ``x``."},
    {"tau_fun", "tau_fun", {loop_types("ddD->D")}, 1,
     "tau_fun(l, m, x, /, out=None, *, where=True)\n\n"
     "``tau_lm(x) = d P_l^m(cos(theta)) / d theta`` at ``x = cos(theta)``.\n\n"
     "Mirrors ``quorix.special.tau_fun``.\n\n"
     "Differences from quorix: complex128 results also for real ``x``, with values at real ``|x| > 1``, where quorix returns NaN unless ``l = |m| <= 1``; 0 for ``|m| > l``, where quorix returns, for example, ``tau_fun(0, -1, x) = 0.5``; ``ValueError`` for degrees outside ``[0, 128]`` and non-finite ``x``."},
    {"wignersmalld", "wignersmalld", {loop_types("dddD->D")}, 1,
     "wignersmalld(l, m, k, theta, /, out=None, *, where=True)\n\n"
     "``d^l_mk(theta)``, the Wigner small-d function.\n\n"
     "Mirrors ``quorix.special.wignersmalld``.\n\n"
     "Differences from quorix: complex128 results also for real ``theta``; degrees up to 128; ``ValueError`` for non-finite ``theta``."},
    {"wignerd", "wignerd", {loop_types("dddDDD->D")}, 1,
     "wignerd(l, m, k, phi, theta, psi, /, out=None, *, where=True)\n\n"
     "``D^l_mk(phi, theta, psi) = exp(-i m phi) d^l_mk(theta) exp(-i k psi)``, the Wigner D function.\n\n"
     "Mirrors ``quorix.special.wignerd``.\n\n"
     "Differences from quorix: complex ``phi`` and ``psi`` keep their imaginary parts, which quorix drops; degrees up to 128; ``ValueError`` for non-finite angles."},
    {"wigner3j", "wigner3j", {loop_types("dddddd->d")}, 1,
     "wigner3j(j1, j2, j3, m1, m2, m3, /, out=None, *, where=True)\n\n"
     "The Wigner 3j symbol ``(j1 j2 j3; m1 m2 m3)``, and 0 where the selection rules forbid it.\n\n"
     "Mirrors ``quorix.special.wigner3j``.\n\n"
     "Differences from quorix: labels within ``[-260, 260]``; each recurrence continues while the symbols grow, which keeps extreme orders accurate where quorix loses digits."},
    {"incgamma", "incgamma", {loop_types("dD->D")}, 1,
     "incgamma(l, z, /, out=None, *, where=True)\n\n"
     "``Gamma(l, z)``, the upper incomplete gamma function of integer or half-integer degree ``l``, with the branch cut on the negative real axis.\n\n"
     "Mirrors ``quorix.special.incgamma``.\n\n"
     "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = pi``) at ``z < 0``, where quorix returns NaN for half-integer ``l`` and for ``l <= 0``; ``|l|`` up to 128; ``ValueError`` for non-finite ``z``."},
    {"intkambe", "intkambe", {loop_types("dDD->D")}, 1,
     "intkambe(n, z, eta, /, out=None, *, where=True)\n\n"
     "``I_n(z, eta)``, the integral of ``t**n exp(-z**2 t**2 / 2 + 1 / (2 t**2))`` over ``t`` from ``eta`` to infinity: the Kambe integral of the Ewald lattice sums.\n\n"
     "Mirrors ``quorix.special.intkambe``.\n\n"
     "Differences from quorix: complex128 results also for real ``z`` and ``eta``; ``|n|`` up to 260; ``ValueError`` for non-finite input."},
    {"refractive_indices", "refractive_indices", {loop_types("ddd->d", 2), loop_types("DDD->D", 2)}, 2,
     "refractive_indices(epsilon, mu, kappa, /, out=None)\n\n"
     "``(sqrt(epsilon mu) - kappa, sqrt(epsilon mu) + kappa)``, the refractive indices of negative and positive helicity, with nonnegative imaginary parts.\n\n"
     "Mirrors ``quorix.misc.refractive_index``."},
    {"wave_vector_z", "wave_vector_z", {loop_types("ddd->D"), loop_types("DDD->D")}, 2,
     "wave_vector_z(kx, ky, k, /, out=None, *, where=True)\n\n"
     "``kz = sqrt(k**2 - kx**2 - ky**2)`` with ``Im(kz) >= 0``, and ``Re(kz) >= 0`` where ``kz`` is real.\n\n"
     "Mirrors ``quorix.misc.wave_vec_z``."},
    {"first_brillouin_1d", "firstbrillouin1d", {loop_types("dd->d")}, 1,
     "firstbrillouin1d(kpar, b, /, out=None, *, where=True)\n\n"
     "``kpar`` reduced to the first Brillouin zone ``(-b/2, b/2]`` of a lattice with reciprocal pitch ``b``.\n\n"
     "Mirrors ``quorix.misc.firstbrillouin1d``.\n\n"
     "Differences from quorix: broadcasts over arrays, where quorix takes scalars; ``ValueError`` unless ``b > 0`` and both arguments are finite, where quorix raises ``ZeroDivisionError`` for ``b = 0``, returns NaN for non-finite input and an unreduced value for ``b < 0``."},
    {"sph_harm", "sph_harm", {loop_types("dddd->D"), loop_types("dddD->D")}, 2,
     "sph_harm(m, l, phi, theta, /, out=None, *, where=True)\n\n"
     "``Y_lm(theta, phi) = N_lm P_l^m(cos(theta)) exp(i m phi)`` with ``N_lm = sqrt((2 l + 1) (l - m)! / (4 pi (l + m)!))``; the order of the arguments follows SciPy.\n\n"
     "Mirrors ``quorix.special.sph_harm``.\n\n"
     "Differences from quorix: 0 for ``|m| > l``, where quorix returns NaN at real ``theta``; degrees up to 128; ``ValueError`` for non-finite angles."},
    {"vsh_X", "vsh_X", {loop_types("lldd->D", 3), loop_types("llDd->D", 3)}, 2,
     "vsh_X(l, m, theta, phi, /, out=None)\n\n"
     "``X_lm(theta, phi)``, the vector spherical harmonic tangent to the sphere of the ``M`` waves, in spherical components ``(r, theta, phi)``.\n\n"
     "Mirrors ``quorix.special.vsh_X``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"vsh_Y", "vsh_Y", {loop_types("lldd->D", 3), loop_types("llDd->D", 3)}, 2,
     "vsh_Y(l, m, theta, phi, /, out=None)\n\n"
     "``Y_lm(theta, phi) = r_hat x X_lm(theta, phi)``, in spherical components ``(r, theta, phi)``.\n\n"
     "Mirrors ``quorix.special.vsh_Y``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"vsh_Z", "vsh_Z", {loop_types("lldd->D", 3), loop_types("llDd->D", 3)}, 2,
     "vsh_Z(l, m, theta, phi, /, out=None)\n\n"
     "``Z_lm(theta, phi) = i Y_lm(theta, phi) r_hat``, in spherical components ``(r, theta, phi)``.\n\n"
     "Mirrors ``quorix.special.vsh_Z``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"vsw_M", "vsw_M", {loop_types("llDdd->D", 3), loop_types("llDDd->D", 3)}, 2,
     "vsw_M(l, m, x, theta, phi, /, out=None)\n\n"
     "``M_lm(x, theta, phi) = h_l(x) X_lm(theta, phi)``, the singular vector spherical wave ``M`` at ``x = k r``, in spherical components ``(r, theta, phi)``.\n\n"
     "Mirrors ``quorix.special.vsw_M``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` at ``x = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"vsw_N", "vsw_N", {loop_types("llDdd->D", 3), loop_types("llDDd->D", 3)}, 2,
     "vsw_N(l, m, x, theta, phi, /, out=None)\n\n"
     "``N_lm(x, theta, phi)``, the curl of ``M_lm`` with respect to ``x = k r``: the singular vector spherical wave ``N``, in spherical components ``(r, theta, phi)``.\n\n"
     "Mirrors ``quorix.special.vsw_N``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` at ``x = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"vsw_A", "vsw_A", {loop_types("llDddl->D", 3), loop_types("llDDdl->D", 3)}, 2,
     "vsw_A(l, m, x, theta, phi, p, /, out=None)\n\n"
     "``A_lm(x, theta, phi) = (N_lm +- M_lm) / sqrt(2)``, the singular vector spherical wave of helicity ``p`` (1 positive, 0 negative), in spherical components ``(r, theta, phi)``.\n\n"
     "Mirrors ``quorix.special.vsw_A``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` at ``x = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"vsw_rM", "vsw_rM", {loop_types("llDdd->D", 3), loop_types("llDDd->D", 3)}, 2,
     "vsw_rM(l, m, x, theta, phi, /, out=None)\n\n"
     "``M_lm(x, theta, phi) = j_l(x) X_lm(theta, phi)``, the regular vector spherical wave ``M`` at ``x = k r``, in spherical components ``(r, theta, phi)``.\n\n"
     "Mirrors ``quorix.special.vsw_rM``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"vsw_rN", "vsw_rN", {loop_types("llDdd->D", 3), loop_types("llDDd->D", 3)}, 2,
     "vsw_rN(l, m, x, theta, phi, /, out=None)\n\n"
     "``N_lm(x, theta, phi)``, the curl of ``M_lm`` with respect to ``x = k r``: the regular vector spherical wave ``N``, in spherical components ``(r, theta, phi)``.\n\n"
     "Mirrors ``quorix.special.vsw_rN``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"vsw_rA", "vsw_rA", {loop_types("llDddl->D", 3), loop_types("llDDdl->D", 3)}, 2,
     "vsw_rA(l, m, x, theta, phi, p, /, out=None)\n\n"
     "``A_lm(x, theta, phi) = (N_lm +- M_lm) / sqrt(2)``, the regular vector spherical wave of helicity ``p`` (1 positive, 0 negative), in spherical components ``(r, theta, phi)``.\n\n"
     "Mirrors ``quorix.special.vsw_rA``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"vcw_M", "vcw_M", {loop_types("dlDdd->D", 3)}, 1,
     "vcw_M(kz, m, xrho, phi, z, /, out=None)\n\n"
     "``M_kzm(xrho, phi, z)``, the singular vector cylindrical wave ``M`` built on ``H_m(xrho) exp(i (kz z + m phi))`` with ``xrho = k_rho rho``, in cylindrical components ``(rho, phi, z)``.\n\n"
     "Mirrors ``quorix.special.vcw_M``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"vcw_N", "vcw_N", {loop_types("dlDddD->D", 3)}, 1,
     "vcw_N(kz, m, xrho, phi, z, k, /, out=None)\n\n"
     "``N_kzm(xrho, phi, z)``, the curl of ``M_kzm`` divided by ``k``: the singular vector cylindrical wave ``N``, in cylindrical components ``(rho, phi, z)``.\n\n"
     "Mirrors ``quorix.special.vcw_N``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0`` and ``k = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"vcw_A", "vcw_A", {loop_types("dlDddDl->D", 3)}, 1,
     "vcw_A(kz, m, xrho, phi, z, k, pol, /, out=None)\n\n"
     "``A_kzm = (N_kzm +- M_kzm) / sqrt(2)``, the singular vector cylindrical wave of helicity ``pol`` (1 positive, 0 negative), in cylindrical components ``(rho, phi, z)``.\n\n"
     "Mirrors ``quorix.special.vcw_A``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0`` and ``k = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"vcw_rM", "vcw_rM", {loop_types("dlDdd->D", 3)}, 1,
     "vcw_rM(kz, m, xrho, phi, z, /, out=None)\n\n"
     "``M_kzm(xrho, phi, z)``, the regular vector cylindrical wave ``M`` built on ``J_m(xrho) exp(i (kz z + m phi))`` with ``xrho = k_rho rho``, in cylindrical components ``(rho, phi, z)``.\n\n"
     "Mirrors ``quorix.special.vcw_rM``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."},
    {"vcw_rN", "vcw_rN", {loop_types("dlDddD->D", 3)}, 1,
     "vcw_rN(kz, m, xrho, phi, z, k, /, out=None)\n\n"
     "``N_kzm(xrho, phi, z)``, the curl of ``M_kzm`` divided by ``k``: the regular vector cylindrical wave ``N``, in cylindrical components ``(rho, phi, z)``.\n\n"
     "Mirrors ``quorix.special.vcw_rN``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``k = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"vcw_rA", "vcw_rA", {loop_types("dlDddDl->D", 3)}, 1,
     "vcw_rA(kz, m, xrho, phi, z, k, pol, /, out=None)\n\n"
     "``A_kzm = (N_kzm +- M_kzm) / sqrt(2)``, the regular vector cylindrical wave of helicity ``pol`` (1 positive, 0 negative), in cylindrical components ``(rho, phi, z)``.\n\n"
     "Mirrors ``quorix.special.vcw_rA``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``k = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"tl_vcw", "tl_vcw", {loop_types("dldlDdd->D")}, 1,
     "tl_vcw(kz1, mu, kz2, m, xrho, phi, z, /, out=None, *, where=True)\n\n"
     "``H_(m-mu)(xrho) exp(i ((m - mu) phi + kz1 z))`` for ``kz1 == kz2``, else 0: the coefficient from singular to regular vector cylindrical waves.\n\n"
     "Mirrors ``quorix.special.tl_vcw``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0``, where quorix returns NaN, and for non-finite input."},
    {"tl_vcw_r", "tl_vcw_r", {loop_types("dldlddd->D"), loop_types("dldlDdd->D")}, 2,
     "tl_vcw_r(kz1, mu, kz2, m, xrho, phi, z, /, out=None, *, where=True)\n\n"
     "``J_(m-mu)(xrho) exp(i ((m - mu) phi + kz1 z))`` for ``kz1 == kz2``, else 0: the coefficient between vector cylindrical waves of one kind.\n\n"
     "Mirrors ``quorix.special.tl_vcw_r``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."},
    {"sw_rotate", "sw_rotate", {loop_types("llllllddd->D")}, 1,
     "sw_rotate(lambda_, mu, pol, l, m, qol, phi, theta, psi, /, out=None, *, where=True)\n\n"
     "``D^l_(mu m)(phi, theta, psi)`` for ``lambda_ == l`` and ``pol == qol``, else 0: the coefficient that rotates the spherical mode ``(l, m, qol)`` into ``(lambda_, mu, pol)`` by the z-y-z Euler angles.\n\n"
     "Mirrors ``quorix.sw.rotate``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"cw_rotate", "cw_rotate", {loop_types("dlldlld->D")}, 1,
     "cw_rotate(kz, mu, pol, qz, m, qol, phi, /, out=None, *, where=True)\n\n"
     "``exp(-i m phi)`` for equal labels ``(kz, mu, pol) == (qz, m, qol)``, else 0: the coefficient that rotates a cylindrical mode about the z axis.\n\n"
     "Mirrors ``quorix.cw.rotate``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."},
    {"sw_periodic_to_pw_h", "sw_periodic_to_pw_h", {loop_types("dddlllld->D"), loop_types("ddDlllld->D")}, 2,
     "sw_periodic_to_pw_h(kx, ky, kz, pol, l, m, qol, area, /, out=None, *, where=True)\n\n"
     "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice in the xy plane of singular spherical waves ``(l, m, qol)``, with unit cell area ``area``, in the helicity basis.\n\n"
     "Mirrors ``quorix.sw.periodic_to_pw`` with ``poltype='helicity'``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for ``area = 0`` and a zero wave vector, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"sw_periodic_to_pw_p", "sw_periodic_to_pw_p", {loop_types("dddlllld->D"), loop_types("ddDlllld->D")}, 2,
     "sw_periodic_to_pw_p(kx, ky, kz, pol, l, m, qol, area, /, out=None, *, where=True)\n\n"
     "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice in the xy plane of singular spherical waves ``(l, m, qol)``, with unit cell area ``area``, in the parity basis.\n\n"
     "Mirrors ``quorix.sw.periodic_to_pw`` with ``poltype='parity'``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for ``area = 0`` and a zero wave vector, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"cw_periodic_to_pw", "periodic_to_pw", {loop_types("dddldlld->D"), loop_types("dDdldlld->D")}, 2,
     "periodic_to_pw(kx, ky, kz, pol, qz, m, qol, area, /, out=None, *, where=True)\n\n"
     "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice on the x axis of singular cylindrical waves ``(qz, m, qol)`` with period ``area``.\n\n"
     "Mirrors ``quorix.cw.periodic_to_pw``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at a diffraction threshold (``ky = 0``), where quorix returns a large finite value; ``ValueError`` for ``area = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"sw_periodic_to_cw_h", "sw_periodic_to_cw_h", {loop_types("dlllllDd->D")}, 1,
     "sw_periodic_to_cw_h(kz, m, pol, l, mu, qol, k, area, /, out=None, *, where=True)\n\n"
     "The amplitude of the singular cylindrical wave ``(kz, m, pol)`` in the field of a lattice on the z axis of singular spherical waves ``(l, mu, qol)`` with wavenumber ``k`` and period ``area``, in the helicity basis.\n\n"
     "Mirrors ``quorix.sw.periodic_to_cw`` with ``poltype='helicity'``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for ``k = 0`` and ``area = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"sw_periodic_to_cw_p", "sw_periodic_to_cw_p", {loop_types("dlllllDd->D")}, 1,
     "sw_periodic_to_cw_p(kz, m, pol, l, mu, qol, k, area, /, out=None, *, where=True)\n\n"
     "The amplitude of the singular cylindrical wave ``(kz, m, pol)`` in the field of a lattice on the z axis of singular spherical waves ``(l, mu, qol)`` with wavenumber ``k`` and period ``area``, in the parity basis.\n\n"
     "Mirrors ``quorix.sw.periodic_to_cw`` with ``poltype='parity'``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for ``k = 0`` and ``area = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"sw_translate_sh", "sw_translate_sh", {loop_types("llllllddd->D"), loop_types("llllllDdd->D")}, 2,
     "sw_translate_sh(lambda_, mu, pol, l, m, qol, kr, theta, phi, /, out=None, *, where=True)\n\n"
     "The coefficient that translates the singular spherical wave ``(l, m, qol)`` into the regular wave ``(lambda_, mu, pol)`` across the displacement ``(kr, theta, phi)``, in the helicity basis.\n\n"
     "Mirrors ``quorix.sw.translate`` with ``poltype='helicity'`` and ``singular=True``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"sw_translate_rh", "sw_translate_rh", {loop_types("llllllddd->D"), loop_types("llllllDdd->D")}, 2,
     "sw_translate_rh(lambda_, mu, pol, l, m, qol, kr, theta, phi, /, out=None, *, where=True)\n\n"
     "The coefficient that translates the spherical wave ``(l, m, qol)`` into the wave ``(lambda_, mu, pol)`` of the same kind across the displacement ``(kr, theta, phi)``, in the helicity basis.\n\n"
     "Mirrors ``quorix.sw.translate`` with ``poltype='helicity'`` and ``singular=False``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"sw_translate_sp", "sw_translate_sp", {loop_types("llllllddd->D"), loop_types("llllllDdd->D")}, 2,
     "sw_translate_sp(lambda_, mu, pol, l, m, qol, kr, theta, phi, /, out=None, *, where=True)\n\n"
     "The coefficient that translates the singular spherical wave ``(l, m, qol)`` into the regular wave ``(lambda_, mu, pol)`` across the displacement ``(kr, theta, phi)``, in the parity basis.\n\n"
     "Mirrors ``quorix.sw.translate`` with ``poltype='parity'`` and ``singular=True``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"sw_translate_rp", "sw_translate_rp", {loop_types("llllllddd->D"), loop_types("llllllDdd->D")}, 2,
     "sw_translate_rp(lambda_, mu, pol, l, m, qol, kr, theta, phi, /, out=None, *, where=True)\n\n"
     "The coefficient that translates the spherical wave ``(l, m, qol)`` into the wave ``(lambda_, mu, pol)`` of the same kind across the displacement ``(kr, theta, phi)``, in the parity basis.\n\n"
     "Mirrors ``quorix.sw.translate`` with ``poltype='parity'`` and ``singular=False``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"cw_translate_s", "cw_translate_s", {loop_types("dlldllddd->D"), loop_types("dlldllDdd->D")}, 2,
     "cw_translate_s(kz, mu, pol, qz, m, qol, krr, phi, z, /, out=None, *, where=True)\n\n"
     "The coefficient that translates the singular cylindrical wave ``(qz, m, qol)`` into the regular wave ``(kz, mu, pol)`` across the displacement ``(krr, phi, z)``: ``tl_vcw`` for ``pol == qol``, else 0.\n\n"
     "Mirrors ``quorix.cw.translate`` with ``singular=True``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``krr = 0``, where quorix returns NaN, and for non-finite input."},
    {"cw_translate_r", "cw_translate_r", {loop_types("dlldllddd->D"), loop_types("dlldllDdd->D")}, 2,
     "cw_translate_r(kz, mu, pol, qz, m, qol, krr, phi, z, /, out=None, *, where=True)\n\n"
     "The coefficient that translates the cylindrical wave ``(qz, m, qol)`` into the wave ``(kz, mu, pol)`` of the same kind across the displacement ``(krr, phi, z)``: ``tl_vcw_r`` for ``pol == qol``, else 0.\n\n"
     "Mirrors ``quorix.cw.translate`` with ``singular=False``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."},
    {"pw_to_sw_h", "pw_to_sw_h", {loop_types("llldddl->D"), loop_types("lllDDDl->D")}, 2,
     "pw_to_sw_h(l, m, polsw, kx, ky, kz, polpw, /, out=None, *, where=True)\n\n"
     "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the plane wave ``(kx, ky, kz, polpw)``, in the helicity basis.\n\n"
     "Mirrors ``quorix.pw.to_sw`` with ``poltype='helicity'``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"pw_to_sw_p", "pw_to_sw_p", {loop_types("llldddl->D"), loop_types("lllDDDl->D")}, 2,
     "pw_to_sw_p(l, m, polsw, kx, ky, kz, polpw, /, out=None, *, where=True)\n\n"
     "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the plane wave ``(kx, ky, kz, polpw)``, in the parity basis.\n\n"
     "Mirrors ``quorix.pw.to_sw`` with ``poltype='parity'``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"pw_to_cw", "to_cw", {loop_types("dlldddl->D"), loop_types("dlldDdl->D")}, 2,
     "to_cw(kzcw, m, polcw, kx, ky, kzpw, polpw, /, out=None, *, where=True)\n\n"
     "The amplitude of the regular cylindrical wave ``(kzcw, m, polcw)`` in the plane wave ``(kx, ky, kzpw, polpw)``, and 0 unless ``kzcw == kzpw``.\n\n"
     "Mirrors ``quorix.pw.to_cw``.\n\n"
     "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."},
    {"cw_to_sw_h", "cw_to_sw_h", {loop_types("llldllD->D")}, 1,
     "cw_to_sw_h(l, m, polsw, kz, mu, polcw, k, /, out=None, *, where=True)\n\n"
     "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the regular cylindrical wave ``(kz, mu, polcw)`` of wavenumber ``k``, in the helicity basis.\n\n"
     "Mirrors ``quorix.cw.to_sw`` with ``poltype='helicity'``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for ``k = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"cw_to_sw_p", "cw_to_sw_p", {loop_types("llldllD->D")}, 1,
     "cw_to_sw_p(l, m, polsw, kz, mu, polcw, k, /, out=None, *, where=True)\n\n"
     "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the regular cylindrical wave ``(kz, mu, polcw)`` of wavenumber ``k``, in the parity basis.\n\n"
     "Mirrors ``quorix.cw.to_sw`` with ``poltype='parity'``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for ``k = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"pw_permute_xyz_h", "pw_permute_xyz_h", {loop_types("dddll->D"), loop_types("DDDll->D")}, 2,
     "pw_permute_xyz_h(kx, ky, kz, p, q, /, out=None, *, where=True)\n\n"
     "The amplitude of polarization ``p`` after one cyclic permutation of the Cartesian axes, for the plane wave ``(kx, ky, kz)`` of polarization ``q``, in the helicity basis.\n\n"
     "Mirrors ``quorix.pw.permute_xyz`` with ``poltype='helicity'`` and ``inverse=False``.\n\n"
     "Differences from quorix: ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input."},
    {"pw_permute_xyz_p", "pw_permute_xyz_p", {loop_types("dddll->D"), loop_types("DDDll->D")}, 2,
     "pw_permute_xyz_p(kx, ky, kz, p, q, /, out=None, *, where=True)\n\n"
     "The amplitude of polarization ``p`` after one cyclic permutation of the Cartesian axes, for the plane wave ``(kx, ky, kz)`` of polarization ``q``, in the parity basis.\n\n"
     "Mirrors ``quorix.pw.permute_xyz`` with ``poltype='parity'`` and ``inverse=False``.\n\n"
     "Differences from quorix: ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input."},
    {"pw_permute_xyz_inverse_h", "pw_permute_xyz_inverse_h", {loop_types("dddll->D"), loop_types("DDDll->D")}, 2,
     "pw_permute_xyz_inverse_h(kx, ky, kz, p, q, /, out=None, *, where=True)\n\n"
     "The amplitude of polarization ``p`` after the inverse cyclic permutation of the Cartesian axes, for the plane wave ``(kx, ky, kz)`` of polarization ``q``, in the helicity basis.\n\n"
     "Mirrors ``quorix.pw.permute_xyz`` with ``poltype='helicity'`` and ``inverse=True``.\n\n"
     "Differences from quorix: ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input."},
    {"pw_permute_xyz_inverse_p", "pw_permute_xyz_inverse_p", {loop_types("dddll->D"), loop_types("DDDll->D")}, 2,
     "pw_permute_xyz_inverse_p(kx, ky, kz, p, q, /, out=None, *, where=True)\n\n"
     "The amplitude of polarization ``p`` after the inverse cyclic permutation of the Cartesian axes, for the plane wave ``(kx, ky, kz)`` of polarization ``q``, in the parity basis.\n\n"
     "Mirrors ``quorix.pw.permute_xyz`` with ``poltype='parity'`` and ``inverse=True``.\n\n"
     "Differences from quorix: ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input."},
    {"tl_vsw_A", "tl_vsw_A", {loop_types("llllDdd->D"), loop_types("llllDDd->D")}, 2,
     "tl_vsw_A(lambda_, mu, l, m, x, theta, phi, /, out=None, *, where=True)\n\n"
     "The translation coefficient ``A`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of equal parity, from singular to regular vector spherical waves, across the displacement ``(x, theta, phi)`` with ``x = k r``.\n\n"
     "Mirrors ``quorix.special.tl_vsw_A``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` at ``x = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"tl_vsw_B", "tl_vsw_B", {loop_types("llllDdd->D"), loop_types("llllDDd->D")}, 2,
     "tl_vsw_B(lambda_, mu, l, m, x, theta, phi, /, out=None, *, where=True)\n\n"
     "The translation coefficient ``B`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of opposite parity, from singular to regular vector spherical waves, across the displacement ``(x, theta, phi)`` with ``x = k r``.\n\n"
     "Mirrors ``quorix.special.tl_vsw_B``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` at ``x = 0``, where quorix raises ``ZeroDivisionError``, and for non-finite input."},
    {"tl_vsw_rA", "tl_vsw_rA", {loop_types("llllDdd->D"), loop_types("llllDDd->D")}, 2,
     "tl_vsw_rA(lambda_, mu, l, m, x, theta, phi, /, out=None, *, where=True)\n\n"
     "The translation coefficient ``A`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of equal parity, between vector spherical waves of one kind, across the displacement ``(x, theta, phi)`` with ``x = k r``.\n\n"
     "Mirrors ``quorix.special.tl_vsw_rA``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
    {"tl_vsw_rB", "tl_vsw_rB", {loop_types("llllDdd->D"), loop_types("llllDDd->D")}, 2,
     "tl_vsw_rB(lambda_, mu, l, m, x, theta, phi, /, out=None, *, where=True)\n\n"
     "The translation coefficient ``B`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of opposite parity, between vector spherical waves of one kind, across the displacement ``(x, theta, phi)`` with ``x = k r``.\n\n"
     "Mirrors ``quorix.special.tl_vsw_rB``.\n\n"
     "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."},
};

}  // namespace quorix_py::ufunc
