#!/usr/bin/env python3
"""Reference values of Kambe integrals where a path in t cancels beyond any working precision: small splits
at a large argument (|arg eta| > pi/4) with deep negative orders, and a large |z eta|.

I_n(z, eta) = int_eta^inf t^n exp(-z^2 t^2/2 + 1/(2 t^2)) dt, continued as in
scripts/special/make_kambe_continuation_reference.py: with zeta = +-z (Re zeta >= 0), alpha = arg zeta and
theta = arg eta (principal), the path leaves eta and ends along arg t = -alpha after turning by -(alpha + theta).

The substitution U = log(zeta t^2), continuous along the path, gives with nu = (n + 1)/2
  I_n = (1/2) zeta^(-nu) int_U0^(+inf - i alpha) exp(phi(U)) dU,   phi(U) = nu U - zeta sinh U,
  U0 = ln|zeta eta^2| + i (alpha + 2 theta).
The integrand is entire, so any path in the U-plane between these two ends is valid, and |exp(phi)| is
2 pi i-periodic.  The heights h = Re phi are tabulated (in doubles) on a rectangular grid covering U0, the
saddles (cosh U = nu/zeta) and the far-right valley around Im U = -alpha.  A shortest path for the edge
cost (|exp(phi - H)|^kappa + 1e-14) |dU|, H the bottleneck height between the two ends (from the minimum
spanning tree of the edge heights), found by scipy's Dijkstra, is nearly a chain of steepest-descent lines:
it crosses the saddles it needs near their descent directions and runs along valley floors elsewhere, and
the 1e-14 keeps it short where it is negligible.  It leaves U0 by a short straight step along
-conj(phi'(U0)) (the height may fall by millions within a grid step there); runs of grid segments are
merged into chords that stay near the run and do not climb above it.  Pieces of the polyline whose
sampled height stays below max h - (dps + 8) ln 10 - 50 are dropped (their share is below 10^-(dps+8) of
the largest term); the rest is cut where the bound |phi'| |dU| of the turn of phase and height reaches 10,
and integrated by mpmath's quad with the integrand scaled by exp(-max h).

Two paths per point: A on a grid of steps (0.1, 2 pi/48) with kappa = 1/4, the first step along the steepest
descent, and tanh-sinh; B on a grid of steps (0.077, 2 pi/61) shifted by half a step with kappa = 0.15, the
first step turned by 0.35 off the steepest descent, and Gauss-Legendre.  Working precision dps = 40 + c + 2,
c = log10(int |exp(phi)| |dU| / |int exp(phi) dU|) the cancellation left on path A (45 digits when c <= 3).
A value is kept when A and B agree to 1e-20 relative and |I| lies in the normal double range; it is written
from A, each part rounded once.  A part that A and B do not give to 1e-17 of itself (one far below |I|) is
recomputed at 150 digits; if it is still not settled there it lies below about 1e-130 |I| and is written
as 0.0 (the real part at imaginary z and eta, which vanishes, and tiny imaginary parts at real z).
Inputs are exact doubles.

Sets (fixed seeds): 1, the reproducers of failing cases with their neighbours n -+ 2; 2, 190 small splits
10^-3.5 <= |eta| <= 0.05 at pi/4 < |arg eta| <= pi, -260 <= n <= -10; 3, 120 large |z eta| (|eta| in [1, 3],
|z| in [10, 40], z complex or imaginary, |n| <= 60); 4, 1950 over the domain (|n| <= 260, 10^-3.5 <= |eta|
<= 10^0.5 at any argument, 0.1 <= |z| <= 20).  z takes the kinds real positive, real negative, complex and
imaginary in turn.  Points whose value overflows or underflows a double are skipped and listed.

Output: tests/data/kambe_saddle_reference.txt (sets 1-3, a comment line before each) and
tests/data/kambe_domain_reference.txt (set 4), one line per point:  n  Re z  Im z  Re eta  Im eta  Re I  Im I

Run:  .venv/bin/python scripts/special/make_kambe_saddle_reference.py [--set N ...]
(all sets: about 28 minutes on 3 processes, set 4 22 of them; a set given by --set is regenerated alone,
the others stay.)
      .venv/bin/python scripts/special/make_kambe_saddle_reference.py --check
(two minutes: recomputes the stored points of tests/data/kambe_continuation_reference.txt and
kambe_path_reference.txt with z != 0 and the reproducers' earlier values, and a few domain points by the
arc path of the continuation references.)
"""
import argparse
import cmath
import math
import multiprocessing
import pathlib
import random
import time

import mpmath as mp
import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import dijkstra, minimum_spanning_tree, breadth_first_order

ROOT = pathlib.Path(__file__).resolve().parents[2]
SADDLE_OUT = ROOT / "tests" / "data" / "kambe_saddle_reference.txt"
DOMAIN_OUT = ROOT / "tests" / "data" / "kambe_domain_reference.txt"
SCRIPT = "scripts/special/make_kambe_saddle_reference.py"

LN10 = math.log(10.0)
DBL_MAX_LOG10 = math.log10(1.7976931348623157e308)
DBL_MIN_LOG10 = math.log10(2.2250738585072014e-308)


# ---------------------------------------------------------------------------------------------------------
# The problem in the U-plane (doubles, for the path search)

class Landscape:
    def __init__(self, n, z, eta):
        self.n = n
        self.nu = (n + 1) / 2
        zeta = z if z.real >= 0 else -z
        self.zeta = complex(zeta)
        self.alpha = cmath.phase(self.zeta) if self.zeta.imag != 0 or self.zeta.real != 0 else 0.0
        if zeta.imag == 0:
            self.alpha = 0.0
        theta = math.atan2(eta.imag, eta.real)
        if theta == -math.pi:
            theta = math.pi
        self.U0 = complex(math.log(abs(self.zeta) * abs(eta) ** 2), self.alpha + 2 * theta)

    def phi(self, U):
        return self.nu * U - self.zeta * np.sinh(U)

    def dphi(self, U):
        return self.nu - self.zeta * np.cosh(U)

    def h(self, U):
        return np.real(self.phi(U))


def grid_path(L, dx, dy, shift_frac, kappa, first_frac, first_turn):
    """Polyline (list of complex) from U0 to the far right valley, as described in the docstring."""
    nu, zeta, alpha, U0 = L.nu, L.zeta, L.alpha, L.U0
    az = abs(zeta)
    big = 2 * (abs(nu) + 10) / az
    xs_sad = abs(cmath.acosh(nu / zeta).real)
    x_lo = min(U0.real, -xs_sad, -math.log(big)) - 2.0
    x_hi = max(U0.real, xs_sad, math.log(big)) + 2.0
    y_lo = min(U0.imag, -alpha) - 2 * math.pi
    y_hi = max(U0.imag, -alpha) + 2 * math.pi
    # rows aligned with Im U = -alpha, the exit row
    j_lo = math.floor((y_lo + alpha) / dy)
    j_hi = math.ceil((y_hi + alpha) / dy)
    ys = -alpha + dy * np.arange(j_lo, j_hi + 1)
    jt = -j_lo
    x0 = x_lo + shift_frac * dx
    nx = int(math.ceil((x_hi - x0) / dx)) + 1
    xs = x0 + dx * np.arange(nx)
    ny = len(ys)
    G = xs[None, :] + 1j * ys[:, None]            # G[j, i]
    H = L.h(G)
    idx = np.arange(ny * nx).reshape(ny, nx)
    # edges: right, up, up-right, up-left
    src, dst, mids, lens = [], [], [], []
    for (dj, di) in ((0, 1), (1, 0), (1, 1), (1, -1)):
        j0, j1 = 0, ny - dj
        i0, i1 = max(0, -di), nx - max(0, di)
        a = idx[j0:j1, i0:i1]
        b = idx[j0 + dj:j1 + dj, i0 + di:i1 + di]
        src.append(a.ravel())
        dst.append(b.ravel())
        ga = G[j0:j1, i0:i1].ravel()
        gb = G[j0 + dj:j1 + dj, i0 + di:i1 + di].ravel()
        mids.append((ga + gb) / 2)
        lens.append(np.abs(gb - ga))
    src = np.concatenate(src)
    dst = np.concatenate(dst)
    hm = L.h(np.concatenate(mids))
    lens = np.concatenate(lens)
    Hf = H.ravel()
    # first step from U0 along steepest descent
    d0 = L.dphi(U0)
    step = max(dx, dy)
    if abs(d0) > 0:
        # turned by first_turn off the steepest descent: the height still falls at cos(first_turn) |phi'|
        direc = -np.conj(d0) / abs(d0) * cmath.exp(1j * first_turn)
        ell = min(first_frac * step, 400.0 / (abs(d0) * math.cos(first_turn)))
        P1 = U0 + ell * direc
    else:
        P1 = U0
    # edges from P1 to the grid nodes near it, costed by samples
    rad = 1.6 * step
    near = np.argwhere(np.abs(G - P1) <= rad)
    if len(near) == 0:
        raise RuntimeError("no grid node near the start")
    s = np.linspace(0, 1, 65)
    p_src, p_dst, p_h, p_len = [], [], [], []
    for (j, i) in near:
        seg = P1 + s * (G[j, i] - P1)
        hh = L.h(seg)
        p_src.append(ny * nx)
        p_dst.append(idx[j, i])
        p_h.append(hh)
        p_len.append(abs(G[j, i] - P1))
    hP1 = float(L.h(np.array([P1]))[0])
    # bottleneck height between P1 and the exit node: the minimum spanning tree of edge heights
    emax = np.maximum(np.maximum(Hf[src], Hf[dst]), hm)
    pmax = np.array([hh.max() for hh in p_h])
    N = ny * nx + 1
    allsrc = np.concatenate([src, p_src])
    alldst = np.concatenate([dst, p_dst])
    allmax = np.concatenate([emax, pmax])
    base = allmax.min() - 1.0
    W = coo_matrix((allmax - base, (allsrc, alldst)), shape=(N, N)).tocsr()
    T = minimum_spanning_tree(W)
    T = T + T.T
    target = idx[jt, nx - 1]
    order, pred = breadth_first_order(T, ny * nx, directed=False, return_predecessors=True)
    k, hstar = target, -np.inf
    Tc = T.tocsr()
    while k != ny * nx:
        p = pred[k]
        if p < 0:
            raise RuntimeError("exit not reachable")
        hstar = max(hstar, Tc[p, k] + base)
        k = p
    hstar = max(hstar, hP1)

    def cost(hv):
        return np.exp(kappa * np.clip(hv - hstar, -600.0, 600.0))

    w_grid = lens * (cost(Hf[src]) + 2 * cost(hm) + cost(Hf[dst])) / 4 + 1e-14 * lens
    w_p = np.array([pl * cost(hh).mean() for hh, pl in zip(p_h, p_len)]) + 1e-14
    W = coo_matrix((np.concatenate([w_grid, w_p]), (allsrc, alldst)), shape=(N, N)).tocsr()
    dist, pred = dijkstra(W, directed=False, indices=ny * nx, return_predecessors=True)
    nodes = []
    k = target
    while k != ny * nx:
        nodes.append(k)
        k = pred[k]
        if k < 0:
            raise RuntimeError("exit not reachable (dijkstra)")
    nodes.reverse()
    Gf = G.ravel()
    poly = [U0, P1] + [complex(Gf[k]) for k in nodes]
    if P1 == U0:
        poly = poly[1:]
    # run out along the exit row until the height is far below everything
    x = poly[-1].real
    while True:
        x += 0.25
        if L.h(np.array([complex(x, -alpha)]))[0] < hstar - 2000 and az * math.exp(x) / 2 > abs(nu) + 10:
            break
    poly.append(complex(x, -alpha))
    return simplify(L, poly, 0.5 * step), hstar


# ---------------------------------------------------------------------------------------------------------
# Quadrature along a polyline

def simplify(L, poly, tol):
    """Merge runs of grid segments into chords that stay within tol of the run and do not climb above it."""
    s = np.linspace(0, 1, 65)
    out, i = [poly[0], poly[1]], 1              # the first step, along the steepest descent, stays
    pts = np.array(poly)
    hv = L.h(pts)
    while i < len(poly) - 1:
        j = i + 1
        while j + 1 < len(poly):
            a, b = pts[i], pts[j + 1]
            mid = pts[i + 1:j + 1]
            d = b - a
            off = np.abs(np.imag((mid - a) * np.conj(d))) / abs(d)
            if off.max() > tol:
                break
            chord = L.h(a + s * d)
            if chord.max() > max(hv[i:j + 2].max(), hv[i:j + 2].max()) + 1.0:
                break
            j += 1
        out.append(poly[j])
        i = j
    return out


def plan(L, poly, dps):
    """Pieces (a, b, starts at U0) of the polyline to integrate, the largest sampled height, and the log of
    int |exp phi| |dU| estimated from the samples."""
    s = np.linspace(0, 1, 513)
    segs = []
    htop = -np.inf
    for a, b in zip(poly[:-1], poly[1:]):
        pts = a + s * (b - a)
        pts[0], pts[-1] = a, b           # pieces of consecutive segments must meet exactly
        hh = L.h(pts)
        segs.append((a, b, pts, hh))
        htop = max(htop, hh.max())
    # 50 more for what the samples may miss between them where the heights run in the millions
    cut = htop - (dps + 8) * LN10 - 50
    pieces, lsum = [], []
    for a, b, pts, hh in segs:
        ds = abs(b - a) / 512
        lsum.append(np.log(np.sum(np.exp(hh - htop)) * ds + 1e-300) + htop)
        if hh.max() < cut:
            continue
        # pieces along which the bound |phi'| ds of the turn of phase and height stays below 10: runs of
        # sample intervals, or an interval cut evenly
        dd = np.abs(L.dphi(pts))
        inc = (dd[1:] + dd[:-1]) / 2 * ds
        keep = np.maximum(hh[1:], hh[:-1]) >= cut
        first = a == poly[0]
        k = 0
        while k < 512:
            if not keep[k]:
                k += 1
                continue
            if inc[k] > 10:
                m = int(math.ceil(inc[k] / 10))
                for q in range(m):
                    u0 = pts[k] if q == 0 else pts[k] + (pts[k + 1] - pts[k]) * q / m
                    u1 = pts[k + 1] if q == m - 1 else pts[k] + (pts[k + 1] - pts[k]) * (q + 1) / m
                    pieces.append((complex(u0), complex(u1), first and k == 0 and q == 0))
                k += 1
                continue
            k1, tot = k, 0.0
            while k1 < 512 and keep[k1] and inc[k1] <= 10 and tot + inc[k1] <= 10:
                tot += inc[k1]
                k1 += 1
            pieces.append((complex(pts[k]), complex(pts[k1]), first and k == 0))
            k = k1
    lmax = max(lsum)
    lint = lmax + math.log(sum(math.exp(x - lmax) for x in lsum))
    return pieces, htop, lint


def integrate(n, z, eta, poly, dps, method):
    """(1/2) zeta^-nu int exp(phi) dU along the polyline, at dps digits; returns (I, log int|...|, htop)."""
    L = Landscape(n, z, eta)
    pieces, htop, lint = plan(L, poly, dps)
    with mp.workdps(dps):
        zm = mp.mpc(z.real, z.imag)
        zeta = zm if z.real >= 0 else -zm
        em = mp.mpc(eta.real, eta.imag)
        U0 = mp.log(zeta) + 2 * mp.log(em)
        nu = mp.mpf(n + 1) / 2
        # scaled by the largest height, so that quad's absolute error test means relative to the peak
        top = mp.mpf(float(htop))
        f = lambda U: mp.exp(nu * U - zeta * mp.sinh(U) - top)
        total = mp.mpc(0)
        for a, b, first in pieces:
            am = U0 if first else mp.mpc(a.real, a.imag)
            bm = mp.mpc(b.real, b.imag)
            total += mp.quad(f, [am, bm], method=method)
        value = mp.exp(top - nu * mp.log(zeta)) / 2 * total
        return value, lint + float(-nu * mp.log(abs(zeta)) - mp.log(2)), htop


PATH_A = dict(dx=0.1, dy=2 * math.pi / 48, shift_frac=0.0, kappa=0.25, first_frac=0.5, first_turn=0.0)
PATH_B = dict(dx=0.077, dy=2 * math.pi / 61, shift_frac=0.5, kappa=0.15, first_frac=0.3, first_turn=0.35)
MAX_DPS = 150


def to_double(x):
    return mp.libmp.to_float(x._mpf_, rnd="n")


def evaluate(point):
    """(n, z, eta) -> (status, payload, point, dps, cancellation digits, seconds).

    status: ok (payload (Re I, Im I, relative A-B difference, parts written as 0)), overflow or underflow
    (payload log10|I|), disagree (payload (I, relative difference))."""
    n, z, eta = point
    L = Landscape(n, z, eta)
    t0 = time.time()
    poly_a, _ = grid_path(L, **PATH_A)
    poly_b, _ = grid_path(L, **PATH_B)

    def run(dps):
        a, lint, _ = integrate(n, z, eta, poly_a, dps, "tanh-sinh")
        c = max(0.0, (lint - float(mp.log(abs(a)))) / LN10) if a != 0 else float("inf")
        return a, c

    dps = 45
    a, c = run(dps)
    for _ in range(3):
        if 40 + c + 2 <= dps:
            break
        dps = 40 + int(math.ceil(c)) + 2
        a, c = run(dps)
    while True:
        b, _, _ = integrate(n, z, eta, poly_b, dps, "gauss-legendre")
        with mp.workdps(dps):
            rel = float(abs(a - b) / abs(a))
            lg = float(mp.log10(abs(a)))
        info = (point, dps, c, time.time() - t0)
        if not rel <= 1e-20:
            return ("disagree", (complex(a), rel), *info)
        if lg > DBL_MAX_LOG10:
            return ("overflow", lg, *info)
        if lg < DBL_MIN_LOG10:
            return ("underflow", lg, *info)
        # a part far below |I| is known only to rel |I|: raise the precision until both paths give it to
        # 1e-17, or write 0 when it stays below the noise at MAX_DPS
        loose = [abs(pa - pb) > 1e-17 * abs(pa) for pa, pb in ((a.real, b.real), (a.imag, b.imag))]
        if not any(loose) or dps >= MAX_DPS:
            break
        dps = MAX_DPS
        a, c = run(dps)
    re, im = to_double(a.real), to_double(a.imag)
    zeroed = ""
    if loose[0]:
        re, zeroed = 0.0, zeroed + "re"
    if loose[1]:
        im, zeroed = 0.0, zeroed + "im"
    return ("ok", (re, im, rel, zeroed), *info)


# ---------------------------------------------------------------------------------------------------------
# The points

REPRODUCERS = [
    (-129, -1.6704097740449064, 0.0019115462993048308 + 0.002313927481365043j),
    (-131, 8.13348211489223, -0.001927620046280985 + 0.0029578594040390533j),
    (-229, 6.429155974965427, -0.003926639029875552 - 0.009419776687134371j),
    (-219, 0.7645319411208394 - 0.12353260570851783j, -0.004246041254618778 + 0.005856330805163966j),
    (-123, -6.87776574661919, 0.01594879287980444 + 0.03004602634498398j),
    (-57, 2.910708298627354 - 13.121845793012522j, -1.0828241127203637 - 2.544202801825497j),
    (-25, 0.6042103227836604 - 6.199007157655561j, 0.02492094384115949 - 0.028553436350544796j),
    (-1, 1.0, 1e-3j),
    (-3, 1.0, 1e-3j),
    (-129, 2.5, 1e-3j),
    (3, 15j, 3j),
    (-1, 40j, 1j),
    (-7, 40j, 0.1 + 1j),
    (19, 1.9035133790126222 + 1.937890528124649j, -1.527996716679523 + 2.030309025812548j),
]


# values of the reproducers from an earlier, independent mpmath computation (imaginary parts below
# 1e-25 |I| there were rounding noise and are left out; that of the fourth is given to 3 digits)
EARLIER = [1.8489952832534266e106, -3.0324599984905707e108, 2.538971120704078e218,
           -4.3043762587974519e206 + 1.88e203j, -1.1687376896520926e100,
           -6.7727828267763432e25 + 2.2893482104606071e26j, 84563045641.558020 - 51159632313.175745j,
           -0.13863371520405400 - 1.2019697153172065j, -1.2271262301435715 + 0.69122984369208426j,
           1.8745628167157571e106, -4131.5348001759715j, -4.6793315067882388e16j, -2.6724057261978692e21j,
           3.07158614643701e-4 + 2.59627671901205e-4j]


def set1():
    pts = []
    for n, z, eta in REPRODUCERS:
        for m in (n - 2, n, n + 2):
            p = (m, complex(z), complex(eta))
            if p not in pts:
                pts.append(p)
    return pts


def polar(r, a):
    return complex(r * math.cos(a), r * math.sin(a))


def z_of_kind(rng, kind, r):
    if kind == 0:
        return complex(r, 0.0)
    if kind == 1:
        return complex(-r, 0.0)
    if kind == 2:
        return polar(r, rng.uniform(-math.pi, math.pi))
    return complex(0.0, r if rng.random() < 0.5 else -r)


def set2():
    """Small splits at |arg eta| > pi/4, deep negative orders."""
    rng = random.Random(2114)
    pts = []
    for k in range(190):
        re = 10 ** rng.uniform(-3.5, math.log10(0.05))
        te = rng.uniform(math.pi / 4, math.pi) * (1 if rng.random() < 0.5 else -1)
        n = rng.randint(-260, -10)
        rz = 10 ** rng.uniform(-1, math.log10(20))
        pts.append((n, z_of_kind(rng, k % 4, rz), polar(re, te)))
    return pts


def set3():
    """Large |z eta|."""
    rng = random.Random(2115)
    pts = []
    for k in range(120):
        re = rng.uniform(1, 3)
        te = rng.uniform(-math.pi, math.pi)
        n = rng.randint(-60, 60)
        rz = rng.uniform(10, 40)
        pts.append((n, z_of_kind(rng, 2 + k % 2, rz), polar(re, te)))
    return pts


def set4():
    """The whole domain."""
    rng = random.Random(2116)
    pts = []
    for k in range(1950):
        n = rng.randint(-260, 260)
        re = 10 ** rng.uniform(-3.5, 0.5)
        te = rng.uniform(-math.pi, math.pi)
        rz = 10 ** rng.uniform(-1, math.log10(20))
        pts.append((n, z_of_kind(rng, k % 4, rz), polar(re, te)))
    return pts


SETS = {
    1: ("set 1: reproducers of failing cases, each with its neighbours n-2 and n+2", set1, SADDLE_OUT),
    2: ("set 2: seeded small splits, 10^-3.5 <= |eta| <= 0.05, pi/4 < |arg eta| <= pi, -260 <= n <= -10, "
        "z real of both signs, complex, imaginary, 0.1 <= |z| <= 20", set2, SADDLE_OUT),
    3: ("set 3: seeded large |z eta|, 1 <= |eta| <= 3, z complex or imaginary, 10 <= |z| <= 40, "
        "-60 <= n <= 60", set3, SADDLE_OUT),
    4: ("set 4: seeded whole domain, -260 <= n <= 260, 10^-3.5 <= |eta| <= 10^0.5, z real of both signs, "
        "complex, imaginary, 0.1 <= |z| <= 20", set4, DOMAIN_OUT),
}


def fmt_point(p):
    n, z, eta = p
    return f"{n} {z.real!r} {z.imag!r} {eta.real!r} {eta.imag!r}"


def run_points(points, pool):
    out = []
    for k, r in enumerate(pool.imap(evaluate, points, chunksize=1)):
        out.append(r)
        status, payload, p, dps, c, sec = r
        if status != "ok" or sec > 30 or dps > 60:
            print(f"  [{k + 1}/{len(points)}] {status} {fmt_point(p)} dps={dps} c={c:.1f} t={sec:.1f}s "
                  f"{payload if status != 'ok' else ''}", flush=True)
    return out


def write_sets(results):
    """results: {set: [evaluate results]}; sets of one file not regenerated keep their stored lines."""
    for path in (SADDLE_OUT, DOMAIN_OUT):
        keys = [k for k in SETS if SETS[k][2] == path]
        stored = {}
        if path.exists():
            cur = None
            for ln in path.read_text().splitlines()[1:]:
                if ln.startswith("# set "):
                    cur = int(ln.split()[2].rstrip(":"))
                    stored[cur] = []
                elif cur is not None:
                    stored[cur].append(ln)
        if not any(k in results for k in keys):
            continue
        lines = [f"# generated by {SCRIPT}"]
        for k in keys:
            if k in results:
                body = [f"{fmt_point(p)} {pl[0]!r} {pl[1]!r}" for st, pl, p, *_ in results[k] if st == "ok"]
            elif k in stored:
                body = stored[k]
            else:
                continue
            lines.append("# " + SETS[k][0])
            lines.extend(body)
        path.write_text("\n".join(lines) + "\n")


def report(k, res, t):
    counts = {}
    for r in res:
        counts[r[0]] = counts.get(r[0], 0) + 1
    zeroed = [r for r in res if r[0] == "ok" and r[1][3]]
    dps = [r[3] for r in res if r[0] == "ok"]
    print(f"set {k}: {len(res)} points, {counts}, {len(zeroed)} with a part written as 0, dps {min(dps)}..{max(dps)}, "
          f"{t:.0f} s", flush=True)
    for r in res:
        if r[0] != "ok":
            print(f"  {r[0]}: {fmt_point(r[2])} {r[1]}")
    for r in zeroed:
        print(f"  part {r[1][3]} below the noise at dps {r[3]}: {fmt_point(r[2])} -> {r[1][0]!r} {r[1][1]!r}")


def check(pool):
    """Recompute the stored points of the continuation and path references (z != 0) and compare."""
    pts, ref = [], []
    for name in ("kambe_continuation_reference.txt", "kambe_path_reference.txt"):
        for ln in (ROOT / "tests" / "data" / name).read_text().splitlines():
            if ln.startswith("#"):
                continue
            v = ln.split()
            n, zr, zi, er, ei, ir, ii = int(v[0]), *map(float, v[1:])
            if zr == 0 and zi == 0:
                continue
            pts.append((n, complex(zr, zi), complex(er, ei)))
            ref.append(complex(ir, ii))
    worst = 0.0
    for r, v in zip(pool.imap(evaluate, pts, chunksize=1), ref):
        st, pl, p = r[0], r[1], r[2]
        if st != "ok":
            print(f"  {st} {fmt_point(p)} {pl}")
            continue
        d = abs(complex(pl[0], pl[1]) - v) / abs(v)
        worst = max(worst, d)
        if d > 1e-15:
            print(f"  differs {d:.2e}: {fmt_point(p)} {pl[0]!r} {pl[1]!r} stored {v!r}")
    print(f"check: {len(pts)} points, largest relative difference {worst:.2e}")
    for r, v in zip(pool.imap(evaluate, [(n, complex(z), complex(e)) for n, z, e in REPRODUCERS]), EARLIER):
        d = abs(complex(r[1][0], r[1][1]) - v) / abs(v)
        dr = abs(r[1][0] - v.real) / abs(v.real) if v.real else 0.0
        di = abs(r[1][1] - v.imag) / abs(v.imag) if v.imag else 0.0
        print(f"  reproducer {fmt_point(r[2])}: {r[1][0]!r} {r[1][1]!r}, earlier {v!r}, relative {d:.1e} "
              f"(parts given: {dr:.1e} {di:.1e})")


def crosscheck(pool, count=12):
    """A few domain points at moderate splits against the quadrature of the continuation references (radially
    out to |t| = 4, the arc, the ray), where that path cancels little."""
    import importlib.util
    module_spec = importlib.util.spec_from_file_location(
        "continuation", pathlib.Path(__file__).with_name("make_kambe_continuation_reference.py"))
    cont = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(cont)
    pts = [p for p in set4() if 0.3 <= abs(p[2]) <= 3 and abs(p[1]) <= 2 and abs(p[0]) <= 40][:count]
    ours = pool.map(evaluate, pts, chunksize=1)
    worst = 0.0
    for p, r in zip(pts, ours):
        mp.mp.dps = 40
        n, z, eta = p
        v = complex(cont.by_arc(n, mp.mpc(z.real, z.imag), mp.mpc(eta.real, eta.imag), 4))
        if r[0] != "ok":
            print(f"  {r[0]} {fmt_point(p)}")
            continue
        d = abs(complex(r[1][0], r[1][1]) - v) / abs(v)
        worst = max(worst, d)
        print(f"  {fmt_point(p)}: {r[1][0]!r} {r[1][1]!r}, arc path {v!r}, relative {d:.1e}")
    print(f"cross-check with the arc path: {len(pts)} points, largest relative difference {worst:.2e}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--set", type=int, action="append", choices=sorted(SETS), help="sets to generate (default all)")
    ap.add_argument("--check", action="store_true", help="compare with the stored continuation references")
    ap.add_argument("--processes", type=int, default=3)
    args = ap.parse_args()
    with multiprocessing.Pool(min(3, args.processes)) as pool:
        if args.check:
            check(pool)
            crosscheck(pool)
            return
        results = {}
        for k in sorted(set(args.set or SETS)):
            t0 = time.time()
            print(f"set {k} ...", flush=True)
            results[k] = run_points(SETS[k][1](), pool)
            report(k, results[k], time.time() - t0)
            write_sets(results)


if __name__ == "__main__":
    main()
