#!/usr/bin/env python3
"""Reference values of the associated Legendre, Ferrers and angular functions.

Generated once with mpmath (40 significant digits) and stored next to the
tests as legendre_reference.txt. Run from the repository root:

    .venv/bin/python tests/core/special/legendre_reference.py

Normalisation: mpmath.legenp(v, m, x, type=2) (Condon-Shortley phase), with
the factor (1 - x)^(m/2) (1 + x)^(m/2) replaced by the principal root
sqrt(1 - x^2)^m for complex and out-of-range arguments; pi = m P / sin(theta),
tau = dP/dtheta = -sin(theta) dP/dx.

Each line: group function degree order Re(x) Im(x) Re(f) Im(f) Re(f') Im(f'),
where f' = df/dx (written only for the non-integer degrees; 0 elsewhere).
Function codes: 0 Legendre, 1 pi, 2 tau. Inputs are exact doubles (repr).
"""
import multiprocessing
import random
import sys
from pathlib import Path

import mpmath as mp

mp.mp.dps = 40
OUT = Path(__file__).with_name("legendre_reference.txt")


def sine(z):
    return mp.sqrt(1 - z * z)  # principal root: non-negative real part


def legenp(v, m, z):
    try:
        return mp.legenp(v, m, z, type=2)
    except ValueError:
        # An exact zero (integer degree): bound it instead. Only here, since
        # zeroprec also spoils mpmath's numerical derivatives.
        return mp.legenp(v, m, z, type=2, zeroprec=600)


def legendre(v, m, z):
    p = legenp(v, m, z)
    if isinstance(z, mp.mpc) or abs(z) > 1:
        # mpmath's type 2 takes (1 - z)^(m/2) (1 + z)^(m/2); use the principal sine.
        a = abs(m)
        own = sine(z) ** a
        theirs = mp.power(1 - z, mp.mpf(a) / 2) * mp.power(1 + z, mp.mpf(a) / 2)
        if own != 0:
            p = p * own / theirs
    return p


def angular(code, l, m, z):
    if code == 0:
        return legendre(l, m, z)
    if code == 1:
        return m * legendre(l, m, z) / sine(z)
    return -sine(z) * mp.diff(lambda y: legendre(l, m, y), z)


def fmt(x):
    return repr(float(x))


cases = []


def add(group, code, v, m, x, with_derivative=False):
    cases.append((group, code, v, m, x, with_derivative))


def evaluate(case):
    group, code, v, m, x, with_derivative = case
    z = mp.mpc(x.real, x.imag) if isinstance(x, complex) else mp.mpf(x)
    f = angular(code, mp.mpf(v), m, z)
    d = mp.diff(lambda y: legendre(mp.mpf(v), m, y), z) if with_derivative else mp.mpf(0)
    fc, dc = mp.mpc(f), mp.mpc(d)
    big = max(abs(fc.real), abs(fc.imag), abs(dc.real), abs(dc.imag))
    if big > 1e290 or abs(fc) < 1e-290:
        return None  # exact zeros and values outside the double range are tested on their own
    xr, xi = (x.real, x.imag) if isinstance(x, complex) else (x, 0.0)
    return " ".join([group, str(code), repr(float(v)), repr(float(m)), repr(xr), repr(xi),
                     fmt(fc.real), fmt(fc.imag), fmt(dc.real), fmt(dc.imag)])


rng = random.Random(20261213)
degrees = [0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 128]

# Integer degrees on the cut, the hard ends included.
real_x = [0.0, 0.3, -0.45, 0.7071067811865476, -0.9, 0.99, -0.999999, 1 - 2.0 ** -30, 0.123456789]
for l in degrees:
    orders = sorted({0, 1, -1, 2, -2, l // 2, -(l // 2), l, -l, l - 1})
    for m in orders:
        if abs(m) > l:
            continue
        for x in real_x:
            for code in (0, 1, 2):
                add("int_real", code, l, m, x)

# Integer degrees off the cut: real |x| > 1 and a complex grid.
for l in degrees:
    for m in sorted({0, 1, -1, 3, l // 3, -(l // 2), l}):
        if abs(m) > l:
            continue
        for x in (1.5, -2.25, 1.0000001, 7.0):
            add("int_outside", rng.choice((0, 1, 2)), l, m, x)
        for r in (0.3, 0.8, 1.0, 1.7):
            for k in range(8):
                phi = (2 * k + 1) * mp.pi / 8 + 0.1
                x = complex(float(r * mp.cos(phi)), float(r * mp.sin(phi)))
                for code in (0, 1, 2):
                    add("int_complex", code, l, m, x)

# Non-integer degrees: random points in every region, with dP/dx.
def ferrers_case(group, v, m, x):
    add(group, 0, v, m, x, with_derivative=True)


for _ in range(500):
    v = rng.choice((rng.uniform(0, 3), rng.uniform(0, 20), rng.uniform(0, 128)))
    if v == int(v):
        continue
    m = rng.randint(-int(v), int(v))
    x = rng.choice((rng.uniform(-1, 1), rng.uniform(-0.5, 0.5), 1 - 10 ** rng.uniform(-12, 0),
                    -1 + 10 ** rng.uniform(-3, 0)))
    ferrers_case("ferrers", v, m, x)

# Both sides of every region switch.
eps = 1e-9
for v, m in ((3.7, 0), (3.7, 2), (3.7, -3), (9.4, 5), (15.2, -7)):
    for x in (0.25, -0.5):
        for s in (-1, 1):
            ferrers_case("switch", v, m, x + s * eps)
for v in (16 - 1e-9, 16 + 1e-9, 15.999, 16.001):
    for m in (0, 3, -4):
        for x in (0.2, -0.1):
            ferrers_case("switch", v, m, x)
for m in (20, 21, -20, -21):
    for x in (0.1, -0.3):
        ferrers_case("switch", 21.5, m, x)
for v in (4.5, 11.3):
    for sign in (1, -1):  # (v + 1/2)|x| = 2.5
        x0 = sign * 2.5 / (v + 0.5)
        if abs(x0) <= 0.5:
            for s in (-1, 1):
                ferrers_case("switch", v, 1, x0 + s * eps)
for x in (5e-324, -5e-324, 1e-300, -1e-300, 0.0, -0.0):
    ferrers_case("switch", 17.3, 2, x)
    ferrers_case("switch", 2.3, -1, x)
# Direct branch / reflection near -1: nu = 3/(2 sqrt z) - 1/2 with z = (1 + x)/2.
for v in (5.3, 30.7, 100.2):
    z0 = (1.5 / (v + 0.5)) ** 2
    for m in (0, 1, -2, 3):
        for s in (-1, 1):
            ferrers_case("switch", v, m, -1 + 2 * z0 * (1 + s * 1e-9))
# Fractional parts near 0 and 1, across the c_f thresholds.
for f in (1e-12, 3e-5, 3.1830988618379e-5, 3.2e-5, 9.9999e-5, 1e-4, 1.0001e-4, 0.3, 0.5, 0.7, 1 - 1e-4,
          1 - 1e-9):
    for k in (0, 1, 4, 40):
        v = k + f
        for m in sorted({0, min(1, k), -min(2, k), k}):
            for x in (-0.95, -0.6, 0.6, -0.2):
                ferrers_case("fraction", v, m, x)

# The logarithmic end: x = -1 + 10^-k.
for v in (0.5, 2.25, 7.7, 60.1, 127.9):
    for m in (0, 1, -1, 2, -3):
        if abs(m) > v:
            continue
        for k in range(3, 16):
            ferrers_case("minus_one", v, m, -1 + 10.0 ** -k)

if __name__ == "__main__":
    # Four processes; the order of the lines is that of the cases.
    with multiprocessing.Pool(4) as pool:
        lines = []
        for k, line in enumerate(pool.imap(evaluate, cases, chunksize=8)):
            if line is not None:
                lines.append(line)
            if k % 500 == 0:
                print(f"{k}/{len(cases)}", file=sys.stderr, flush=True)
    OUT.write_text(__doc__.strip().replace("\n", "\n# ").join(["# ", "\n"]) + "\n".join(lines) + "\n")
    print(f"{len(lines)} cases written to {OUT}")
