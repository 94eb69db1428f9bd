#!/usr/bin/env python3
"""Fields of a full spherical basis (degrees 1 to 10, both polarizations:
240 modes) at 1e4 points, outgoing waves: `field` and `field_operator`
against the same field assembled in NumPy from SciPy primitives
(`spherical_jn`/`spherical_yn` and `sph_harm_y(diff_n=1)` per mode, over all
points at once), in ns per (mode, point), with 1 thread and all threads.

    .venv/bin/python bench/fields.py

The machine is shared: compare the ratios of one run, not absolute times.
"""
import os
import time

import numpy as np
from scipy import special as sp

import quorixfast._native as native

LMAX = 10
K = 1.3


def modes():
    return [(0, l, m, pol) for l in range(1, LMAX + 1) for m in range(-l, l + 1) for pol in (0, 1)]


def scipy_field(points, coefficients):
    """M = h_l X_lm, N = curl M / k, in spherical then Cartesian components."""
    r = np.linalg.norm(points, axis=1)
    theta = np.arccos(points[:, 2] / r)
    phi = np.arctan2(points[:, 1], points[:, 0])
    x = K * r
    st, ct, sp_, cp = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    er = np.stack([st * cp, st * sp_, ct], axis=1)
    et = np.stack([ct * cp, ct * sp_, -st], axis=1)
    ep = np.stack([-sp_, cp, np.zeros_like(cp)], axis=1)
    out = np.zeros((len(points), 3), complex)
    j = 0
    for l in range(1, LMAX + 1):
        h = sp.spherical_jn(l, x) + 1j * sp.spherical_yn(l, x)
        dh = sp.spherical_jn(l, x, True) + 1j * sp.spherical_yn(l, x, True)
        norm = 1.0 / np.sqrt(l * (l + 1))
        for m in range(-l, l + 1):
            y, dy = sp.sph_harm_y(l, m, theta, phi, diff_n=1)
            m_theta = 1j * m * y / st
            for pol in (0, 1):
                c = coefficients[j]
                j += 1
                if pol == 0:
                    v_t, v_p, v_r = h * m_theta * norm, -h * dy[:, 0] * norm, 0.0
                else:
                    radial = (h / x + dh) * norm
                    v_r = l * (l + 1) * h / x * y * norm
                    v_t, v_p = radial * dy[:, 0], radial * m_theta
                out += c * (v_r * er.T + v_t * et.T + v_p * ep.T).T
    return out


def timed(f, repeat=3):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    rng = np.random.default_rng(7)
    points = rng.uniform(-5, 5, size=(10000, 3))
    b = modes()
    c = rng.standard_normal(len(b)) + 1j * rng.standard_normal(len(b))
    pairs = len(b) * len(points)
    threads = os.cpu_count()
    print(f"{len(b)} modes x {len(points)} points, outgoing, {threads} hardware threads (shared machine)")
    t_scipy = timed(lambda: scipy_field(points, c), repeat=1)
    print(f"scipy assembly            {1e9 * t_scipy / pairs:8.1f} ns per (mode, point)")
    for n in (1, threads):
        native.set_num_threads(n)
        t_field = timed(lambda: native.field(b, [(0, 0, 0)], c, points, (K, K), False, True))
        t_op = timed(lambda: native.field_operator(b, [(0, 0, 0)], points, (K, K), False, True))
        print(f"field          {n:2d} threads {1e9 * t_field / pairs:8.1f} ns   x{t_scipy / t_field:7.1f} scipy")
        print(f"field_operator {n:2d} threads {1e9 * t_op / pairs:8.1f} ns   x{t_scipy / t_op:7.1f} scipy")
    native.set_num_threads(None)
    ours, _ = native.field(b, [(0, 0, 0)], c, points, (K, K), False, True)
    # The SciPy waves carry Y_lm's normalization; ours carry the same up to a
    # phase per mode, so only the magnitudes of single waves are compared.
    single = np.zeros(len(b), complex)
    single[3] = 1.0
    a, _ = native.field(b, [(0, 0, 0)], single, points[:50], (K, K), False, True)
    s = scipy_field(points[:50], single)
    print("single-wave |E| agreement:", np.abs(np.linalg.norm(a, axis=1) - np.linalg.norm(s, axis=1)).max())
    del ours


if __name__ == "__main__":
    main()
