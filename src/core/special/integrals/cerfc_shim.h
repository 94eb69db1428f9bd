/* C interface of the complex complementary error function (libcerf). */
#ifndef QUORIX_CORE_SPECIAL_INTEGRALS_CERFC_SHIM_H
#define QUORIX_CORE_SPECIAL_INTEGRALS_CERFC_SHIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* erfc(re + i im) -> (*out_re, *out_im). */
void quorix_cerfc(double re, double im, double* out_re, double* out_im);

#ifdef __cplusplus
}
#endif

#endif
