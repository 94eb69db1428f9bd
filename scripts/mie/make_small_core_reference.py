"""Reference Mie blocks of coated spheres with a small core in a thick shell,
stored as tests/data/mie_small_core_reference.npz.

    /tmp/peer-venv/bin/python scripts/mie/make_small_core_reference.py

Run in a separate environment that has scattnlay (pip install scattnlay
numpy); the tests only read the stored file. The data in the repository was
made with scattnlay 2.4 (recorded in the file as `peer_version`).

Convention mapping: scattnlay.scattcoeffs(x, m, nmax) takes the size
parameters x_i = k0 r_i (innermost first) and the layer indices m_i = n + ik
relative to a vacuum medium, and returns Bohren & Huffman's a_l, b_l with the
same e^{-i w t} convention as ours. For nonmagnetic achiral layers
(eps = m^2, mu = 1, kappa = 0) our helicity block is
M00 = M11 = -(a + b) / 2, M01 = M10 = -(a - b) / 2.

The set (seed 56): two coated spheres that once failed (a "singular linear
system" and a radial overflow), then spheres of 2 to 4 layers whose core
(x 0.05 ... 0.5) is far smaller
than the outer size (x 20 ... 100), with dielectric, high-index or metallic
cores and lossless or weakly lossy shells, every degree up to
min(128, x + 4 x^(1/3) + 2) of the outer size.
"""
import importlib.metadata
import os

import numpy as np
import scattnlay

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "tests", "data", "mie_small_core_reference.npz")
MAX_LAYERS = 4


def degrees(x):
    return min(128, int(np.floor(x + 4 * x ** (1 / 3) + 2)))


def spheres():
    out = [(np.array([0.17, 0.26, 92.0]), np.array([10.0, 1.0, np.sqrt(1.3)], complex)),
           (np.array([0.2, 60.0]), np.array([1.5, 1.2], complex))]
    rng = np.random.default_rng(56)
    cores = [10.0, 1.5 + 0.1j, 0.2 + 3.0j, 2.5]
    for _ in range(24):
        b = int(rng.integers(2, MAX_LAYERS + 1))
        core = float(np.exp(rng.uniform(np.log(0.05), np.log(0.5))))
        outer = float(rng.uniform(20.0, 100.0))
        middle = np.sort(np.exp(rng.uniform(np.log(core * 1.2), np.log(outer / 1.2), b - 2)))
        xs = np.concatenate([[core], middle, [outer]])
        shells = rng.uniform(1.0, 1.8, b - 1) + 1j * rng.choice([0.0, 0.0, 1e-3], b - 1)
        ms = np.concatenate([[cores[int(rng.integers(len(cores)))]], shells]).astype(complex)
        out.append((xs, ms))
    return out


def main():
    geoms = spheres()
    g = len(geoms)
    sizes = np.full((g, MAX_LAYERS), np.nan)
    index = np.full((g, MAX_LAYERS), np.nan + 0j)
    count = np.zeros(g, np.int64)
    rows_g, rows_l, rows_b = [], [], []
    for i, (xs, ms) in enumerate(geoms):
        count[i] = len(xs)
        sizes[i, :len(xs)] = xs
        index[i, :len(ms)] = ms
        lmax = degrees(xs[-1])
        _, a, b = scattnlay.scattcoeffs(xs, ms, nmax=lmax)
        a, b = np.ravel(a), np.ravel(b)
        for l in range(1, lmax + 1):
            al, bl = complex(a[l - 1]), complex(b[l - 1])
            rows_g.append(i)
            rows_l.append(l)
            rows_b.append([[-(al + bl) / 2, -(al - bl) / 2], [-(al - bl) / 2, -(al + bl) / 2]])
    np.savez_compressed(OUT, sizes=sizes, index=index, interfaces=count, geometry=np.array(rows_g),
                        l=np.array(rows_l), block=np.array(rows_b, dtype=complex),
                        peer_version=np.array("scattnlay " + importlib.metadata.version("scattnlay")),
                        generator=np.array("scripts/mie/make_small_core_reference.py"))
    print(f"wrote {OUT}: {len(rows_l)} blocks, {g} spheres")


if __name__ == "__main__":
    main()
