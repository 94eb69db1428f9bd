// Two doubles in one vector register, for complex arithmetic on (Re, Im)
// pairs that rounds exactly as the scalar formulas: with t = s1 + i s2 given
// as the vectors (Re t, Re t) and (-Im t, Im t), v s1 + swap(v) s2 is
// (Re v Re t - Im v Im t, Im v Re t + Re v Im t), the plain product mul(v, t).
#pragma once

#include "platform/bessel/detail.hpp"

namespace cbessel::detail {

typedef double v2 __attribute__((vector_size(16)));

inline v2 load(const double* a) {
  v2 v;
  __builtin_memcpy(&v, a, sizeof v);
  return v;
}
inline v2 swap(v2 v) { return __builtin_shuffle(v, v, (__attribute__((vector_size(16))) long long){1, 0}); }
inline v2 as_v2(complex v) { return v2{v.real(), v.imag()}; }
inline complex as_complex(v2 v) { return {v[0], v[1]}; }

}  // namespace cbessel::detail
