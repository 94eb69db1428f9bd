#!/usr/bin/env python3
"""Reference values of the upper incomplete gamma function and the Kambe
integrals, computed with mpmath at 50 digits and rounded to double.

    .venv/bin/python tests/core/integrals/make_reference.py

writes gamma_reference.txt, gamma_seams_reference.txt, kambe_reference.txt,
kambe_left_reference.txt, kambe_extreme_reference.txt, kambe_switch_reference.txt,
kambe_beyond_range_reference.txt and kambe_coefficients_reference.txt next to this script (names as
arguments, e.g. `seams`, regenerate only those).
Gamma: mpmath.gammainc(s, z) (upper, unregularised, principal branch).
Kambe: mpmath.quad of the definition
    I_n(z, eta) = int_eta^inf t^n exp(-z^2 t^2 / 2 + 1 / (2 t^2)) dt
along the straight segment from eta to a point on the positive real axis,
then along the axis, for Re z^2 > 0. Coefficients: v^m / m! with
v = 1/(2 eta^2), the series coefficients of a small split. The references
share no code with the library. Every number is written with repr() (round-trips exactly).
"""
import cmath
import math
import multiprocessing as mp_pool
import os
import sys

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
DPS = 50

# Degrees -128 ... 128 in halves; radii 1e-3 ... 1e3; angles over the whole
# plane (the upper side of the cut at pi; the lower side is conj symmetry).
DEGREES = [k / 2 for k in range(-256, 257)]
RADII = [1e-3, 1e-2, 0.1, 0.7, 1.0, 3.0, 10.0, 60.0, 1e3]
ANGLES = [k * math.pi / 4 for k in range(-3, 5)] + [0.3, 2.9, -2.9]


def points():
    for r in RADII:
        for th in ANGLES:
            if th == math.pi:
                yield (-r, 0.0)
            else:
                yield (r * math.cos(th), r * math.sin(th))


def gamma_row(args):
    s, zr, zi = args
    mp.mp.dps = DPS
    v = mp.gammainc(mp.mpf(s), mp.mpc(zr, zi))
    re, im = float(v.real), float(v.imag)
    if not (math.isfinite(re) and math.isfinite(im)):
        return None
    m = math.hypot(re, im)
    # Only values well inside the double range are compared.
    if m == 0.0 or m > 1e300 or m < 1e-300:
        return None
    return f"{s!r} {zr!r} {zi!r} {re!r} {im!r}"


def seam_points():
    """Arguments just either side (relative 1e-11) of every switch between
    the methods of upper_gamma, with degrees that reach the switch."""
    eps = 1e-11
    polar = lambda r, th: (r * math.cos(th), r * math.sin(th))
    for d in (-eps, 0.0, eps):
        for s in (-1.5, 0.0, 0.5, 1.0, 1.5, 2.0, 3.0):
            yield s, 4.0 * (1 + d), 3.0                      # Re z = 4, continued fraction
        for s in (4.0, -4.0, 3.5):
            yield (s,) + polar(6.0 * (1 + d), 0.5)          # |z| = |s| + 2
        for s in (0.0, -1.0, 3.0, -0.5):
            yield (s,) + polar(40.0 * (1 + d), math.pi - 0.3)  # E1: |z| = 40
        for s in (0.0, -2.0, 3.0):
            yield s, 0.875 * (1 + d), 3.0                    # E1: |z| + Re z = 4
        for s in (-20.0, -10.5, -6.0):
            yield s, -1.5 * (1 + d), 2.0                     # power series: Re z + |z| = 1
        for s in (10.0, 9.5, 12.0):
            yield (s,) + polar(10.0 * (1 + d), 2.5)         # Kummer series: s = |z|
        for s in (-0.5, -3.0, 5.0, 4.5):
            yield s, -600.0 * (1 + d), 1e-3                  # power series: |z| = 600
    # Downward from s0 = 1/2 where 1/z overflows (|z| < 1/DBL_MAX ~ 5.56e-309):
    # subnormal arguments either side of that switch, on and off the axes.
    for zr, zi in ((5.7e-309, 0.0), (5.5e-309, 0.0), (1e-310, 0.0), (5e-324, 0.0), (0.0, 1e-310),
                   (-1e-310, 0.0), (1e-310, 1e-310), (-3e-309, 1e-315), (5.7e-309, -1e-309)):
        for s in (-0.5, 0.0, 0.5, 1.0, 2.5):
            yield s, zr, zi


KAMBE_Z = [1.0, 0.5, 2.0, 4.0, -1.0, complex(0.2, 0.1), complex(1.5, -0.7), complex(3.0, 2.0), complex(-0.8, 0.3)]
# The last three have a large excess |v| - Re v (v = 1/(2 eta^2)), where the
# series terms grow before they fall.
KAMBE_ETA = [1.0, 0.4, 0.2, 2.0, complex(1.0, 0.4), complex(0.6, -0.2), complex(0.3, 0.25), complex(0.2, 0.3),
             complex(0.25, -0.25)]
KAMBE_ORDERS = list(range(-14, 15)) + [-40, -25, 25, 40]


def kambe_row(args, scale=0):
    """The row of I_n(z, eta) 2^-scale."""
    n, z, eta = args
    mp.mp.dps = DPS
    z = mp.mpc(z.real, z.imag)
    eta = mp.mpc(eta.real, eta.imag)
    z2 = z * z
    if z2.real <= 0:
        return None

    def f(t):
        return t**n * mp.exp(-z2 * t * t / 2 + 1 / (2 * t * t))

    a = abs(eta) + 1
    peak = mp.sqrt(abs(n) + 1) / mp.sqrt(z2.real)
    nodes = sorted({float(a), float(2 * a), float(a + peak), float(a + 2 * peak), float(a + 4 * peak)})
    path = [eta] + [mp.mpf(x) for x in nodes] + [mp.inf]
    v, err = mp.quad(f, path, error=True, maxdegree=10)
    if err > abs(v) * mp.mpf(10) ** (-25):
        return None
    v = mp.ldexp(v.real, -scale) + 1j * mp.ldexp(v.imag, -scale)
    re, im = float(v.real), float(v.imag)
    if not (math.isfinite(re) and math.isfinite(im)):
        return None
    zc, ec = complex(z), complex(eta)
    return f"{n} {zc.real!r} {zc.imag!r} {ec.real!r} {ec.imag!r} {re!r} {im!r}"


# Small |z| at high orders, where I_n grows like (n - 1)!! / z^(n+1) past the
# double range (the nearest image of a lattice sum near the top of the range:
# the first row is its Kambe factor); written as I 2^-1024, only the rows
# with |I| beyond the range.
BEYOND_SCALE = 1024
BEYOND_POINTS = ([(186, complex(0.1338002058299453), complex(1.3130582894871663))] +
                 [(n, complex(z), complex(e)) for n in (150, 187, 200, 233, 258, 259)
                  for z in (0.05, 0.12, complex(0.2, 0.03)) for e in (1.3, complex(0.8, 0.2), 2.5)])


def beyond_row(args):
    mp.mp.dps = DPS
    n, z, eta = args
    z2 = mp.mpc(z) ** 2
    whole = mp.quad(lambda t: t**n * mp.exp(-z2 * t * t / 2 + 1 / (2 * t * t)),
                    [mp.mpc(eta), abs(eta) + 1, mp.sqrt(n + 1) / z2.real ** 0.5 + abs(eta) + 1, mp.inf])
    if abs(whole) < mp.mpf(2) ** 1024:
        return None
    return kambe_row(args, BEYOND_SCALE)


# Splits with Re(zeta eta) < 0 (zeta = +-z with Re zeta >= 0): the path from
# eta maps onto a path of w = z^2 t^2 / 2 that crosses the negative real axis,
# where the gamma series must be continued across the cut. (0.9, 3.0) with
# z = 1.2 + 0.3i has arg zeta + arg eta > pi; the last two have a large excess
# |v| - Re v, where odd orders below -3 share one ladder with the base pair.
LEFT_Z = [1.0, complex(1.2, 0.3), complex(0.8, -0.2), complex(-1.0, 0.35)]
LEFT_ETA = [(0.8, 2.2), (1.5, -2.6), (0.7, 2.9), (0.9, 3.0), (2.0, 1.9), (0.45, 2.2), (0.5, -2.0)]
LEFT_ORDERS = [-11, -7, -5, -4, -3, -2, -1, 0, 1, 3, 8]


# Orders up to +-260 over z 0.3 ... 5 and eta 0.05 ... 50 (the grid), and
# eta from 0.01 to 60 at a few orders (the edges): real arguments whose
# intermediate powers eta^n, exp(1/(2 eta^2)) or exp(-z^2 eta^2 / 2) leave the
# double range while the integral need not. Only values in the normal double
# range are written.
GRID_ORDERS = list(range(-260, 261, 10))
GRID_Z = [0.3 * (5 / 0.3) ** (k / 4) for k in range(5)]
GRID_ETA = [0.05 * 1000 ** (k / 10) for k in range(11)]
EDGE_ORDERS = [-260, -259, -200, -131, -64, -17, -6, -5, 3, 18, 65, 130, 199, 259, 260]
EDGE_Z = [0.3, 1.0, 5.0]
EDGE_ETA = [0.01, 0.03, 0.1, 0.3, 3.0, 20.0, 60.0]
EXTREME_DPS = 30
# Either side of each switch of the evaluation: eta^(n-1) overflowing in the
# upward recurrence (near n = 209 for eta = 30), Q = exp(1/(2 eta^2) - z^2 eta^2 / 2)
# underflowing (z eta near 37.64), the scaled gamma ladder (its top value
# g(a) = Gamma(a, w) / w^a, w = z^2 eta^2 / 2, beyond 2^900 from n = 104 at
# z = 0.3, eta = 0.05; e^-w tiny for z eta near 34.6), the series in place of the
# upward recurrence (bound 10 |I|), exp(1/(2 eta^2)) overflowing (eta near 0.02654).
SWITCH_POINTS = ([(n, 1.0, 30.0) for n in (206, 208, 210, 212)] +
                 [(n, 1.0, e) for n in (40, -40, -7) for e in (37.6, 37.7)] +
                 [(n, 0.3, 0.05) for n in (100, 102, 104, 106, 128, 130, 134, 136)] +
                 [(n, 1.0, e) for n in (-5, -3, -1) for e in (34.6, 35.0)] +
                 [(10, 1.0, e) for e in (0.3, 0.35, 0.4, 0.45, 0.5, 0.6)] +
                 [(n, 1.0, e) for n in (-2, 0, 2) for e in (0.0265, 0.0266)])


def extreme_row(args):
    """The integral of a real (n, z, eta > 0) from the expansion of
    exp(1/(2 t^2)) under the integral sign,
        I_n = sum_m 2^-m / m! * 1/2 (2/z^2)^a Gamma(a, z^2 eta^2 / 2),  a = (n - 2m + 1)/2,
    with mpmath.gammainc: every term is positive, so the sum has no
    cancellation, and it reaches values far beyond the double range, where
    quadrature of the definition is slow and its error estimates unreliable
    (the two agree on the points where both converge, e.g. (260, 1, 30) and
    (0, 1, 0.0265) to 1e-16)."""
    n, z, eta = args
    mp.mp.dps = EXTREME_DPS
    z, eta = mp.mpf(z), mp.mpf(eta)
    w, q, v = z * z * eta * eta / 2, 2 / (z * z), 1 / (2 * eta * eta)
    total, c, m = mp.mpf(0), mp.mpf(0.5), 0
    while True:
        a = mp.mpf(n - 2 * m + 1) / 2
        # At integer degrees a <= 0 gammainc cancels digits (at 30 digits
        # Gamma(-130, 112.5) comes out 3.9e-308 for 1.28e-318): work at four
        # times the precision there (the same values as at eight times).
        with mp.workdps(4 * EXTREME_DPS if a <= 0 and a == int(a) else EXTREME_DPS):
            gamma = +mp.gammainc(a, w)
        term = c * q**a * gamma
        total += term
        if m > v and term < total * mp.mpf(10) ** -25:
            break
        m += 1
        c /= 2 * m
    value = float(total)
    if not (math.isfinite(value) and abs(value) >= sys.float_info.min):
        return None
    return f"{n} {float(z)!r} {float(eta)!r} {value!r}"


COEFFICIENT_ETAS = [complex(0.05, 0.0), complex(0.04, 0.01), complex(0.1, -0.03)]


def coefficient_rows():
    mp.mp.dps = DPS
    for eta in COEFFICIENT_ETAS:
        e = mp.mpc(eta.real, eta.imag)
        v = 1 / (2 * e * e)
        k = int(200 + 3 * min(float(abs(v)), 1000.0))
        for m in sorted(set(list(range(0, 12)) + list(range(12, k + 1, 7)) + [k])):
            c = v**m / mp.factorial(m)
            re, im = float(c.real), float(c.imag)
            if math.isfinite(re) and math.isfinite(im) and abs(c) < 1e300:
                yield f"{eta.real!r} {eta.imag!r} {m} {re!r} {im!r}"


def write(name, header, rows, dps=DPS):
    with open(os.path.join(HERE, name), "w") as out:
        out.write(f"# {header}; mpmath {mp.__version__}, {dps} digits; generated by make_reference.py\n")
        out.write("\n".join(r for r in rows if r is not None) + "\n")


def main(parts):
    jobs = int(os.environ.get("JOBS", "3"))
    if "gamma" in parts:
        args = [(s, zr, zi) for s in DEGREES for (zr, zi) in points()]
        with mp_pool.Pool(jobs) as pool:
            rows = pool.map(gamma_row, args, chunksize=64)
        write("gamma_reference.txt", "s Re(z) Im(z) Re(Gamma(s,z)) Im(Gamma(s,z)) by gammainc", rows)
    if "seams" in parts:
        rows = [gamma_row(a) for a in seam_points()]
        write("gamma_seams_reference.txt", "s Re(z) Im(z) Re(Gamma(s,z)) Im(Gamma(s,z)) by gammainc", rows)
    if "kambe" in parts:
        args = [(n, complex(z), complex(e)) for n in KAMBE_ORDERS for z in KAMBE_Z for e in KAMBE_ETA]
        with mp_pool.Pool(jobs) as pool:
            rows = pool.map(kambe_row, args, chunksize=4)
        write("kambe_reference.txt", "n Re(z) Im(z) Re(eta) Im(eta) Re(I) Im(I) by quad", rows)
    if "left" in parts:
        args = [(n, complex(z), cmath.rect(*e)) for n in LEFT_ORDERS for z in LEFT_Z for e in LEFT_ETA]
        with mp_pool.Pool(jobs) as pool:
            rows = pool.map(kambe_row, args, chunksize=4)
        write("kambe_left_reference.txt", "n Re(z) Im(z) Re(eta) Im(eta) Re(I) Im(I) by quad, Re(zeta eta) < 0",
              rows)
    if "extreme" in parts:
        args = [(n, z, e) for n in GRID_ORDERS for z in GRID_Z for e in GRID_ETA]
        args += [(n, z, e) for n in EDGE_ORDERS for z in EDGE_Z for e in EDGE_ETA]
        with mp_pool.Pool(jobs) as pool:
            rows = pool.map(extreme_row, args, chunksize=2)
        write("kambe_extreme_reference.txt", "n z eta I for real arguments, grid then edges, normal doubles only, by the gammainc expansion",
              rows, EXTREME_DPS)
    if "switches" in parts:
        with mp_pool.Pool(jobs) as pool:
            rows = pool.map(extreme_row, SWITCH_POINTS, chunksize=1)
        write("kambe_switch_reference.txt", "n z eta I for real arguments either side of each switch, by the gammainc "
              "expansion", rows, EXTREME_DPS)
    if "beyond" in parts:
        with mp_pool.Pool(jobs) as pool:
            rows = pool.map(beyond_row, BEYOND_POINTS, chunksize=1)
        write("kambe_beyond_range_reference.txt",
              f"n Re(z) Im(z) Re(eta) Im(eta) Re(I 2^-{BEYOND_SCALE}) Im(I 2^-{BEYOND_SCALE}) by quad, |I| past the "
              "double range", rows)
    if "coefficients" in parts:
        write("kambe_coefficients_reference.txt", "Re(eta) Im(eta) m Re(v^m/m!) Im(v^m/m!), v = 1/(2 eta^2)",
              coefficient_rows())


if __name__ == "__main__":
    main(sys.argv[1:] or ["gamma", "seams", "kambe", "left", "extreme", "switches", "beyond", "coefficients"])
