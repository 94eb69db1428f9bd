"""Reference Mie blocks of coated spheres with a small core in a thick shell,
stored as tests/data/mie_small_core_reference.npz (set `small`) and
tests/data/mie_tiny_core_reference.npz (set `tiny`), of coated cylinders
with a tiny core, tests/data/mie_cyl_tiny_core_reference.npz (set `cylinder`),
of spheres and cylinders with thick chiral shells (sets `chiral` and
`chiral_cylinder`), and of cylinders with negative-index or strongly chiral
layers and embeddings (set `negative_cylinder`).

    <peer venv>/bin/python scripts/mie/make_small_core_reference.py [--set small|tiny|cylinder|chiral|chiral_cylinder|negative_cylinder]

Run in a separate environment that has scattnlay (pip install scattnlay
numpy mpmath); the tests only read the stored files. The data in the
repository was made with scattnlay 2.4 (recorded in each sphere file as
`peer_version`) and mpmath 1.4; without --set all five files are written.
The sets `cylinder`, `chiral`, `chiral_cylinder` and `negative_cylinder`
need mpmath only.
Another numpy may round the sampled sizes differently in the last bit, and
the blocks follow to rounding.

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

Sets `chiral` (seed 22) and `chiral_cylinder` (seed 23): layered spheres,
tests/data/mie_chiral_reference.npz, and cylinders,
tests/data/mie_cyl_chiral_reference.npz, with a thick chiral shell around a
core that mixes the helicities, where the two helicities' regular waves grow
at rates that differ by ((n + kappa) / (n - kappa))^l across the shell and
the plain double-precision chain loses the block. First the reproducers (a
core of 4 at x = 0.5 in a shell of 2.25, kappa 0.3 at x = 60; a chiral metal
core in a chiral shell at x = 108.27 in a medium of 2.25; five layers with
alternating chirality and a chiral metal shell; a metal core in the shell
of the first), every degree 1 ... 128, then seeded spheres of 2 to 4 layers
(dielectric, metallic, magnetic and chiral) at sampled degrees; as cylinders
(k0 = 1) the same but the third, and seeded ones, at kz = 0 and an oblique
kz, orders -128 ... 128 in steps of 8 and -3 ... 3. No peer treats
chiral layers; `truth` is an mpmath layer recursion in the helicity basis:
at each interface the tangential fields of each layer's four waves are
continuous, a 4 x 4 solve in place of our closed-form interface matrices
(sphere: a helicity-t wave of radial function f, with tau = +1 for t = 0
and -1 for t = 1, has tangential E (tau f, fd) and H (f, tau fd) / Z, fd =
(z f)'/z; cylinder: the side matrix of src/core/coeffs/mie_cyl/side.hpp,
E_z, E_phi, H_z, H_phi, with k_rho = +-sqrt(k^2 - kz^2) taken with
Im k_rho >= 0, a real root with the sign of Re k), h and H1 from K. The plain
chain loses digits in
mpmath too (up to ~60 at l = 128), so each block is taken at the lowest of
60, 100, 140, 200, 280 digits that agrees with the next to 1e-24 of its largest
entry; `truth_check` is the largest such change. The cylinder set takes about
15 minutes on three processes.

Set `negative_cylinder` (seed 24), tests/data/mie_cyl_negative_reference.npz:
cylinders where a helicity wavenumber k = k0 (n -+ kappa) has Re k < 0, in
the same helicity-basis recursion, whose outgoing wave decays in the
embedding (Im k_rho > 0; a lossless medium takes the limit of a small loss,
Re k_rho of the sign of Re k). First a glass core (4, radius 1) in a
negative-index medium (eps = mu = -1 + 0.01i), a magnetic metal (eps
-10 + i, mu 2 + i) and a strongly chiral medium (2.25 + 0.02i, kappa 1.6),
at kz = 0, 0.5, 1.5; a glass core of radius 16.8 in a lossless shell of 2.25,
kappa 1.6 to 19.5 (kz = 0, 0.5, 0.95); magnetic-metal shells of thickness 1
on glass cores of radius 6 and 8; orders -4 ... 4 (and +-8, +-16 for the
chiral shell). Then seeded cylinders of 1 to 3 radii (outer k0 r 4 ... 20)
with strongly chiral (|Re kappa| > Re n) or negative-index shells in vacuum,
negative-index or strongly chiral embeddings, at two evanescent kz
(1.1 ... 2.5 k0). About 10 minutes on three processes.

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
import math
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


def tiny_cores(named, seed, count):
    """The named geometries, then `count` seeded ones: a core of x 0.005 to 0.05,
    up to one more thin layer, and an absorbing or metallic shell of x 60 to 128."""
    out = list(named)
    rng = np.random.default_rng(seed)
    cores = [1.5, 4 + 0.01j, 0.2 + 3j, 10.0]
    shells = [0.2 + 3j, 0.05 + 4j, 0.5 + 2j, 3 + 4j, 2 + 3j, 1 + 3j]
    for _ in range(count):
        b = int(rng.integers(2, 4))
        core = float(np.exp(rng.uniform(np.log(0.005), np.log(0.05))))
        outer = float(rng.uniform(60.0, 128.0))
        xs = np.concatenate([[core], [core * rng.uniform(1.2, 2.0)] * (b - 2), [outer]])
        ms = [cores[int(rng.integers(len(cores)))] for _ in range(b - 1)]
        ms.append(shells[int(rng.integers(len(shells)))])
        out.append((xs, np.array(ms, complex)))
    return out


def tiny_spheres():
    named = [(np.array([0.01, 120.0]), np.array([1.5, 0.2 + 3j])),
             (np.array([0.01, 120.0]), np.array([4 + 0.01j, 3 + 4j])),
             (np.array([0.01, 110.0]), np.array([4 + 0.01j, 3 + 4j])),
             (np.array([0.01, 115.0, 120.0]), np.array([1.5, 3 + 4j, 1.33]))]
    return [(xs, ms, 128) for xs, ms in tiny_cores(named, 64, 40)]


def tiny_cylinders():
    named = [(np.array([0.01, 120.0]), np.array([1.5, 0.2 + 3j])),
             (np.array([0.01, 120.0]), np.array([1.5, 3 + 4j])),
             (np.array([0.005, 128.0]), np.array([10.0, 0.05 + 4j]))]
    return tiny_cores(named, 65, 12)


def cylindrical(m, z):
    """J_m, J_m', H1_m, H1_m' at z (Im z >= 0), with f_m' = f_(m-1) - m f_m / z
    and H1_n(z) = 2 K_n(-iz) / (pi i^(n+1)) (DLMF 10.27.8)."""
    j, jm = mp.besselj(m, z), mp.besselj(m - 1, z)
    h = 2 * mp.besselk(m, -1j * z) / (mp.pi * mp.power(1j, m + 1))
    hm = 2 * mp.besselk(m - 1, -1j * z) / (mp.pi * mp.power(1j, m))
    return j, jm - m * j / z, h, hm - m * h / z


def ratios(functions, xs, ms, continuity):
    """-b/a of the outermost layer for each of the two boundary conditions
    continuity(case, u, du, mi, mo) -> the outer layer's value and derivative,
    with u = a p + b q in each layer (p, q and their derivatives from
    functions(n z)), started from a = 1, b = 0 in the core."""
    ms = [mp.mpc(complex(m)) for m in ms] + [mp.mpc(1)]
    out = []
    for case in (0, 1):
        a, b = mp.mpc(1), mp.mpc(0)
        for j, x in enumerate(xs):
            x = mp.mpf(float(x))
            mi, mo = ms[j], ms[j + 1]
            p, dp, q, dq = functions(mi * x)
            r1, r2 = continuity(case, a * p + b * q, a * dp + b * dq, mi, mo)
            p, dp, q, dq = functions(mo * x)
            w = p * dq - dp * q
            a, b = (r1 * dq - r2 * q) / w, (p * r2 - dp * r1) / w
        out.append(complex(-b / a))
    return out


def from_parity(first, second):
    """The helicity block of the two parity coefficients."""
    return [[-(first + second) / 2, -(first - second) / 2], [-(first - second) / 2, -(first + second) / 2]]


def layered_cylinder_block(m, xs, ms):
    """Our block of order m at kz = 0 from the cylinder recursion above, in mpmath."""
    b_one, a_two = ratios(lambda z: cylindrical(m, z), xs, ms,
                          lambda case, u, du, mi, mo: (u, du * mi / mo) if case == 0 else (u, du * mo / mi))
    return from_parity(b_one, a_two)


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
    al, bl = ratios(lambda z: riccati(l, z), xs, ms,
                    lambda te, u, du, mi, mo: (u * mo / mi, du) if te else (u, du * mo / mi))
    return from_parity(al, bl)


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


# ---- chiral shells: the helicity-basis recursion ------------------------------

def index_and_impedance(eps, mu):
    """n = +-sqrt(eps mu) with n Z = mu, Z = sqrt(mu / eps) (principal) of the
    doubles eps, mu. Where mu / eps is negative (a lossless metal), Z takes the
    sign of the zero imaginary part of mu conj(eps) in IEEE arithmetic, as ours
    does: -i sqrt(-mu / eps) for eps = -28.189 + 0j."""
    e, m = mp.mpc(eps), mp.mpc(mu)
    z = mp.sqrt(m / e)
    if mp.im(m / e) == 0 and mp.re(m / e) < 0:
        z = mp.mpc(0, math.copysign(1.0, mu.real * -eps.imag + mu.imag * eps.real)) * mp.sqrt(-m / e)
    n = mp.sqrt(e * m)
    return (-n if abs(n * z - m) > abs(n * z + m) else n), z


def spherical(l, z):
    """j, jd, h, hd of degree l at z (fd = (z f)'/z = f_(l-1) - l f_l / z),
    h_l(z) = sqrt(pi / (2z)) 2 K_(l+1/2)(-iz) / (pi i^(l+3/2)) (DLMF 10.47.4, 10.27.8)."""
    half = mp.mpf(1) / 2
    c = mp.sqrt(mp.pi / (2 * z))
    j, jm = c * mp.besselj(l + half, z), c * mp.besselj(l - half, z)
    h = c * 2 * mp.besselk(l + half, -1j * z) / (mp.pi * mp.power(1j, l + half + 1))
    hm = c * 2 * mp.besselk(l - half, -1j * z) / (mp.pi * mp.power(1j, l + half))
    return j, jm - l * j / z, h, hm - l * h / z


def sphere_fields(l, x, layer):
    """Tangential fields (rows E1, E2, H1, H2) of a layer's four waves at x."""
    eps, mu, kappa = (complex(v) for v in layer)
    n, z = index_and_impedance(eps, mu)
    kappa = mp.mpc(kappa)
    f = mp.matrix(4, 4)
    for t, tau in ((0, 1), (1, -1)):
        j, jd, h, hd = spherical(l, (n - kappa if t == 0 else n + kappa) * x)
        for kind, (v, vd) in enumerate(((j, jd), (h, hd))):
            c = t + 2 * kind
            f[0, c], f[1, c], f[2, c], f[3, c] = tau * v, vd, v / z, tau * vd / z
    return f


def transverse(k, kz):
    """k_rho = +-sqrt(k^2 - kz^2) with Im k_rho >= 0 (the outgoing wave decays in an
    absorbing medium), a real root taking the sign of Re k (the limit of a small
    loss)."""
    kr = mp.sqrt(k * k - kz * kz)
    if mp.im(kr) < 0 or (mp.im(kr) == 0 and mp.re(kr) * mp.re(k) < 0):
        kr = -kr
    return kr


def cylinder_fields(m, kz, k0, r, layer):
    """The side matrix (rows E_z, E_phi, H_z, H_phi) of a layer's four waves at r
    (the layer's numbers doubles, or mpmath numbers taken as they are)."""
    eps, mu, kappa = (v if isinstance(v, mp.mpc) else complex(v) for v in layer)
    n, z = index_and_impedance(eps, mu)
    kappa = mp.mpc(kappa)
    f = mp.matrix(4, 4)
    for h, s in ((0, 1), (1, -1)):
        k = k0 * (n - kappa if h == 0 else n + kappa)
        kr = transverse(k, kz)
        x = r * kr
        j, dj, q, dq = cylindrical(m, x)
        for kind, (v, dv) in enumerate(((j, dj), (q, dq))):
            c = h + 2 * kind
            f[0, c] = -v * kr / k
            f[1, c] = s * dv - kz * m * v / (k * x)
            f[2, c], f[3, c] = -s * f[0, c] / z, -s * f[1, c] / z
    return f


def continued(p, inner, outer):
    """The outer layer's coefficients for the inner ones p (4 x 2): outer^-1 inner p,
    with the columns of `outer` scaled to unit size (its regular and outgoing
    columns differ by many orders at high degree)."""
    d = [1 / max(abs(outer[r, c]) for r in range(4)) for c in range(4)]
    for c in range(4):
        for r in range(4):
            outer[r, c] *= d[c]
    q = inner * p
    cols = [mp.lu_solve(outer, q[:, c]) for c in range(2)]
    return mp.matrix([[cols[c][r] * d[r] for c in range(2)] for r in range(4)])


def helicity_block(p):
    """B A^-1 of the 4 x 2 coefficients p = [A; B], as a 2 x 2 complex array."""
    a, b = p[0:2, 0:2], p[2:4, 0:2]
    det = a[0, 0] * a[1, 1] - a[0, 1] * a[1, 0]
    m = b * mp.matrix([[a[1, 1], -a[0, 1]], [-a[1, 0], a[0, 0]]]) / det
    return [[complex(m[0, 0]), complex(m[0, 1])], [complex(m[1, 0]), complex(m[1, 1])]]


def chiral_sphere_block(l, xs, layers):
    p = mp.matrix([[1, 0], [0, 1], [0, 0], [0, 0]])
    for i, x in enumerate(xs):
        x = mp.mpf(float(x))
        p = continued(p, sphere_fields(l, x, layers[i]), sphere_fields(l, x, layers[i + 1]))
    return helicity_block(p)


def chiral_cylinder_block(order, xs, layers, kz, k0):
    kz, k0 = mp.mpf(float(kz)), mp.mpf(float(k0))
    p = mp.matrix([[1, 0], [0, 1], [0, 0], [0, 0]])
    for i, r in enumerate(xs):
        r = mp.mpf(float(r))
        p = continued(p, cylinder_fields(order, kz, k0, r, layers[i]), cylinder_fields(order, kz, k0, r, layers[i + 1]))
    return helicity_block(p)


def converged_task(args):
    """The block at the lowest of 60, 100, 140, 200, 280 digits that agrees with the
    next to 1e-24 of its largest entry, and that change."""
    block, label, xs, layers, extra = args
    previous = None
    for dps in (60, 100, 140, 200, 280):
        with mp.workdps(dps):
            value = np.array(block(label, xs, layers, *extra), dtype=complex)
        if previous is not None:
            change = np.max(np.abs(value - previous)) / max(np.max(np.abs(value)), 1e-300)
            if change < 1e-24:
                return previous, change
        previous = value
    raise RuntimeError(f"no convergence: {label} {xs}")


def layer_list(eps, mu, kappa):
    return [tuple(complex(v) for v in layer) for layer in zip(eps, mu, kappa)]


CHIRAL_REPRODUCERS = [
    ([0.5, 60.0], [4, 2.25, 1], [1, 1, 1], [0, 0.3, 0]),
    ([0.5174, 108.27], [-63.91 + 4.8j, 1.44 + 0.0024j, 2.25], [1, 1, 1], [-0.132 + 0.004j, 0.567 + 0.006j, 0]),
    ([13.981, 14.416, 14.715, 88.571], [2.36 + 0.01j, 8.134 + 0.5j, -28.189, 3.339, 1], [1] * 5,
     [-0.178 + 0.003j, 0.533, -0.519 + 0.003j, 0.322, 0]),
    ([0.5, 60.0], [-63.91 + 4.8j, 2.25, 1], [1, 1, 1], [0, 0.3, 0]),
]


def chiral_spheres():
    """(sizes, layers, degrees): the reproducers at every degree, then seeded spheres."""
    out = [(np.array(xs), layer_list(e, m, k), list(range(1, 129))) for xs, e, m, k in CHIRAL_REPRODUCERS]
    rng = np.random.default_rng(22)
    cores = [(4.0, 1.0, 0.0), (-63.91 + 4.8j, 1.0, 0.0), (-20 + 1j, 1.0, 0.1), (2.36 + 0.01j, 1.0, -0.178 + 0.003j),
             (3.0 + 0.1j, 1.5 + 0.05j, 0.0)]
    for _ in range(12):
        b = int(rng.integers(2, 5))
        outer = float(rng.uniform(20.0, 120.0))
        xs = np.sort(np.concatenate([[rng.uniform(0.2, 0.2 * outer)], rng.uniform(0.2 * outer, 0.95 * outer, b - 2),
                                     [outer]]))
        layers = [cores[int(rng.integers(len(cores)))]]
        for _ in range(b - 1):
            eps = complex(rng.uniform(1.5, 4.0), rng.choice([0.0, 1e-3]))
            mu = complex(rng.choice([1.0, 1.2]))
            layers.append((eps, mu, complex(rng.uniform(-0.6, 0.6))))
        layers.append((rng.choice([1.0, 1.77]), 1.0, 0.0))
        degrees = sorted(set(rng.integers(1, 129, 16).tolist()))
        out.append((xs, [tuple(complex(v) for v in layer) for layer in layers], degrees))
    return out


def chiral_cylinders():
    """(radii, layers, k0, kzs, orders)."""
    orders = list(range(-128, 129, 8)) + list(range(-3, 4))
    out = []
    for xs, e, m, k in CHIRAL_REPRODUCERS[:2] + CHIRAL_REPRODUCERS[3:]:
        out.append((np.array(xs), layer_list(e, m, k), 1.0, [0.0, 0.5], orders))
    rng = np.random.default_rng(23)
    for _ in range(4):
        k0 = float(rng.uniform(0.5, 2.0))
        outer = float(rng.uniform(20.0, 100.0)) / k0
        xs = np.array([rng.uniform(0.2, 3.0) / k0, rng.uniform(0.3, 0.6) * outer, outer])
        layers = [(complex(rng.choice([4.0, -30.0 + 2j])), 1.0, 0.0)]
        layers += [(complex(rng.uniform(1.5, 4.0)), 1.0, complex(rng.uniform(-0.5, 0.5))) for _ in range(2)]
        layers.append((1.0, 1.0, 0.0))
        out.append((xs, layers, k0, [0.0, float(rng.uniform(-0.9, 0.9)) * k0], orders))
    return out


NEGATIVE_HOSTS = [(-1 + 0.01j, -1 + 0.01j, 0), (-10 + 1j, 2 + 1j, 0), (2.25 + 0.02j, 1, 1.6)]


def negative_cylinders():
    """(radii, layers, k0, kzs, orders) with Re k < 0 in a layer or the embedding."""
    orders = list(range(-4, 5))
    out = [(np.array([1.0]), layer_list([4, e], [1, m], [0, k]), 1.0, [0.0, 0.5, 1.5], orders)
           for e, m, k in NEGATIVE_HOSTS]
    out.append((np.array([16.8, 19.5]), layer_list([2.25, 2.25, 1], [1, 1, 1], [0, 1.6, 0]), 1.0, [0.0, 0.5, 0.95],
                orders + [-16, -8, 8, 16]))
    for core in (6.0, 8.0):
        out.append((np.array([core, core + 1.0]), layer_list([2.25, -10 + 1j, 1], [1, 2 + 1j, 1], [0, 0, 0]), 1.0,
                    [0.0, 0.5], orders))
    rng = np.random.default_rng(24)
    cores = [(4.0, 1.0, 0.0), (-30.0 + 2j, 1.0, 0.0), (-2.0 + 0.05j, -1.5 + 0.05j, 0.0), (2.25, 1.0, 1.8)]
    hosts = [(1.0, 1.0, 0.0), (-1.2 + 0.02j, -1.2 + 0.02j, 0.0), (2.25 + 0.02j, 1.0, -1.6), (1.5, 1.0, 1.7)]
    for _ in range(12):
        k0 = float(rng.uniform(0.5, 2.0))
        b = int(rng.integers(1, 4))
        outer = float(rng.uniform(4.0, 20.0)) / k0
        xs = np.sort(np.concatenate([rng.uniform(0.3, 0.95, b - 1) * outer, [outer]]))
        layers = [cores[int(rng.integers(len(cores)))]]
        for _ in range(b - 1):
            if rng.uniform() < 0.5:
                eps = complex(rng.uniform(1.5, 4.0), rng.choice([0.0, 0.01]))
                kappa = (np.sqrt(eps.real) + rng.uniform(0.05, 1.0)) * rng.choice([-1.0, 1.0])
                layers.append((eps, 1.0, complex(kappa)))
            else:
                layers.append((complex(-rng.uniform(1.0, 4.0), rng.choice([0.0, 0.05])),
                               complex(-rng.uniform(0.5, 2.0), 0.05), 0.0))
        layers.append(hosts[int(rng.integers(len(hosts)))])
        kzs = [float(rng.uniform(1.1, 2.5) * rng.choice([-1.0, 1.0])) * k0 for _ in range(2)]
        out.append((xs, [tuple(complex(v) for v in layer) for layer in layers], k0, kzs, orders))
    return out


def write_chiral(name):
    cylinders = name in ("chiral_cylinder", "negative_cylinder")
    geoms = {"chiral": chiral_spheres, "chiral_cylinder": chiral_cylinders,
             "negative_cylinder": negative_cylinders}[name]()
    g = len(geoms)
    sizes = np.full((g, MAX_LAYERS), np.nan)
    layers = np.full((g, MAX_LAYERS + 1, 3), np.nan + 0j)
    count = np.zeros(g, np.int64)
    tasks, rows = [], []
    for i, geom in enumerate(geoms):
        xs, ls = geom[0], geom[1]
        count[i] = len(xs)
        sizes[i, :len(xs)] = xs
        layers[i, :len(ls)] = ls
        if cylinders:
            k0, kzs, orders = geom[2:]
            for kz in kzs:
                for m in orders:
                    tasks.append((chiral_cylinder_block, m, xs, ls, (kz, k0)))
                    rows.append((i, m, kz, k0))
        else:
            for l in geom[2]:
                tasks.append((chiral_sphere_block, l, xs, ls, ()))
                rows.append((i, l))
    with multiprocessing.Pool(3) as pool:
        done = pool.map(converged_task, tasks, chunksize=4)
    blocks = np.array([d[0] for d in done], dtype=complex)
    change = max(d[1] for d in done)
    rows = np.array(rows)
    file = {"chiral": "mie_chiral_reference.npz", "chiral_cylinder": "mie_cyl_chiral_reference.npz",
            "negative_cylinder": "mie_cyl_negative_reference.npz"}[name]
    out = os.path.join(DATA, file)
    columns = dict(geometry=rows[:, 0].real.astype(np.int64))
    if cylinders:
        columns.update(m=rows[:, 1].real.astype(np.int64), kz=rows[:, 2].real, k0=rows[:, 3].real)
    else:
        columns.update(l=rows[:, 1].astype(np.int64))
    np.savez_compressed(out, sizes=sizes, epsilon=layers[..., 0], mu=layers[..., 1], kappa=layers[..., 2],
                        interfaces=count, truth=blocks, truth_check=np.array(change),
                        peer_version=np.array("mpmath " + mp.__version__),
                        generator=np.array("scripts/mie/make_small_core_reference.py"), **columns)
    print(f"wrote {out}: {len(blocks)} blocks, {g} geometries, truth_check {change:.1e}")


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
    if name in ("chiral", "chiral_cylinder", "negative_cylinder"):
        return write_chiral(name)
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
    others = ["cylinder", "chiral", "chiral_cylinder", "negative_cylinder"]
    parser.add_argument("--set", choices=sorted(SETS) + others, help="write only this set")
    args = parser.parse_args()
    for name in [args.set] if args.set else sorted(SETS) + others:
        write(name)


if __name__ == "__main__":
    main()
