#!/usr/bin/env python3
"""Random check of the complex Bessel library against mpmath (40 digits).

Draws random orders (integers, half-integers and reals in [-260, 260], and reals in [0, 3]) and
arguments (|z| log-uniform in [1e-8, 1e4], any phase), evaluates J, Y, H1, H2 through cbessel_eval
and prints the failures (an error code where a value exists, or a value where the result
overflows) and the largest errors, measured as in accuracy.py (at a zero of H relative to
max(|J|, |Y|)). Complements the fixed grid of accuracy.py; takes about a minute.

Run:  .venv/bin/python scripts/bessel/random_check.py [seed]
"""
import pathlib
import subprocess
import sys

import mpmath as mp
import numpy as np

EVAL = pathlib.Path(__file__).resolve().parents[2] / "build" / "dev" / "bench" / "cbessel_eval"


def main():
    rng = np.random.default_rng(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
    mp.mp.dps = 40
    N = 1500
    cases = []
    for i in range(N):
        r = 10 ** rng.uniform(-8, 4)
        th = rng.uniform(-np.pi, np.pi)
        z = complex(r * np.cos(th), r * np.sin(th))
        c = rng.integers(0, 4)
        nu = [float(rng.integers(-260, 261)), rng.integers(-260, 261) + 0.5, rng.uniform(-260, 260), rng.uniform(0, 3)][c]
        cases.append((float(nu), z))
    inp = "".join(f"{k} {nu!r} {z.real!r} {z.imag!r} 1\n" for nu, z in cases for k in range(4))
    out = subprocess.run([str(EVAL)], input=inp, capture_output=True, text=True).stdout.split("\n")
    i = 0; worst = []; bad = 0
    for nu, z in cases:
        n = mp.mpf(nu); zz = mp.mpc(z.real, z.imag)
        up = zz.imag >= 0
        w = zz if up else mp.conj(zz)
        J = mp.besselj(n, w); Y = mp.bessely(n, w)
        H1 = 2 / (mp.pi * 1j) * mp.exp(-1j * n * mp.pi / 2) * mp.besselk(n, -1j * w)
        H2 = 2 * J - H1
        R = [J, Y, H1, H2] if up else [mp.conj(J), mp.conj(Y), mp.conj(H2), mp.conj(H1)]
        sjy = max(abs(R[0]), abs(R[1]))
        for k in range(4):
            f = out[i].split(); i += 1
            r = R[k]; mag = abs(r)
            sc = sjy if k < 2 else (mag if mag > sjy * 1e-8 else sjy)
            if f[0] != "-1":
                if not (f[0] == "1" and mag > 1.79e308):
                    bad += 1; print("code", f[0], k, nu, z, mp.nstr(r, 5))
                continue
            v = complex(float(f[1]), float(f[2]))
            if mag > 1.8e308: bad += 1; print("value, expected overflow", k, nu, z); continue
            if sc < 1e-300: continue
            e = float(abs(v - r) / sc)
            worst.append((e, k, nu, z))
    worst.sort(key=lambda t: -t[0])
    print("bad", bad, "n", len(worst), "max", worst[0], "frac<=1e-13", np.mean([w[0] <= 1e-13 for w in worst]))
    for w in worst[1:6]: print(w)


if __name__ == "__main__":
    main()
