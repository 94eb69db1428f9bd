#!/usr/bin/env python3
"""Reference values of Kambe integrals where the gamma series and the recurrences cancel and the path of
the quadrature turns past the imaginary axis: eta on or near the imaginary axis (Re(zeta eta) <= 0),
small complex eta at the odd orders, deep orders, and z = 0.

Stored in tests/data/kambe_continuation_reference.txt, one line per point:
  n  Re z  Im z  Re eta  Im eta  Re I  Im I
I_n(z, eta) = int_eta^inf t^n exp(-z^2 t^2/2 + 1/(2 t^2)) dt, continued from a positive eta and a positive
z: the path turns from arg eta to the direction -arg zeta (zeta = +-z with Re zeta >= 0) through the angle
-(arg zeta + arg eta), both principal. Computed by mpmath quadrature at 40 digits along two different paths
that must agree to 1e-18: radially from eta out to a radius R (finely near eta, then by the ratio 2^(1/8)), the
arc of |t| = R through the turn, and the ray beyond, with R = 4; against the same route with R = 2.5 after a
turn by 0.1 along |t| = |eta| to the side where Re 1/(2 t^2) falls. At z = 0 the path is the ray from eta
outward, against the ray after the same side step.
Inputs are exact doubles; values are rounded to double once.

Run:  .venv/bin/python scripts/special/make_kambe_continuation_reference.py   (a few minutes)
"""
import cmath
import math
import multiprocessing
import pathlib

import mpmath as mp

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "kambe_continuation_reference.txt"

HALF_PI = math.pi / 2
MAXDEGREE = 8
NEAR_AXIS = [0.1j, 0.1 * cmath.exp(1j * (HALF_PI - 1e-13)), 0.1 * cmath.exp(1j * (HALF_PI + 1e-13)), -0.1j]
SMALL = [(1.4838338788930014 + 0.3392967231506255j, 0.013429892514626169 + 0.017674453143325046j),
         (0.7780011532028602 - 0.2234648487480822j, 0.0022217585331107763 + 0.004484086214656639j),
         (0.01 + 0j, 0.02 + 0.015j)]
ORIGIN_ETA = 0.05349976572491747 - 0.1927116370834386j

POINTS = (
    # the reproducers
    [(-3, z, eta) for z, eta in SMALL]
    + [(-1, 1.0 + 0j, 0.1j), (-5, 1.0 + 0j, 0.1j), (1, 0.8 + 0.3j, 0.1 * cmath.exp(1j * (HALF_PI - 1e-13))),
       (-1, 0.5 + 0j, 0.12j), (-260, 1.0 + 0j, 0.15j), (-129, 1.0 + 0j, 0.15j),
       (-260, 0j, ORIGIN_ETA), (-129, 0j, ORIGIN_ETA)]
    # odd orders on, beside and below the imaginary axis, and their neighbours in the recurrence
    + [(n, 1.0 + 0j, eta) for eta in NEAR_AXIS for n in (-7, -3, 1, 3) if (n, eta) not in ((-3, 0.1j),)]
    + [(n, 1.0 + 0j, 0.1j) for n in (-3,)]
    + [(n, 0.8 + 0.3j, 0.1 * cmath.exp(1j * (HALF_PI + d))) for n in (-5, -3, -1, 1, 3) for d in (-0.3, -1e-13, 0.5)]
    # the turn past pi: eta near the negative real axis beyond pi - arg zeta
    + [(n, 0.8 + 0.3j, 0.12 * cmath.exp(3.0j)) for n in (-3, -1, 1)]
    # small complex eta, the other odd orders
    + [(n, z, eta) for z, eta in SMALL[:2] for n in (-5, -1, 1)]
    # deep orders and their neighbours
    + [(n, 1.0 + 0j, 0.15j) for n in (-258, -127)] + [(-131, 0.6 - 0.2j, 0.13 * cmath.exp(2.0j))]
    # z = 0
    + [(n, 0j, eta) for eta in (ORIGIN_ETA, 0.1j, 0.08 * cmath.exp(2.2j)) for n in (-258, -64, -63, -5)]
)


def integrand(n, z):
    return lambda t: t ** n * mp.exp(-z ** 2 * t ** 2 / 2 + 1 / (2 * t ** 2))


def zeta_arg(z):
    return mp.arg(z if z.real >= 0 else -z)


def fine(start, end, ratio):
    """Points from start to end: start (1 + 2^-16 2^(k/8)), then geometric with the ratio."""
    pts, k = [start], 0
    while True:
        p = start * (1 + mp.mpf(2) ** (-16 + k / 8))
        k += 1
        if p >= end:
            break
        if p > pts[-1] * ratio and pts[-1] > start:
            break
        pts.append(p)
    while pts[-1] * ratio < end:
        pts.append(pts[-1] * ratio)
    pts.append(end)
    return pts


def side_step(eta):
    """A small turn at |eta| along which Re 1/(2 t^2) falls (none for eta on the imaginary axis of v)."""
    v = 1 / (2 * eta ** 2)
    return mp.mpf(-0.1) if v.imag > 0 else mp.mpf(0.1)


def by_arc(n, z, eta, radius, step=0):
    """Arc at |eta| through `step`, radially out to `radius`, the arc there through the turn, the ray."""
    f = integrand(n, z)
    r0, theta, alpha = abs(eta), mp.arg(eta), zeta_arg(z)
    total = mp.mpc(0)
    if step:
        total += mp.quad(lambda a: 1j * r0 * mp.exp(1j * a) * f(r0 * mp.exp(1j * a)), [theta, theta + step],
                         maxdegree=MAXDEGREE)
        theta += step
    big = max(radius, 2 * r0)
    total += mp.quad(lambda r: mp.exp(1j * theta) * f(r * mp.exp(1j * theta)), fine(r0, big, mp.mpf(2) ** 0.125),
                     maxdegree=MAXDEGREE)
    end = -alpha
    arc = mp.linspace(theta, end, 4 + int(16 * abs(end - theta)))
    total += mp.quad(lambda a: 1j * big * mp.exp(1j * a) * f(big * mp.exp(1j * a)), arc, maxdegree=MAXDEGREE)
    d = mp.exp(1j * end)
    total += mp.quad(lambda r: d * f(r * d), [big, 2 * big, 4 * big, 8 * big, mp.inf], maxdegree=MAXDEGREE)
    return total


def origin_ray(n, eta, step=0):
    """The ray from eta outward, after an arc at |eta| through `step`."""
    v = 1 / (2 * eta ** 2)
    f = lambda t: t ** n * mp.exp(1 / (2 * t ** 2))
    total, theta, r0 = mp.mpc(0), mp.arg(eta), abs(eta)
    if step:
        total += mp.quad(lambda a: 1j * r0 * mp.exp(1j * a) * f(r0 * mp.exp(1j * a)), [theta, theta + step],
                         maxdegree=MAXDEGREE)
        theta += step
    d = mp.exp(1j * theta)
    pts = fine(mp.mpf(1), mp.mpf(64), mp.mpf(2) ** 0.125) + [mp.inf]
    return total + (r0 * d) ** (n + 1) * mp.quad(lambda s: s ** n * mp.exp(v * (eta / (r0 * d)) ** 2 / s ** 2), pts,
                                                 maxdegree=MAXDEGREE)


def value(n, z, eta):
    zm, em = mp.mpc(z.real, z.imag), mp.mpc(eta.real, eta.imag)
    if z == 0:
        return origin_ray(n, em), origin_ray(n, em, side_step(em))
    return by_arc(n, zm, em, 4), by_arc(n, zm, em, 2.5, side_step(em))


def line(point):
    n, z, eta = point[0], complex(point[1]), complex(point[2])
    mp.mp.dps = 40
    a, b = value(n, z, eta)
    if abs(a - b) > 1e-18 * abs(b):
        raise RuntimeError(f"paths disagree at {(n, z, eta)}: {a} {b}")
    v = complex(b)
    return f"{n} {z.real!r} {z.imag!r} {eta.real!r} {eta.imag!r} {v.real!r} {v.imag!r}"


def main():
    # Points in parallel processes (the small splits take minutes each).
    with multiprocessing.Pool(3) as pool:
        lines = pool.map(line, POINTS, chunksize=1)
    OUT.write_text("# generated by scripts/special/make_kambe_continuation_reference.py\n" + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
