#!/usr/bin/env python3
"""S-matrices of planar stacks near the light line of an interior layer,
by an mpmath transfer matrix at 60 digits, stored for
tests/python/test_smatrix_lightline.py. Run once:

    .venv/bin/python scripts/lightline_reference.py

The transfer matrix carries the tangential fields (E_a+1, E_a+2, H_a+1, H_a+2)
through each layer as P diag(e^{i kz d}, e^{-i kz d}) P^-1, with P the layer's
mode fields (helicity modes, up-going columns then down-going ones, global
polar axis z); the S-matrix follows from the 4 x 4 map of bottom to top
amplitudes. It shares nothing with the star products of the module. Channels
sit at |q| = k (1 -+ 1e-9), k (1 -+ 1e-6) and k (1 -+ 1e-4) of the light-line
layer's wavenumber k; the derivative is a central difference at 60 digits along a
fixed tangent (of every input: ks, zs, q and thickness).
"""
import os

import mpmath as mp
import numpy as np

mp.mp.dps = 60
OFFSETS = [1e-9, 1e-6, 1e-4]
# A quarter-wave mirror: 25 pairs of 1.45 and 2.3 layers on a 2.3 substrate, under glass.
MIRROR = [[2.3, 2.3]] + [[1.45, 1.45], [2.3, 2.3]] * 25 + [[1.52, 1.52]]
# (name, ks per medium, zs, thickness, light-line wavenumber)
CASES = [
    ("achiral", [[2.3, 2.3], [1.45, 1.45], [2.3, 2.3]], [1 / 2.3, 1 / 1.45, 1 / 2.3], [0.7], 1.45),
    ("chiral", [[2.3, 2.3], [1.35, 1.55], [2.3, 2.3]], [1 / 2.3, 1 / 1.45, 1 / 2.3], [0.7], 1.35),
    ("zero thickness", [[2.3, 2.3], [1.45, 1.45], [2.3, 2.3]], [1 / 2.3, 1 / 1.45, 1 / 2.3], [0.0], 1.45),
    ("two layers", [[2.3, 2.3], [1.45, 1.45], [2.0 + 0.01j, 2.0 + 0.01j], [1.45, 1.45], [1.52, 1.52]],
     [1 / 2.3, 1 / 1.45, 1 / 2.0, 1 / 1.45, 1 / 1.52], [0.7, 0.3, 0.45], 1.45),
    ("mirror", MIRROR, [1 / k[0] for k in MIRROR], [mp.pi / (2 * k[0]) for k in MIRROR[1:-1]], 1.45),
]
AXES = [0, 1, 2]


def polarization(v, p):
    """Helicity polarisation of wave vector v (index 0 negative, 1 positive)."""
    vx, vy, vz = v
    k = mp.sqrt(vx * vx + vy * vy + vz * vz)
    if vx == 0 and vy == 0:
        kr, cp, sp = mp.mpf(0), mp.mpf(1), mp.mpf(0)
    else:
        kr = mp.sqrt(vx * vx + vy * vy)
        cp, sp = vx / kr, vy / kr
    ct, st = vz / k, kr / k
    theta = [ct * cp, ct * sp, -st]
    phi = [-sp, cp, 0]
    m = [-1j * x for x in phi]
    n = [-x for x in theta]
    s = 2 * p - 1
    return [(n[i] + s * m[i]) / mp.sqrt(2) for i in range(3)]


def axial(k, q, near=None):
    """The passive root, or the root nearest `near` (the analytic branch
    through a perturbation, which a gain-side tangent would otherwise flip)."""
    kz = mp.sqrt(k * k - q[0] ** 2 - q[1] ** 2)
    if near is not None:
        return -kz if abs(kz + near) < abs(kz - near) else kz
    return -kz if mp.im(kz) < 0 else kz


def modes(pair, z, q, axis, near=None):
    """4 x 4 tangential fields of the medium's modes, and its two kz."""
    P = mp.matrix(4, 4)
    kzs = []
    for p in range(2):
        kz = axial(pair[p], q, None if near is None else near[p])
        kzs.append(kz)
        c = (1j if p == 0 else -1j) / z
        for col, sign in ((p, 1), (2 + p, -1)):
            v = [0, 0, 0]
            v[axis], v[(axis + 1) % 3], v[(axis + 2) % 3] = sign * kz, q[0], q[1]
            e = polarization([mp.mpc(x) for x in v], p)
            et = [e[(axis + 1) % 3], e[(axis + 2) % 3]]
            for r in range(2):
                P[r, col] = et[r]
                P[2 + r, col] = c * et[r]
    return P, kzs


def smatrix(ks, zs, q, thickness, axis, near=None):
    """Blocks [i][j] of the stack's S-matrix as a (2, 2, 2, 2) array; `near`
    holds per medium the kz pair whose branch to follow."""
    at = (lambda m: None) if near is None else (lambda m: near[m])
    P0, _ = modes(ks[0], zs[0], q, axis, at(0))
    T = mp.eye(4)
    for j, d in enumerate(thickness):
        P, kz = modes(ks[j + 1], zs[j + 1], q, axis, at(j + 1))
        ph = [mp.exp(1j * kz[0] * d), mp.exp(1j * kz[1] * d), mp.exp(-1j * kz[0] * d), mp.exp(-1j * kz[1] * d)]
        T = P * mp.diag(ph) * mp.inverse(P) * T
    Pn, _ = modes(ks[-1], zs[-1], q, axis, at(len(ks) - 1))
    G = mp.inverse(Pn) * T * P0  # bottom amplitudes (a, b) -> top amplitudes (a, b)
    gaa, gab = G[0:2, 0:2], G[0:2, 2:4]
    gba, gbb = G[2:4, 0:2], G[2:4, 2:4]
    ib = mp.inverse(gbb)
    blocks = [[gaa - gab * ib * gba, gab * ib], [-ib * gba, ib]]
    out = np.empty((2, 2, 2, 2), dtype=object)
    for i in range(2):
        for j in range(2):
            for r in range(2):
                for s in range(2):
                    out[i, j, r, s] = blocks[i][j][r, s]
    return out


def tangent(media):
    """A fixed tangent of (ks, zs, q, thickness)."""
    rng = np.random.default_rng(1729 + media)
    dks = rng.normal(size=(media, 2)) + 1j * rng.normal(size=(media, 2))
    dzs = rng.normal(size=media) + 1j * rng.normal(size=media)
    dq = rng.normal(size=2)
    dth = rng.normal(size=media - 2)
    return dks, dzs, dq, dth


def derivative(ks, zs, q, thickness, axis, t):
    dks, dzs, dq, dth = t
    h = mp.mpf(10) ** -25
    near = [[axial(mp.mpc(k), [mp.mpf(x) for x in q]) for k in pair] for pair in ks]

    def at(s):
        return smatrix([[mp.mpc(ks[m][p]) + s * mp.mpc(dks[m, p]) for p in range(2)] for m in range(len(ks))],
                       [mp.mpc(zs[m]) + s * mp.mpc(dzs[m]) for m in range(len(zs))],
                       [mp.mpf(q[i]) + s * mp.mpf(dq[i]) for i in range(2)],
                       [mp.mpf(thickness[j]) + s * mp.mpf(dth[j]) for j in range(len(thickness))], axis, near)

    return (at(h) - at(-h)) / (2 * h)


def as_complex(a):
    return np.vectorize(lambda z: complex(z), otypes=[complex])(a)


def main():
    data = {}
    for c, (name, ks, zs, thickness, k) in enumerate(CASES):
        media = len(ks)
        t = tangent(media)
        data[f"name{c}"] = np.array(name)
        data[f"ks{c}"] = np.array(ks, dtype=complex)
        data[f"zs{c}"] = np.array(zs, dtype=complex)
        thickness = [float(d) for d in thickness]
        data[f"thickness{c}"] = np.array(thickness, dtype=float)
        data[f"light{c}"] = np.array(k)
        data[f"dks{c}"], data[f"dzs{c}"], data[f"dq{c}"], data[f"dthickness{c}"] = t
        # [offset, side]: k (1 - offset) and k (1 + offset)
        qs = np.array([[[k * (1 - o), 0.0], [k * (1 + o), 0.0]] for o in OFFSETS])
        data[f"q{c}"] = qs
        values = np.empty((len(AXES), len(OFFSETS), 2, 2, 2, 2, 2), dtype=complex)
        slopes = np.empty_like(values)
        for a, axis in enumerate(AXES):
            for o in range(len(OFFSETS)):
                for side in range(2):
                    q = [mp.mpf(float(x)) for x in qs[o, side]]
                    mks = [[mp.mpc(x) for x in pair] for pair in ks]
                    mzs = [mp.mpc(x) for x in zs]
                    mth = [mp.mpf(x) for x in thickness]
                    values[a, o, side] = as_complex(smatrix(mks, mzs, q, mth, axis))
                    slopes[a, o, side] = as_complex(derivative(ks, zs, qs[o, side], thickness, axis, t))
        data[f"values{c}"] = values
        data[f"slopes{c}"] = slopes
        print(name, "done")
    data["axes"] = np.array(AXES)
    data["offsets"] = np.array(OFFSETS)
    out = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "lightline_reference.npz")
    np.savez(out, cases=len(CASES), **data)


if __name__ == "__main__":
    main()
