"""Reference Mie blocks of coated spheres with a small core in a thick shell,
stored as tests/data/mie_small_core_reference.npz (set `small`) and
tests/data/mie_tiny_core_reference.npz (set `tiny`), and of coated cylinders
with a tiny core, tests/data/mie_cyl_tiny_core_reference.npz (set `cylinder`).

    <peer venv>/bin/python scripts/mie/make_small_core_reference.py [--set small|tiny|cylinder]

Run in a separate environment that has scattnlay (pip install scattnlay
numpy mpmath); the tests only read the stored files. The data in the
repository was made with scattnlay 2.4 (recorded in each sphere file as
`peer_version`) and mpmath 1.4; without --set all three files are written.
The set `cylinder` needs mpmath only. Another numpy may round the sampled
sizes differently in the last bit, and the blocks follow to rounding.

Convention mapping: scattnlay.scattcoeffs(x, m, nmax) takes the size
parameters x_i = k0 r_i (innermost first) and the layer indices m_i = n + ik
relative to a vacuum medium, and returns Bohren & Huffman's a_l, b_l with the
same e^{-i w t} convention as ours. For nonmagnetic achiral layers
(eps = m^2, mu = 1, kappa = 0) our helicity block is
M00 = M11 = -(a + b) / 2, M01 = M10 = -(a - b) / 2.

Set `small` (seed 56): two coated spheres that once failed (a "singular
linear system" and a radial overflow), then spheres of 2 to 4 layers whose
core (x 0.05 ... 0.5) is far smaller than the outer size (x 20 ... 100), with
dielectric, high-index or metallic cores and lossless or weakly lossy shells,
every degree up to min(128, x + 4 x^(1/3) + 2) of the outer size.

Set `tiny` (seed 64): tiny cores (x 0.005 ... 0.05) in absorbing or metallic
shells (x 60 ... 128), where the regular wave grows so much across the shell
that the core has no effect above double precision at high degrees: first
the three spheres once refused there (a core of 1.5 at x = 0.01 in a shell of
0.2 + 3i at x = 120; a core of 4 + 0.01i at 0.01 in a shell of 3 + 4i at
x = 120, then at x = 110), the first under a dielectric coat, then 2 or 3
layers (a thin coating of the core in some), every degree 1 ... 128.
scattnlay errs by up to ~5e-10 there (thin dielectric coat on an absorbing
shell, l > 100), so this set also stores `truth`: an independent layer
recursion in mpmath at 40 digits (exponents unbounded, so nothing is
dropped). h = j + i y cancels to ~e^(-2 Im z) in mpmath, 222 digits at
Im z = 512, which is harmless here only because such h values enter with
negligible weight: a sample recomputed at 320 digits agrees to the last
double (`truth_check`, the largest relative change).

Set `cylinder` (seed 65): the same kind of tiny cores in absorbing or
metallic shells, as infinite cylinders at normal incidence (kz = 0, k0 = 1):
first the three once refused from order 125 (core 1.5 at x = 0.01 in a shell
of 0.2 + 3i at x = 120), 117 (shell 3 + 4i) and 102 (core 10 at x = 0.005 in a
shell of 0.05 + 4i at x = 128), then 2 or 3 layers, every order 0 ... 128.
No peer computes layered cylinders; `truth` is an mpmath layer recursion at
40 digits (Bohren & Huffman 8.4, cases I and II, layer by layer), with H1
from K (DLMF 10.27.8) so that it does not cancel where |H1| << |J|;
`truth_check` is the largest relative change of a sample at 80 digits.
At kz = 0 our helicity block is T00 = T11 = -(b_I + a_II) / 2,
T01 = T10 = -(b_I - a_II) / 2 (b_I of the field E_z, a_II of H_z).

The sphere recursion: in layer j (index m_j) the radial function of each mode is
u = A psi(m_j x) + B xi(m_j x), psi(z) = z j_l(z), xi(z) = z h_l(z); at each
interface u / m and u' (TE, b_l), or u and u' / m (TM, a_l), are continuous
(' the derivative in the layer's own argument); the core starts at
(A, B) = (1, 0), and in vacuum u is proportional to psi(x) - c xi(x) with
c = a_l (TM) or b_l (TE), so c = -B / A.

The cylinder recursion: u = A J_m(m_j x) + B H1_m(m_j x) is E_z (case I) or
H_z (case II); u and m_j u' (case I), or u and u' / m_j (case II), are
continuous (' in the layer's own argument, nonmagnetic layers); in vacuum u
is proportional to J_m(x) - c H1_m(x) with c = b_I or a_II, so c = -B / A.
"""
import argparse
import importlib.metadata
import multiprocessing
import os

import mpmath as mp
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "tests", "data")
MAX_LAYERS = 4


def degrees(x):
    return min(128, int(np.floor(x + 4 * x ** (1 / 3) + 2)))


def small_spheres():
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
    return [(xs, ms, degrees(xs[-1])) for xs, ms in out]


def tiny_spheres():
    out = [(np.array([0.01, 120.0]), np.array([1.5, 0.2 + 3j])),
           (np.array([0.01, 120.0]), np.array([4 + 0.01j, 3 + 4j])),
           (np.array([0.01, 110.0]), np.array([4 + 0.01j, 3 + 4j])),
           (np.array([0.01, 115.0, 120.0]), np.array([1.5, 3 + 4j, 1.33]))]
    rng = np.random.default_rng(64)
    cores = [1.5, 4 + 0.01j, 0.2 + 3j, 10.0]
    shells = [0.2 + 3j, 0.05 + 4j, 0.5 + 2j, 3 + 4j, 2 + 3j, 1 + 3j]
    for _ in range(40):
        b = int(rng.integers(2, 4))
        core = float(np.exp(rng.uniform(np.log(0.005), np.log(0.05))))
        outer = float(rng.uniform(60.0, 128.0))
        xs = np.concatenate([[core], [core * rng.uniform(1.2, 2.0)] * (b - 2), [outer]])
        ms = [cores[int(rng.integers(len(cores)))]]
        ms += [cores[int(rng.integers(len(cores)))] for _ in range(b - 2)]
        ms.append(shells[int(rng.integers(len(shells)))])
        out.append((xs, np.array(ms, complex)))
    return [(xs, ms, 128) for xs, ms in out]


def tiny_cylinders():
    out = [(np.array([0.01, 120.0]), np.array([1.5, 0.2 + 3j])),
           (np.array([0.01, 120.0]), np.array([1.5, 3 + 4j])),
           (np.array([0.005, 128.0]), np.array([10.0, 0.05 + 4j]))]
    rng = np.random.default_rng(65)
    cores = [1.5, 4 + 0.01j, 0.2 + 3j, 10.0]
    shells = [0.2 + 3j, 0.05 + 4j, 0.5 + 2j, 3 + 4j, 2 + 3j, 1 + 3j]
    for _ in range(12):
        b = int(rng.integers(2, 4))
        core = float(np.exp(rng.uniform(np.log(0.005), np.log(0.05))))
        outer = float(rng.uniform(60.0, 128.0))
        xs = np.concatenate([[core], [core * rng.uniform(1.2, 2.0)] * (b - 2), [outer]])
        ms = [cores[int(rng.integers(len(cores)))] for _ in range(b - 1)]
        ms.append(shells[int(rng.integers(len(shells)))])
        out.append((xs, np.array(ms, complex)))
    return out


def cylindrical(m, z):
    """J_m, J_m', H1_m, H1_m' at z (Im z >= 0), with f_m' = f_(m-1) - m f_m / z
    and H1_n(z) = 2 K_n(-iz) / (pi i^(n+1)) (DLMF 10.27.8)."""
    j, jm = mp.besselj(m, z), mp.besselj(m - 1, z)
    h = 2 * mp.besselk(m, -1j * z) / (mp.pi * mp.power(1j, m + 1))
    hm = 2 * mp.besselk(m - 1, -1j * z) / (mp.pi * mp.power(1j, m))
    return j, jm - m * j / z, h, hm - m * h / z


def layered_cylinder_block(m, xs, ms):
    """Our block of order m at kz = 0 from the cylinder recursion above, in mpmath."""
    ms = [mp.mpc(complex(n)) for n in ms] + [mp.mpc(1)]
    c = []
    for case in (1, 2):
        a, b = mp.mpc(1), mp.mpc(0)
        for j, x in enumerate(xs):
            x = mp.mpf(float(x))
            mi, mo = ms[j], ms[j + 1]
            p, dp, q, dq = cylindrical(m, mi * x)
            u, du = a * p + b * q, a * dp + b * dq
            r1, r2 = (u, du * mi / mo) if case == 1 else (u, du * mo / mi)
            p, dp, q, dq = cylindrical(m, mo * x)
            w = p * dq - dp * q
            a, b = (r1 * dq - r2 * q) / w, (p * r2 - dp * r1) / w
        c.append(complex(-b / a))
    b_one, a_two = c
    return [[-(b_one + a_two) / 2, -(b_one - a_two) / 2], [-(b_one - a_two) / 2, -(b_one + a_two) / 2]]


def riccati(l, z):
    """psi, psi', xi, xi' of degree l at z, with (z f_l)' = z f_(l-1) - l f_l."""
    half = mp.mpf(1) / 2
    c = mp.sqrt(mp.pi * z / 2)
    j, jm = mp.besselj(l + half, z), mp.besselj(l - half, z)
    y, ym = mp.bessely(l + half, z), mp.bessely(l - half, z)
    psi, xi = c * j, c * (j + 1j * y)
    return psi, c * jm - l * psi / z, xi, c * (jm + 1j * ym) - l * xi / z


def layered_block(l, xs, ms):
    """Our block of degree l from the layer recursion above, in mpmath."""
    ms = [mp.mpc(complex(m)) for m in ms] + [mp.mpc(1)]
    c = []
    for te in (False, True):
        a, b = mp.mpc(1), mp.mpc(0)
        for j, x in enumerate(xs):
            x = mp.mpf(float(x))
            mi, mo = ms[j], ms[j + 1]
            p, dp, q, dq = riccati(l, mi * x)
            u, du = a * p + b * q, a * dp + b * dq
            r1, r2 = (u * mo / mi, du) if te else (u, du * mo / mi)
            p, dp, q, dq = riccati(l, mo * x)
            w = p * dq - dp * q
            a, b = (r1 * dq - r2 * q) / w, (p * r2 - dp * r1) / w
        c.append(complex(-b / a))
    al, bl = c
    return [[-(al + bl) / 2, -(al - bl) / 2], [-(al - bl) / 2, -(al + bl) / 2]]


def truth_task(args):
    block, l, xs, ms, dps = args
    with mp.workdps(dps):
        return block(l, xs, ms)


def truth(geoms, rows_g, rows_l, block=layered_block, high_dps=320):
    """mpmath blocks at 40 digits, and their largest relative change at high_dps."""
    tasks = [(block, int(l), geoms[g][0], geoms[g][1]) for g, l in zip(rows_g, rows_l)]
    with multiprocessing.Pool(3) as pool:
        low = np.array(pool.map(truth_task, [t + (40,) for t in tasks], chunksize=16), dtype=complex)
        high = np.array(pool.map(truth_task, [t + (high_dps,) for t in tasks[::37]], chunksize=4), dtype=complex)
    scale = np.maximum(np.max(np.abs(high), axis=(1, 2), keepdims=True), 1e-300)
    change = np.max(np.abs(low[::37] - high) / scale)
    return low, change


SETS = {"small": (small_spheres, "mie_small_core_reference.npz", False),
        "tiny": (tiny_spheres, "mie_tiny_core_reference.npz", True)}


def write_cylinders():
    geoms = tiny_cylinders()
    g = len(geoms)
    sizes = np.full((g, MAX_LAYERS), np.nan)
    index = np.full((g, MAX_LAYERS), np.nan + 0j)
    count = np.zeros(g, np.int64)
    rows_g, rows_m = [], []
    for i, (xs, ms) in enumerate(geoms):
        count[i] = len(xs)
        sizes[i, :len(xs)] = xs
        index[i, :len(ms)] = ms
        rows_g += [i] * 129
        rows_m += list(range(129))
    blocks, change = truth(geoms, rows_g, rows_m, layered_cylinder_block, 80)
    print(f"mpmath: 40 against 80 digits {change:.1e}")
    out = os.path.join(DATA, "mie_cyl_tiny_core_reference.npz")
    np.savez_compressed(out, sizes=sizes, index=index, interfaces=count, geometry=np.array(rows_g),
                        m=np.array(rows_m), truth=blocks, truth_check=np.array(change),
                        peer_version=np.array("mpmath " + mp.__version__),
                        generator=np.array("scripts/mie/make_small_core_reference.py"))
    print(f"wrote {out}: {len(rows_m)} blocks, {g} cylinders")


def write(name):
    if name == "cylinder":
        return write_cylinders()
    import scattnlay

    spheres, file, with_truth = SETS[name]
    geoms = spheres()
    g = len(geoms)
    sizes = np.full((g, MAX_LAYERS), np.nan)
    index = np.full((g, MAX_LAYERS), np.nan + 0j)
    count = np.zeros(g, np.int64)
    rows_g, rows_l, rows_b = [], [], []
    for i, (xs, ms, lmax) in enumerate(geoms):
        count[i] = len(xs)
        sizes[i, :len(xs)] = xs
        index[i, :len(ms)] = ms
        _, a, b = scattnlay.scattcoeffs(xs, ms, nmax=lmax)
        a, b = np.ravel(a), np.ravel(b)
        for l in range(1, lmax + 1):
            al, bl = complex(a[l - 1]), complex(b[l - 1])
            rows_g.append(i)
            rows_l.append(l)
            rows_b.append([[-(al + bl) / 2, -(al - bl) / 2], [-(al - bl) / 2, -(al + bl) / 2]])
    out = os.path.join(DATA, file)
    extra = {}
    if with_truth:
        extra["truth"], change = truth(geoms, rows_g, rows_l)
        extra["truth_check"] = np.array(change)
        print(f"mpmath: 40 against 320 digits {change:.1e}")
    np.savez_compressed(out, sizes=sizes, index=index, interfaces=count, geometry=np.array(rows_g),
                        l=np.array(rows_l), block=np.array(rows_b, dtype=complex),
                        peer_version=np.array("scattnlay " + importlib.metadata.version("scattnlay")),
                        generator=np.array("scripts/mie/make_small_core_reference.py"), **extra)
    print(f"wrote {out}: {len(rows_l)} blocks, {g} spheres")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--set", choices=sorted(SETS) + ["cylinder"], help="write only this set")
    args = parser.parse_args()
    for name in [args.set] if args.set else sorted(SETS) + ["cylinder"]:
        write(name)


if __name__ == "__main__":
    main()
