#!/usr/bin/env python3
"""Reference values of the lattice shell tests, computed with mpmath at 30
digits and rounded to double.

    .venv/bin/python tests/core/lattice/make_reference.py gaussian direct gamma_limit reduced plane

writes next to this script:

gaussian_reference.txt  Gaussian lattice sums S = sum_R exp(-alpha |R|^2):
    rectangular cells as products of Jacobi theta functions,
    theta_3(0, exp(-alpha a_i^2)) per axis (mpmath.jtheta), skewed cells by
    brute force over a block of points beyond which the terms are negligible.
    Row: d, the 9 lattice entries (rows), alpha, S.

direct_reference.txt  Sums over shells lo..hi of the direct lattice sum
    (points of largest |integer coordinate| lo..hi), each term the outgoing
    wave at the image x = -(r + R) times exp(i kpar . R), R on the lattice
    axes (a 1D spherical lattice on z, every other lattice from x on):
      spherical    h_l(k|x|) Y_lm(direction of x), h_l by its finite sum
                   (-i)^(l+1) e^(iz)/z sum_s (l+s)!/(s!(l-s)!) (i/(2z))^s and
                   Y_lm = sqrt((2l+1)/(4pi) (l-m)!/(l+m)!) P_l^m(cos theta) e^(i m phi)
                   with mpmath.legenp (Condon-Shortley phase);
      cylindrical  mpmath.hankel1(m, k|x|) e^(i m phi), phi the azimuth of x.
    Half-cell rows (kind 2 in the 'grouping' column) hold shell i of a 1D
    lattice whose shift sits on the line at half a pitch: the pair of points
    n = i s and n = -(i + 1) s, s the sign of shift / pitch.
    Row: wave (0 spherical, 1 cylindrical), l or m, m, d, 9 lattice entries,
    3 Bloch components, 3 shift components, Re k, Im k, grouping (0 cube
    shells, 2 half-cell pair), lo, hi, Re S, Im S.

gamma_limit_reference.txt  G_n(z) = Gamma(n/2, z-) (-z-)^(-n/2) on the principal
    branch, z- being z with a zero imaginary part made -0 (the lower side of
    the cut): for real negative z, Gamma(s, x - i0) = conj(mpmath.gammainc(s, x)),
    which mpmath takes on the upper side. Row: n, Re z, Im z, Re G, Im G.

reduced_reference.txt  I_n(a, b) = e^(-i pi n/2) int_1^inf t^(n/2 - 1)
    exp(-a t - b/(2t)) dt by mpmath.quad, Re a > 0.
    Row: n, Re a, Im a, Re b, Im b, Re I, Im I.

plane_term_reference.txt  The reciprocal term of a 2D lattice of spherical
    waves for a shift in the lattice plane,
      T = (-i)^m sqrt((2l+1)(l+m)!(l-m)!) / ((-2)^l k^2 V) u^|m|
          sum_n (2 eta^2)^n / (sqrt2 eta) G_(1-2n)(z)
                q2^((l-|m|)/2 - n) / (n! ((l+|m|)/2 - n)! ((l-|m|)/2 - n)!),
    u = (q_x +- i q_y)/k, q2 = q.q/k^2, z = (q2 - 1)/(2 eta^2), for
    evanescent vectors of a complex k with Im z < 0, where the vector's sheet
    is the principal one: G_p(z) = mpmath.gammainc(p/2, z) (-z)^(-p/2).
    Row: l, m, Re k, Im k, q_x, q_y, V, eta, Re T, Im T.

Every number is written with repr() (it round-trips exactly). The references
share no code with the library. Arguments name the tables to write
(gaussian, direct, gamma_limit, reduced, plane); none writes all.
"""
import cmath
import sys
import itertools
import os

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
mp.mp.dps = 30


def hankel_spherical(l, z):
    s = mp.mpf(0)
    for k in range(l + 1):
        s += mp.factorial(l + k) / (mp.factorial(k) * mp.factorial(l - k)) * (1j / (2 * z)) ** k
    return (-1j) ** (l + 1) * mp.exp(1j * z) / z * s


def harmonic(l, m, x):
    r = mp.sqrt(x[0] ** 2 + x[1] ** 2 + x[2] ** 2)
    norm0 = mp.sqrt((2 * l + 1) / (4 * mp.pi))
    if x[0] == 0 and x[1] == 0:  # on the axis only m = 0 survives: P_l(+-1) = (+-1)^l
        return norm0 * mp.sign(x[2]) ** l if m == 0 else mp.mpf(0)
    phi = mp.atan2(x[1], x[0])
    norm = mp.sqrt((2 * l + 1) / (4 * mp.pi) * mp.factorial(l - m) / mp.factorial(l + m))
    # near the axis cos(theta) is within a few ulp of 1: evaluate the
    # Legendre function with twice the digits
    with mp.workdps(2 * mp.mp.dps):
        c = x[2] / mp.sqrt(x[0] ** 2 + x[1] ** 2 + x[2] ** 2)
        p = mp.legenp(l, m, max(-1, min(1, c)), type=2)
    return norm * p * mp.exp(1j * m * phi)


def term(wave, l, m, d, a, kpar, r, k, n):
    axes = (2, 0, 1) if (wave == 0 and d == 1) else (0, 1, 2)
    R = [sum(n[i] * a[i][j] for i in range(d)) for j in range(3)]
    x = [-mp.mpf(r[0]), -mp.mpf(r[1]), -mp.mpf(r[2])]
    for i in range(d):
        x[axes[i]] -= R[i]
    rho = mp.sqrt(x[0] ** 2 + x[1] ** 2 + x[2] ** 2)
    if rho == 0:
        return mp.mpc(0)
    phase = mp.exp(1j * sum(kpar[j] * R[j] for j in range(d)))
    if wave == 0:
        return hankel_spherical(l, k * rho) * harmonic(l, m, x) * phase
    return mp.hankel1(l, k * rho) * mp.exp(1j * l * mp.atan2(x[1], x[0])) * phase


def shell_points(d, i):
    for n in itertools.product(range(-i, i + 1), repeat=d):
        if max(abs(c) for c in n) == i:
            yield tuple(n) + (0,) * (3 - d)


def direct_rows():
    k = mp.mpc(1.3, 0.5)
    cases = [
        # wave, l, m, d, lattice rows, kpar, shift, k, shell ranges
        (0, 2, 1, 1, [[1.0, 0, 0], [0, 0, 0], [0, 0, 0]], [0.4, 0, 0], [0.3, -0.2, 0.35], k,
         [(0, 0), (1, 1), (2, 2), (0, 70)]),
        (0, 3, -2, 2, [[1.0, 0.1, 0], [0.3, 0.9, 0], [0, 0, 0]], [0.4, -0.7, 0], [0.2, 0.15, 0.4], k,
         [(0, 0), (1, 1), (3, 3), (0, 40)]),
        (0, 2, 2, 3, [[1.0, 0, 0.1], [0.2, 1.0, 0], [0, 0.1, 1.1]], [0.3, -0.2, 0.1], [0.2, 0.3, -0.1],
         mp.mpc(1.3, 0.8), [(0, 0), (1, 1), (2, 2), (0, 8)]),
        (0, 0, 0, 2, [[1.0, 0, 0], [0, 1.0, 0], [0, 0, 0]], [0.0, 0.0, 0], [0.0, 0.0, 0.0], k, [(0, 0), (1, 1)]),
        (1, 3, 0, 1, [[1.2, 0, 0], [0, 0, 0], [0, 0, 0]], [0.5, 0, 0], [0.3, 0.25, 0], k,
         [(0, 0), (1, 1), (2, 2), (0, 70)]),
        (1, -2, 0, 2, [[1.0, 0.2, 0], [-0.1, 1.1, 0], [0, 0, 0]], [0.2, 0.6, 0], [0.35, -0.15, 0], k,
         [(0, 0), (1, 1), (2, 2), (0, 30)]),
        (1, 0, 0, 2, [[1.0, 0, 0], [0, 1.0, 0], [0, 0, 0]], [0.2, 0.1, 0], [0.25, 0.5, 0], k, [(0, 0), (1, 1)]),
    ]
    rows = []
    for wave, l, m, d, a, kpar, r, kk, ranges in cases:
        for lo, hi in ranges:
            s = mp.mpc(0)
            for i in range(lo, hi + 1):
                for n in shell_points(d, i):
                    s += term(wave, l, m, d, a, kpar, r, kk, n)
            rows.append((wave, l, m, d, a, kpar, r, kk, 0, lo, hi, s))
    # the half-cell pairs: pitch 1.5 (and -1.5) with the shift on the line at +-0.75
    for pitch, rz in ((1.5, 0.75), (1.5, -0.75), (-1.5, 0.75)):
        a = [[pitch, 0, 0], [0, 0, 0], [0, 0, 0]]
        sign = 1 if rz / pitch > 0 else -1
        for i in (0, 1, 2):
            s = sum(term(0, 1, 0, 1, a, [0.3, 0, 0], [0, 0, rz], k, (n, 0, 0)) for n in (i * sign, -(i + 1) * sign))
            rows.append((0, 1, 0, 1, a, [0.3, 0, 0], [0, 0, rz], k, 2, i, i, s))
    return rows


def gaussian_rows():
    rows = []
    for d, diag, alpha in ((1, (1.3,), 0.9), (2, (1.0, 1.7), 0.6), (3, (1.0, 1.2, 0.8), 0.7), (2, (0.5, 0.7), 0.5)):
        s = mp.mpf(1)
        for a_i in diag:
            s *= mp.jtheta(3, 0, mp.exp(-alpha * mp.mpf(a_i) ** 2))
        a = [[diag[i] if (i == j and i < d) else 0.0 for j in range(3)] for i in range(3)]
        rows.append((d, a, alpha, s))
    for d, a, alpha, reach in (
        (2, [[1.0, 0.0, 0], [0.6, 0.9, 0], [0, 0, 0]], 0.8, 12),
        (3, [[1.0, 0.0, 0.0], [0.4, 1.0, 0.0], [0.3, -0.2, 1.1]], 1.0, 9),
    ):
        s = mp.mpf(0)
        for n in itertools.product(range(-reach, reach + 1), repeat=d):
            R = [sum(n[i] * mp.mpf(a[i][j]) for i in range(d)) for j in range(3)]
            s += mp.exp(-alpha * (R[0] ** 2 + R[1] ** 2 + R[2] ** 2))
        rows.append((d, a, alpha, s))
    return rows


def gamma_limit_rows():
    rows = []
    orders = [3, 2, 1, 0, -1, -2, -3, -5, -8, -13, -21, -34, -60, -61, -100, -151, -200, -259, -260]
    for radius in (0.05, 0.7, 3.0, 12.0, 40.0):
        for angle in (0.0, 0.5, -0.5, 2.0, -2.0, cmath.pi):
            z = cmath.rect(radius, angle)
            zeros = (0.0, -0.0) if angle in (0.0, cmath.pi) else (z.imag,)
            for im in zeros:
                zr = z.real if angle != cmath.pi else -radius
                for n in orders:
                    s = mp.mpf(n) / 2
                    if im == 0.0:
                        if zr > 0:
                            g = mp.gammainc(s, zr)
                            p = mp.power(mp.mpc(-zr, 0), s)
                        else:
                            g = mp.conj(mp.gammainc(s, zr))
                            p = mp.power(mp.mpf(-zr), s)
                    else:
                        zz = mp.mpc(zr, im)
                        g = mp.gammainc(s, zz)
                        p = mp.power(-zz, s)
                    v = g / p
                    rows.append((n, zr, im, v))
    return rows


def reduced_rows():
    rows = []
    avalues = [complex(1.2, 0.5), complex(0.3, -0.8), complex(2.5, 0.0)]
    bvalues = [cmath.rect(0.005, 0.3), cmath.rect(0.5, -1.0), cmath.rect(2.0, 0.4), cmath.rect(5.0, -2.5)]
    orders = [3, 2, 1, 0, -1, -2, -3, -4, -7, -10, -21, -30, -45, -60]
    for a in avalues:
        for b in bvalues:
            for n in orders:
                aa, bb = mp.mpc(a), mp.mpc(b)
                f = lambda t: t ** (mp.mpf(n) / 2 - 1) * mp.exp(-aa * t - bb / (2 * t))
                v = mp.exp(-1j * mp.pi * n / 2) * mp.quad(f, [1, 2, 8, mp.inf])
                rows.append((n, a, b, v))
    return rows


def plane_rows():
    rows = []
    for l, m in ((0, 0), (2, 0), (2, -2), (3, 1), (4, 2), (5, -1), (6, 0)):
        for k, qx, qy, vol, eta in ((complex(1.3, 0.2), 2.1, 1.4, 1.1, 0.6), (complex(0.9, 0.1), -1.7, 2.6, 0.8, 0.9)):
            kk, eta_m = mp.mpc(k), mp.mpf(eta)
            am = abs(m)
            q2 = (mp.mpf(qx) ** 2 + mp.mpf(qy) ** 2) / kk ** 2
            z = (q2 - 1) / (2 * eta_m ** 2)
            assert z.imag < 0
            u = (qx + 1j * (1 if m >= 0 else -1) * qy) / kk
            h = mp.mpc(0)
            for n in range((l - am) // 2 + 1):
                p = 1 - 2 * n
                g = mp.gammainc(mp.mpf(p) / 2, z) * (-z) ** (-mp.mpf(p) / 2)
                a_n = q2 ** ((l - am) // 2 - n) / (mp.factorial(n) * mp.factorial((l + am) // 2 - n)
                                                   * mp.factorial((l - am) // 2 - n))
                h += (2 * eta_m ** 2) ** n / (mp.sqrt(2) * eta_m) * g * a_n
            h *= u ** am
            norm = (-1j) ** m * mp.sqrt((2 * l + 1) * mp.factorial(l + m) * mp.factorial(l - m))
            t = norm * h / ((-2) ** l * kk ** 2 * vol)
            rows.append((l, m, k, qx, qy, vol, eta, t))
    return rows


def flat(a):
    return [x for row in a for x in row]


def main():
    wanted = set(sys.argv[1:])
    if "gamma_limit" in wanted:
        with open(os.path.join(HERE, "gamma_limit_reference.txt"), "w") as f:
            f.write(f"# n, Re z, Im z, Re G, Im G; mpmath {mp.__version__}, {mp.mp.dps} digits; make_reference.py\n")
            for n, zr, zi, v in gamma_limit_rows():
                f.write(" ".join(repr(float(x)) for x in (n, zr, zi, v.real, v.imag)) + "\n")
    if "reduced" in wanted:
        with open(os.path.join(HERE, "reduced_reference.txt"), "w") as f:
            f.write(f"# n, Re a, Im a, Re b, Im b, Re I, Im I; mpmath {mp.__version__}, {mp.mp.dps} digits; "
                    "make_reference.py\n")
            for n, a, b, v in reduced_rows():
                f.write(" ".join(repr(float(x)) for x in (n, a.real, a.imag, b.real, b.imag, v.real, v.imag)) + "\n")
    if "plane" in wanted:
        with open(os.path.join(HERE, "plane_term_reference.txt"), "w") as f:
            f.write(f"# l, m, Re k, Im k, q_x, q_y, V, eta, Re T, Im T; mpmath {mp.__version__}, {mp.mp.dps} digits; "
                    "make_reference.py\n")
            for l, m, k, qx, qy, vol, eta, t in plane_rows():
                f.write(" ".join(repr(float(x)) for x in (l, m, k.real, k.imag, qx, qy, vol, eta, t.real, t.imag))
                        + "\n")
    if "gaussian" in wanted:
        write_gaussian()
    if "direct" in wanted:
        write_direct()


def write_gaussian():
    with open(os.path.join(HERE, "gaussian_reference.txt"), "w") as f:
        f.write(f"# d, 9 lattice entries, alpha, sum; mpmath {mp.__version__}, {mp.mp.dps} digits; make_reference.py\n")
        for d, a, alpha, s in gaussian_rows():
            f.write(" ".join(repr(float(x)) for x in [d] + flat(a) + [alpha, s]) + "\n")


def write_direct():
    rows = direct_rows()
    with open(os.path.join(HERE, "direct_reference.txt"), "w") as f:
        f.write(f"# wave l m d, 9 lattice, 3 kpar, 3 shift, Re k, Im k, grouping, lo, hi, Re S, Im S; "
                f"mpmath {mp.__version__}, {mp.mp.dps} digits; make_reference.py\n")
        for wave, l, m, d, a, kpar, r, k, grouping, lo, hi, s in rows:
            values = [wave, l, m, d] + flat(a) + list(kpar) + list(r) + [k.real, k.imag, grouping, lo, hi,
                                                                          s.real, s.imag]
            f.write(" ".join(repr(float(x)) for x in values) + "\n")


if __name__ == "__main__":
    main()
