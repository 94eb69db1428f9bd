#!/usr/bin/env python3
"""Reference values of the lattice shell tests, computed with mpmath at 30
digits and rounded to double.

    .venv/bin/python tests/core/lattice/make_reference.py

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

Every number is written with repr() (it round-trips exactly). The references
share no code with the library.
"""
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
    theta = mp.acos(x[2] / r)
    phi = mp.atan2(x[1], x[0])
    norm = mp.sqrt((2 * l + 1) / (4 * mp.pi) * mp.factorial(l - m) / mp.factorial(l + m))
    return norm * mp.legenp(l, m, mp.cos(theta), type=2) * mp.exp(1j * m * phi)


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
            s = sum(term(0, 1, -1, 1, a, [0.3, 0, 0], [0, 0, rz], k, (n, 0, 0)) for n in (i * sign, -(i + 1) * sign))
            rows.append((0, 1, -1, 1, a, [0.3, 0, 0], [0, 0, rz], k, 2, i, i, s))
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


def flat(a):
    return [x for row in a for x in row]


def main():
    with open(os.path.join(HERE, "gaussian_reference.txt"), "w") as f:
        f.write(f"# d, 9 lattice entries, alpha, sum; mpmath {mp.__version__}, {mp.mp.dps} digits; make_reference.py\n")
        for d, a, alpha, s in gaussian_rows():
            f.write(" ".join(repr(float(x)) for x in [d] + flat(a) + [alpha, s]) + "\n")
    with open(os.path.join(HERE, "direct_reference.txt"), "w") as f:
        f.write(f"# wave l m d, 9 lattice, 3 kpar, 3 shift, Re k, Im k, grouping, lo, hi, Re S, Im S; "
                f"mpmath {mp.__version__}, {mp.mp.dps} digits; make_reference.py\n")
        for wave, l, m, d, a, kpar, r, k, grouping, lo, hi, s in direct_rows():
            values = [wave, l, m, d] + flat(a) + list(kpar) + list(r) + [k.real, k.imag, grouping, lo, hi,
                                                                          s.real, s.imag]
            f.write(" ".join(repr(float(x)) for x in values) + "\n")


if __name__ == "__main__":
    main()
