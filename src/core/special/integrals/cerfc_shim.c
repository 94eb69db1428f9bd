/* The complex complementary error function of libcerf, behind a plain C
 * interface: libcerf's header speaks C99 `double _Complex`, which C++ cannot
 * include. libcerf evaluates erfc to full double precision for every finite
 * complex argument. */
#include <cerf.h>
#include <complex.h>

#include "core/special/integrals/cerfc_shim.h"

void quorix_cerfc(double re, double im, double* out_re, double* out_im) {
  const double _Complex w = cerfc(CMPLX(re, im));
  *out_re = __real__ w;
  *out_im = __imag__ w;
}
