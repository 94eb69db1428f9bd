"""Reference Mie blocks of layered spheres, stored as tests/data/mie_reference.npz.

    python scripts/mie/make_reference.py            # truth only (mpmath)
    python scripts/mie/make_reference.py --peers    # also the peer codes

Truth: the closed form of a homogeneous sphere in mpmath at 50 digits, with
rho = Z_out / Z_in, m = n_in / n_out and X = n_out x (x = k0 r):
    a = (rho psi(mX) psi'(X) - psi(X) psi'(mX)) / (rho psi(mX) xi'(X) - xi(X) psi'(mX))
    b = (psi(mX) psi'(X) - rho psi(X) psi'(mX)) / (psi(mX) xi'(X) - rho xi(X) psi'(mX))
psi(z) = z j_l(z), xi(z) = z h_l(z) (first kind). Our block in the helicity
basis is M00 = M11 = -(a + b) / 2, M01 = M10 = -(a - b) / 2. For eps = mu in
every layer and the medium the helicities decouple, and M_pp = -a with rho = 1
and m = n - kappa (p = 0) or n + kappa (p = 1), over an achiral medium n_out.

Peers (with --peers; run in an environment that has them, never by the tests):
  PyMieScatt 1.8  Mie_ab(m, x): Bohren & Huffman's a_n, b_n, m = n + ik
                  (needs scipy.integrate.trapz = trapezoid on SciPy >= 1.14);
  scattnlay 2.x   scattcoeffs(x, m): layered spheres, x and m per interface,
                  innermost first, m = n + ik relative to the medium;
  miepython 3.x   coefficients(m, x): wants m = n - ik and conjugates its own
                  values on return, so it is called with conj(m) and gives
                  Bohren & Huffman's a_n, b_n.
All use the e^{-i w t} convention of Bohren & Huffman, as we do.
"""
import argparse
import importlib.metadata
import os
import sys

import mpmath as mp
import numpy as np

mp.mp.dps = 50
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "tests", "data", "mie_reference.npz")
MAX_LAYERS = 4


def degrees(x):
    return min(128, int(np.floor(x + 4 * x ** (1 / 3) + 2)))


def sph_j(l, z):
    return mp.sqrt(mp.pi / (2 * z)) * mp.besselj(l + mp.mpf(1) / 2, z)


def sph_h(l, z):
    half = mp.mpf(1) / 2
    return mp.sqrt(mp.pi / (2 * z)) * (mp.besselj(l + half, z) + 1j * mp.bessely(l + half, z))


def riccati(f, l, z):
    """(z f_l(z), (z f_l(z))') with (z f_l)' = z f_(l-1) - l f_l (DLMF 10.51.2)."""
    fl = f(l, z)
    return z * fl, z * f(l - 1, z) - l * fl


def closed_form(l, x, eps_in, mu_in, eps_out, mu_out, n_in=None):
    n_out = mp.sqrt(eps_out * mu_out)
    if n_in is None:
        n_in = mp.sqrt(eps_in * mu_in)
    rho = mp.sqrt(mu_out / eps_out) / mp.sqrt(mu_in / eps_in)
    X = n_out * x
    m = n_in / n_out
    p_mx, dp_mx = riccati(sph_j, l, m * X)
    p_x, dp_x = riccati(sph_j, l, X)
    x_x, dx_x = riccati(sph_h, l, X)
    a = (rho * p_mx * dp_x - p_x * dp_mx) / (rho * p_mx * dx_x - x_x * dp_mx)
    b = (p_mx * dp_x - rho * p_x * dp_mx) / (p_mx * dx_x - rho * x_x * dp_mx)
    return a, b


def mp_c(z):
    return mp.mpc(complex(z).real, complex(z).imag)


class Table:
    def __init__(self):
        self.geometries = []  # (sizes, eps, mu, kappa, category)
        self.blocks = []      # (geometry index, l, 2x2)

    def geometry(self, sizes, eps, mu, kappa, category):
        self.geometries.append((list(sizes), list(eps), list(mu), list(kappa), category))
        return len(self.geometries) - 1

    def arrays(self):
        g = len(self.geometries)
        sizes = np.full((g, MAX_LAYERS), np.nan)
        mats = {k: np.full((g, MAX_LAYERS + 1), np.nan + 0j) for k in ("eps", "mu", "kappa")}
        count = np.zeros(g, np.int64)
        category = []
        for i, (s, e, m, k, c) in enumerate(self.geometries):
            count[i] = len(s)
            sizes[i, :len(s)] = s
            mats["eps"][i, :len(e)] = e
            mats["mu"][i, :len(m)] = m
            mats["kappa"][i, :len(k)] = k
            category.append(c)
        return dict(sizes=sizes, interfaces=count, category=np.array(category), **mats)


def truth(table):
    geom, ls, blocks = [], [], []

    def add(gi, l, block):
        geom.append(gi)
        ls.append(l)
        blocks.append(np.array(block, dtype=complex))

    # homogeneous nonmagnetic spheres in vacuum, across size and index
    indices = [1.05, 1.33 + 1e-8j, 1.5, 1.55, 2.5 + 0.1j, 4.0 + 0.01j, 0.2 + 3.0j, 1.5 + 1.0j]
    sizes = [0.01, 0.1, 1.0, 2 * np.pi * 0.525 / 0.6328, 3.0, 10.0, 30.0, 100.0]
    for m in indices:
        for x in sizes:
            gi = table.geometry([x], [m * m, 1.0], [1.0, 1.0], [0.0, 0.0], "homogeneous")
            for l in range(1, degrees(x) + 1):
                a, b = closed_form(l, mp.mpf(x), mp_c(m * m), 1, 1, 1)
                a, b = complex(a), complex(b)
                add(gi, l, achiral_block(a, b))
    # high degrees at small sizes: tiny blocks that must not be lost
    for x, lmax in ((0.5, 60), (2.0, 90), (1.0, 128)):
        gi = table.geometry([x], [2.25, 1.0], [1.0, 1.0], [0.0, 0.0], "high degree")
        for l in (lmax // 3, 2 * lmax // 3, lmax):
            a, b = closed_form(l, mp.mpf(x), mp.mpf(2.25), 1, 1, 1)
            a, b = complex(a), complex(b)
            add(gi, l, achiral_block(a, b))
    # magnetic spheres and non-vacuum (also lossy) media
    media = [
        (4.0 + 0.0j, 2.5 + 0.0j, 1.0, 1.0),
        (2.25 + 0.1j, 1.0 + 0.0j, 1.7689, 1.0),
        (3.0 + 0.5j, 1.5 - 0.2j, 2.0 + 0.01j, 1.2),
        (-2.0 + 0.5j, 1.0, 1.5, 1.0),
    ]
    for eps_in, mu_in, eps_out, mu_out in media:
        for x in (0.3, 2.0, 7.0):
            gi = table.geometry([x], [eps_in, eps_out], [mu_in, mu_out], [0.0, 0.0], "magnetic or medium")
            for l in range(1, degrees(x * abs(np.sqrt(eps_out * mu_out))) + 1):
                a, b = closed_form(l, mp.mpf(x), mp_c(eps_in), mp_c(mu_in), mp_c(eps_out), mp_c(mu_out))
                a, b = complex(a), complex(b)
                add(gi, l, achiral_block(a, b))
    # dual chiral spheres: eps = mu in every layer, helicity kept
    for n_in, kappa, n_out, x in ((1.8, 0.3, 1.0, 1.5), (2.2 + 0.1j, -0.5, 1.0, 4.0), (1.6, 0.2, 1.2, 3.0)):
        gi = table.geometry([x], [n_in, n_out], [n_in, n_out], [kappa, 0.0], "dual chiral")
        for l in range(1, degrees(x * abs(n_out)) + 1):
            a0, _ = closed_form(l, mp.mpf(x), mp_c(n_in), mp_c(n_in), mp_c(n_out), mp_c(n_out),
                                n_in=mp_c(n_in) - kappa)
            a1, _ = closed_form(l, mp.mpf(x), mp_c(n_in), mp_c(n_in), mp_c(n_out), mp_c(n_out),
                                n_in=mp_c(n_in) + kappa)
            add(gi, l, [[-complex(a0), 0.0], [0.0, -complex(a1)]])
    return np.array(geom), np.array(ls), np.array(blocks)


def random_spheres():
    """The seeded spheres that the peers and the closed form both evaluate."""
    rng = np.random.default_rng(39)
    homogeneous = []
    for _ in range(300):
        x = float(np.exp(rng.uniform(np.log(0.1), np.log(50.0))))
        m = complex(rng.uniform(1.05, 3.0), rng.choice([0.0, rng.uniform(0, 0.1), rng.uniform(0, 3.0)]))
        homogeneous.append((x, m))
    layered = []
    for _ in range(100):
        b = int(rng.integers(2, MAX_LAYERS + 1))
        xs = np.sort(np.exp(rng.uniform(np.log(0.2), np.log(20.0), b)))
        ms = rng.uniform(1.1, 2.8, b) + 1j * rng.choice([0.0, 0.05, 1.0], b)
        layered.append((xs, ms))
    return homogeneous, layered


def achiral_block(a, b):
    return [[-(a + b) / 2, -(a - b) / 2], [-(a - b) / 2, -(a + b) / 2]]


def random_truth(table, homogeneous):
    """Closed form for the peers' homogeneous spheres: (geometries, truth rows)."""
    geometries, rows = [], ([], [], [])
    for x, m in homogeneous:
        gi = table.geometry([x], [m * m, 1.0], [1.0, 1.0], [0.0, 0.0], "peer homogeneous")
        geometries.append(gi)
        for l in range(1, degrees(x) + 1):
            a, b = closed_form(l, mp.mpf(x), mp_c(m * m), 1, 1, 1)
            rows[0].append(gi)
            rows[1].append(l)
            rows[2].append(achiral_block(complex(a), complex(b)))
    return geometries, rows


def peers(table, homogeneous, homogeneous_geometries, layered):
    """Blocks from the peer codes, relative to the medium (vacuum)."""
    import scipy.integrate
    if not hasattr(scipy.integrate, "trapz"):
        scipy.integrate.trapz = scipy.integrate.trapezoid
    import miepython
    import PyMieScatt
    import scattnlay

    out = {name: ([], [], []) for name in ("pymiescatt", "scattnlay", "miepython")}
    for (x, m), gi in zip(homogeneous, homogeneous_geometries):
        results = {
            "pymiescatt": PyMieScatt.Mie_ab(m, x),
            "scattnlay": scattnlay.scattcoeffs(np.array([x]), np.array([m]))[1:],
            "miepython": miepython.coefficients(np.conj(m), x),
        }
        for name, (a, b) in results.items():
            a, b = np.ravel(a), np.ravel(b)
            for l in range(1, min(len(a), degrees(x)) + 1):
                out[name][0].append(gi)
                out[name][1].append(l)
                out[name][2].append(achiral_block(complex(a[l - 1]), complex(b[l - 1])))
    for xs, ms in layered:
        gi = table.geometry(list(xs), list(ms * ms) + [1.0], [1.0] * (len(xs) + 1), [0.0] * (len(xs) + 1),
                            "peer layered")
        _, a, b = scattnlay.scattcoeffs(xs, ms)
        a, b = np.ravel(a), np.ravel(b)
        for l in range(1, min(len(a), degrees(xs[-1])) + 1):
            out["scattnlay"][0].append(gi)
            out["scattnlay"][1].append(l)
            out["scattnlay"][2].append(achiral_block(complex(a[l - 1]), complex(b[l - 1])))
    versions = {name: importlib.metadata.version(dist) for name, dist in
                (("pymiescatt", "PyMieScatt"), ("scattnlay", "scattnlay"), ("miepython", "miepython"))}
    return out, versions


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peers", action="store_true")
    args = parser.parse_args()
    table = Table()
    geom, ls, blocks = truth(table)
    homogeneous, layered = random_spheres()
    random_geometries, (rg, rl, rb) = random_truth(table, homogeneous)
    geom = np.concatenate([geom, rg])
    ls = np.concatenate([ls, rl])
    blocks = np.concatenate([blocks, np.array(rb, dtype=complex)])
    data = dict(truth_geometry=geom, truth_l=ls, truth_block=blocks)
    if args.peers:
        out, versions = peers(table, homogeneous, random_geometries, layered)
        for name, (g, l, b) in out.items():
            data[f"{name}_geometry"] = np.array(g)
            data[f"{name}_l"] = np.array(l)
            data[f"{name}_block"] = np.array(b, dtype=complex)
        data["peer_versions"] = np.array([f"{k} {v}" for k, v in versions.items()])
    data.update(table.arrays())
    data["generator"] = np.array(" ".join(["python", "scripts/mie/make_reference.py"] + sys.argv[1:]))
    np.savez_compressed(OUT, **data)
    print(f"wrote {OUT}: {len(ls)} truth blocks, {len(table.geometries)} geometries")


if __name__ == "__main__":
    main()
