"""Exact Wigner 3j symbols from the Racah sum in integer arithmetic.

racah(j1, j2, j3, m1, m2, m3) returns (sign, num, den) with the symbol equal to
sign * sqrt(num / den); num is 0 exactly when the symbol vanishes (a selection
rule, or an accidental zero of the alternating sum). Edmonds (3.7.3):

    (j1 j2 j3; m1 m2 m3) = (-1)^(j1 - j2 - m3) sqrt(Delta (j1+m1)! (j1-m1)! (j2+m2)! (j2-m2)! (j3+m3)! (j3-m3)!)
        sum_k (-1)^k / (k! (j3-j2+m1+k)! (j3-j1-m2+k)! (j1+j2-j3-k)! (j1-m1-k)! (j2+m2-k)!),
    Delta = (j1+j2-j3)! (j1-j2+j3)! (-j1+j2+j3)! / (j1+j2+j3+1)!.

The sum is formed over one common integer denominator, so it is exact.
"""
import math
from functools import lru_cache


@lru_cache(maxsize=None)
def fac(n):
    return math.factorial(n)


def racah(j1, j2, j3, m1, m2, m3):
    if (m1 + m2 + m3 != 0 or min(j1, j2, j3) < 0 or j3 < abs(j1 - j2) or j3 > j1 + j2 or abs(m1) > j1
            or abs(m2) > j2 or abs(m3) > j3):
        return 0, 0, 1
    a = (j3 - j2 + m1, j3 - j1 - m2, j1 + j2 - j3, j1 - m1, j2 + m2)
    kmin = max(0, -a[0], -a[1])
    kmax = min(a[2], a[3], a[4])
    common = (fac(kmax) * fac(a[0] + kmax) * fac(a[1] + kmax) * fac(a[2] - kmin) * fac(a[3] - kmin)
              * fac(a[4] - kmin))
    total = 0
    for k in range(kmin, kmax + 1):
        term = common // (fac(k) * fac(a[0] + k) * fac(a[1] + k) * fac(a[2] - k) * fac(a[3] - k) * fac(a[4] - k))
        total += -term if k & 1 else term
    if total == 0:
        return 0, 0, 1
    sign = 1 if total > 0 else -1
    if (j1 - j2 - m3) & 1:
        sign = -sign
    num = (fac(j1 + j2 - j3) * fac(j1 - j2 + j3) * fac(-j1 + j2 + j3) * fac(j1 + m1) * fac(j1 - m1) * fac(j2 + m2)
           * fac(j2 - m2) * fac(j3 + m3) * fac(j3 - m3) * total * total)
    den = fac(j1 + j2 + j3 + 1) * common * common
    return sign, num, den


def value(j1, j2, j3, m1, m2, m3):
    """The symbol correctly rounded to double (up to the last bit of the
    integer square root), 0.0 for an exact zero."""
    sign, num, den = racah(j1, j2, j3, m1, m2, m3)
    if num == 0:
        return 0.0
    shift = 2 * 64 - (num.bit_length() - den.bit_length())
    shift += shift & 1
    q = (num << shift) // den if shift >= 0 else num // (den << -shift)
    return sign * math.ldexp(float(math.isqrt(q)), -shift // 2)
