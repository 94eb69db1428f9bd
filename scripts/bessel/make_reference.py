#!/usr/bin/env python3
"""Reference values of J, Y, H1, H2 for the accuracy check of the complex Bessel library.

Computed once with mpmath at 40 digits and stored in tests/data/bessel_reference.npz:
  nu, z                 order (float64) and argument (complex128, exact doubles),
  J, Y, H1, H2          values rounded to complex128 (nan where beyond the double range),
  lJ, lY, lH1, lH2      log10 of the moduli (finite everywhere).

H1 is taken from K (DLMF 10.27.8), H1 = (2/(pi i)) e^{-i nu pi/2} K_nu(-iz), in the closed upper
half-plane, where mpmath's J + iY would cancel; H2 = 2J - H1 there. Below the real axis the
values follow by conjugation (10.11.9). An imaginary part of -0 is the value from above, which is
what mpmath gives for a real argument.

Run:  .venv/bin/python scripts/bessel/make_reference.py [processes]   (about 6 minutes on 3)
      .venv/bin/python scripts/bessel/make_reference.py --extreme   (subnormal to 1e15 moduli,
      stored in tests/data/bessel_reference_extreme.npz)
"""
import multiprocessing as mp_pool
import pathlib
import sys

import mpmath as mp
import numpy as np

DPS = 40
DATA = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data"
OUT = DATA / "bessel_reference.npz"
OUT_EXTREME = DATA / "bessel_reference_extreme.npz"


def orders():
    integers = [0, 1, 2, 3, 5, 10, 20, 40, 70, 100, 150, 200, 260]
    halves = [0.5, 1.5, 4.5, 20.5, 99.5, 260.5]
    fractional = [1e-12, 0.3, 0.75, 1 - 1e-12, 3.25, 17.9, 64.1, 133.7, 259.6]
    negative = [-0.3, -0.5, -1.0, -2.5, -7.7, -30.0, -99.5, -150.25, -260.0]
    return [float(v) for v in integers + halves + fractional + negative]


def arguments():
    radii = [10.0 ** (k / 3) for k in range(-24, 13)]
    radii += [1.9999999, 2.0000001, 24.99999, 25.00001, 5.0, 10.5, 50.0, 99.0, 150.0, 255.0,
              270.0, 520.0, 3350.507]
    phases = [0.0, 1e-12, 1 / 16, 1 / 8, 1 / 4, 3 / 8, 1 / 2, 5 / 8, 3 / 4, 7 / 8, 15 / 16,
              -1e-12, -1 / 8, -1 / 4, -1 / 2, -3 / 4, -15 / 16, -(1 - 1e-12)]
    zs = []
    for r in radii:
        for t in phases:
            zs.append(complex(r * np.cos(np.pi * t), r * np.sin(np.pi * t)))
        zs.append(complex(-r, 0.0))   # negative real axis, from above
        zs.append(complex(-r, -0.0))  # -0 imaginary part: must behave as +0
        zs.append(complex(0.0, r))    # imaginary axis
    return zs


def extreme_arguments():
    """Subnormal, tiny and huge moduli (beyond the main grid) at a few phases."""
    zs = []
    for r in [5e-324, 1e-310, 1e-200, 1e-100, 1e6, 1e8, 1e15]:
        for t in [0.3, 0.9, -0.6]:
            zs.append(complex(r * np.cos(np.pi * t), r * np.sin(np.pi * t)))
        zs += [complex(r, 0.0), complex(0.0, r), complex(-r, 0.0), complex(-r, -0.0)]
    return zs


def extreme_orders():
    return [0.0, 0.3, 0.5, 1.0, 2.5, 7.2, 40.0, -0.7, -3.0]


def upper_values(nu, z):
    """J, Y, H1, H2 at Im z >= 0 (z an mpc)."""
    J = mp.besselj(nu, z)
    Y = mp.bessely(nu, z)
    H1 = 2 / (mp.pi * 1j) * mp.exp(-1j * nu * mp.pi / 2) * mp.besselk(nu, -1j * z)
    H2 = 2 * J - H1
    return J, Y, H1, H2


def point(args):
    nu, z = args
    mp.mp.dps = DPS
    nu_m = mp.mpf(nu)
    if z.imag < 0:
        J, Y, H1, H2 = upper_values(nu_m, mp.mpc(z.real, -z.imag))
        J, Y, H1, H2 = mp.conj(J), mp.conj(Y), mp.conj(H2), mp.conj(H1)
    else:
        J, Y, H1, H2 = upper_values(nu_m, mp.mpc(z.real, 0.0 if z.imag == 0 else z.imag))
    vals, logs = [], []
    for v in (J, Y, H1, H2):
        a = abs(v)
        logs.append(float(mp.log10(a)) if a != 0 else -np.inf)
        vals.append(complex(v) if a < 1.79e308 else complex(np.nan, np.nan))
    return vals, logs


def main():
    extreme = "--extreme" in sys.argv
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if extreme:
        grid = [(nu, z) for z in extreme_arguments() for nu in extreme_orders()]
    else:
        grid = [(nu, z) for z in arguments() for nu in orders()]
    out = OUT_EXTREME if extreme else OUT
    with mp_pool.Pool(int(args[0]) if args else 4) as pool:
        res = pool.map(point, grid, chunksize=64)
    nu = np.array([g[0] for g in grid])
    z = np.array([g[1] for g in grid])
    vals = np.array([r[0] for r in res])
    logs = np.array([r[1] for r in res])
    np.savez_compressed(out, nu=nu, z=z, J=vals[:, 0], Y=vals[:, 1], H1=vals[:, 2], H2=vals[:, 3],
                        lJ=logs[:, 0], lY=logs[:, 1], lH1=logs[:, 2], lH2=logs[:, 3])
    print(f"{len(grid)} points -> {out}")


if __name__ == "__main__":
    main()
