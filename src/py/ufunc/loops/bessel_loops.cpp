// Loops of the sixteen Bessel and Hankel ufuncs: (order, z) -> the value or
// the first derivative of J, Y, H1 or H2, cylindrical or spherical. The
// kernel checks the order and z and reports every failure; the loops pass
// both unchanged.
#include <cmath>
#include <cstring>

#include "core/special/bessel/kernel.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

using quorix_core::special::bessel::BesselKind;

inline constexpr std::uint64_t kBesselThreshold = 64;

template <BesselKind Kind, bool Spherical, std::uint8_t Derivative>
struct BesselElement {
  Result<cplx> operator()(char* const* args, const std::intptr_t* steps, std::uint64_t i) const {
    return quorix_core::special::bessel::bessel(Kind, Spherical, Derivative, read<double>(args, steps, 0, i),
                                                read<cplx>(args, steps, 1, i));
  }
};

// Consecutive elements with one argument and orders rising by one (integer or
// half-integer, as when an order array meets a column of arguments) come
// from one recurrence over the orders; H1 of integer orders at two
// consecutive different arguments, and J of integer orders at the next two
// elements that take the same path of the library (forward from orders 0 and
// 1, or Miller's run), from two recurrences side by side; the rest element by
// element.
template <BesselKind Kind, bool Spherical, std::uint8_t Derivative>
struct BesselRuns {
  static constexpr std::uint64_t size = 128;
  static_assert(size <= quorix_core::special::bessel::kRunMax);

  bool operator()(char* const* args, const std::intptr_t* steps, std::uint64_t begin, std::uint64_t end,
                  cplx* values) const {
    const BesselElement<Kind, Spherical, Derivative> element;
    std::uint64_t i = begin;
    // J: an element of path p (1, 2) at waiter[p - 1] waits for a partner.
    bool waiting[2] = {false, false};
    std::uint64_t waiter[2] = {0, 0};
    while (i < end) {
      const double order = read<double>(args, steps, 0, i);
      const cplx z = read<cplx>(args, steps, 1, i);
      if constexpr (Kind == BesselKind::H1 && !Spherical && Derivative == 0) {
        // Two elements at different arguments: their recurrences side by side
        // (same values; any failure is left to the element path below).
        if (i + 1 < end) {
          const double orders[2] = {order, read<double>(args, steps, 0, i + 1)};
          const cplx zs[2] = {z, read<cplx>(args, steps, 1, i + 1)};
          if (std::memcmp(&zs[0], &zs[1], sizeof(cplx)) != 0 &&
              quorix_core::special::bessel::hankel1_pair(orders, zs, values + (i - begin))) {
            i += 2;
            continue;
          }
        }
      }
      if constexpr (Kind == BesselKind::J && !Spherical && Derivative == 0) {
        // An integer-order element on one of the library's two paths that
        // pair (J forward from orders 0 and 1 below the turning point, or
        // Miller's run above it: 2 < |z| < 4096 outside the power series) and
        // not the start of an order run waits for the next element of the
        // same path, and the two recurrences go side by side; the elements
        // between go their own way. A cheap test on |z|^2 first, then the
        // library's own. A pair the library declines (a failure) goes to the
        // element path, which the driver then reports element by element,
        // lowest first.
        const double a2 = z.real() * z.real() + z.imag() * z.imag();
        const int path = order >= 0.0 && order <= 1000.0 && order == std::trunc(order) && a2 > 4.0 &&
                                 a2 < 4096.0 * 4096.0 && 0.25 * a2 > order + 1.0 &&
                                 !(i + 1 < end &&
                                   std::memcmp(args[1] + static_cast<std::intptr_t>(i + 1) * steps[1],
                                               args[1] + static_cast<std::intptr_t>(i) * steps[1], sizeof(cplx)) == 0)
                             ? quorix_core::special::bessel::besselj_pair_path(order, z)
                             : 0;
        if (path != 0) {
          const int p = path - 1;
          if (!waiting[p]) {
            waiting[p] = true;
            waiter[p] = i++;
            continue;
          }
          waiting[p] = false;
          const double orders[2] = {read<double>(args, steps, 0, waiter[p]), order};
          const cplx zs[2] = {read<cplx>(args, steps, 1, waiter[p]), z};
          cplx pair[2];
          if (!quorix_core::special::bessel::besselj_pair(orders, zs, pair)) return false;
          values[waiter[p] - begin] = pair[0];
          values[i - begin] = pair[1];
          ++i;
          continue;
        }
      }
      std::uint64_t stop = i + 1;
      if (2.0 * order == std::trunc(2.0 * order)) {
        while (stop < end && read<double>(args, steps, 0, stop) == order + static_cast<double>(stop - i) &&
               std::memcmp(args[1] + static_cast<std::intptr_t>(stop) * steps[1],
                           args[1] + static_cast<std::intptr_t>(i) * steps[1], sizeof(cplx)) == 0)
          ++stop;
      }
      if (stop - i < 3 || !quorix_core::special::bessel::bessel_run(Kind, Spherical, Derivative, order, z,
                                                                    stop - i, values + (i - begin))) {
        for (std::uint64_t k = i; k < stop; ++k) {
          Result<cplx> v = element(args, steps, k);
          if (!v) return false;
          values[k - begin] = *v;
        }
      }
      i = stop;
    }
    for (int p = 0; p < 2; ++p) {
      if (!waiting[p]) continue;
      Result<cplx> v = element(args, steps, waiter[p]);
      if (!v) return false;
      values[waiter[p] - begin] = *v;
    }
    return true;
  }
};

template <BesselKind Kind, bool Spherical, std::uint8_t Derivative>
void bessel_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps) {
  driven_block_loop<cplx, 2, BesselElement<Kind, Spherical, Derivative>, BesselRuns<Kind, Spherical, Derivative>>(
      args, dimensions, steps, Fixed<kBesselThreshold>{});
}

}  // namespace

#define QX_BESSEL_LOOP(name, kind, spherical, derivative)                                             \
  void name(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {        \
    bessel_loop<BesselKind::kind, spherical, derivative>(args, dimensions, steps);                    \
  }

QX_BESSEL_LOOP(jv_loop, J, false, 0)
QX_BESSEL_LOOP(yv_loop, Y, false, 0)
QX_BESSEL_LOOP(hankel1_loop, H1, false, 0)
QX_BESSEL_LOOP(hankel2_loop, H2, false, 0)
QX_BESSEL_LOOP(jv_d_loop, J, false, 1)
QX_BESSEL_LOOP(yv_d_loop, Y, false, 1)
QX_BESSEL_LOOP(hankel1_d_loop, H1, false, 1)
QX_BESSEL_LOOP(hankel2_d_loop, H2, false, 1)
QX_BESSEL_LOOP(spherical_jn_loop, J, true, 0)
QX_BESSEL_LOOP(spherical_yn_loop, Y, true, 0)
QX_BESSEL_LOOP(spherical_hankel1_loop, H1, true, 0)
QX_BESSEL_LOOP(spherical_hankel2_loop, H2, true, 0)
QX_BESSEL_LOOP(spherical_jn_d_loop, J, true, 1)
QX_BESSEL_LOOP(spherical_yn_d_loop, Y, true, 1)
QX_BESSEL_LOOP(spherical_hankel1_d_loop, H1, true, 1)
QX_BESSEL_LOOP(spherical_hankel2_d_loop, H2, true, 1)

#undef QX_BESSEL_LOOP

}  // namespace quorix_py::ufunc::loops
