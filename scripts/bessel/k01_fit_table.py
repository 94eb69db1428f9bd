#!/usr/bin/env python3
"""Polynomial pieces of e^zeta K_0(zeta) and e^zeta K_1(zeta) for 2 <= |zeta| <= 64, Re zeta >= 0, Im zeta <= 0.

The H1 start at integer orders needs K_0 and K_1 at zeta = -iz for z in the first quadrant, which
is the fourth quadrant of zeta. That quarter annulus is cut into pieces by bands of u = |zeta|^2
and sectors of the angle phi = -arg zeta in [0, pi/2]:
- three bands per octave of u, read from the exponent and the first three mantissa bits of
  u = m 2^e: m in [1, 5/4), [5/4, 13/8), [13/8, 2) (|zeta| ratios 1.12, 1.14, 1.11; 30 bands up
  to u = 4096);
- sector k = the number of j = 1 .. SECTORS-1 with -Im zeta > Re zeta tan(j pi / (2 SECTORS)).
On each piece f_nu(zeta) = e^zeta K_nu(zeta) is replaced by a polynomial of degree DEGREE in
t = zeta - c about the piece's centre c (the middle of the piece in log-polar coordinates): the
least-squares fit of the relative error (p - f)/f at FIT_POINTS points on each side of the
piece's boundary, widened by 1% in both coordinates. On these nearly square pieces this comes
close to the best polynomial on the piece, three to four degrees lower than the Taylor
polynomial of the same accuracy.

The values of f on the piece come from its Taylor series of degree REFERENCE_DEGREE about c
(k01_taylor_table.taylor: the coefficients from the differential equation of f expanded
about c, with f(c), f'(c) from mpmath's besselk at 60 digits): on the widened piece |t| <= 0.15 |c|, so the series converges like
0.15^k, far below 1e-40 at that degree; besselk itself is slow there. Each piece checks these
values against besselk at its four corners.

The relative error (p - f)/f of the polynomial with its coefficients rounded to double is
measured at 40 digits at CHECK_POINTS points on each side of the widened boundary, ten or more
per oscillation of the error along the boundary. K_nu has no zeros in |arg zeta| <= pi/2
(DLMF 10.42), so (p - f)/f is analytic on the piece and its modulus takes its maximum on the
boundary: the largest sampled value bounds the relative error on the piece (before the rounding
of the evaluation itself). The script prints that figure per piece and writes the C++ table.

Run:  .venv/bin/python scripts/bessel/k01_fit_table.py > src/platform/bessel/k01_table.inc
(mpmath 1.3.0; a few minutes on four cores)
"""
import multiprocessing
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from k01_taylor_table import piece_lines, sides, taylor  # noqa: E402

OCTAVES = 10            # u = |zeta|^2 from 2^2 to 2^12
BAND_EDGES = (1, 1.25, 1.625, 2)   # of the mantissa of u within an octave
SECTORS = 12
DEGREE = 15
FIT_POINTS = 24         # per side
CHECK_POINTS = 40       # per side
REFERENCE_DEGREE = 100
BANDS = OCTAVES * (len(BAND_EDGES) - 1)


def band_range(b):
    e, s = divmod(b, len(BAND_EDGES) - 1)
    e += 2
    lo = mp.mpf(2) ** e * mp.mpf(BAND_EDGES[s])
    hi = mp.mpf(2) ** e * mp.mpf(BAND_EDGES[s + 1])
    return mp.sqrt(lo), mp.sqrt(hi)


def sector_range(k):
    w = mp.pi / (2 * SECTORS)
    return k * w, (k + 1) * w


def boundary(b, k, n):
    return sides(*band_range(b), *sector_range(k), n)


def centre(b, k):
    r0, r1 = band_range(b)
    f0, f1 = sector_range(k)
    return mp.sqrt(r0 * r1) * mp.expj(-(f0 + f1) / 2)


def f(nu, zeta):
    return mp.exp(zeta) * mp.besselk(nu, zeta)


def fit(c, pts, vals):
    """Coefficients of t^d, d = 0 .. DEGREE: least squares of the relative error at pts."""
    radius = max(abs(z - c) for z in pts)
    rows, rhs = [], []
    for z, v in zip(pts, vals):
        w = 1 / abs(v)
        s = (z - c) / radius  # scaled, for a well-conditioned system
        rows.append([w * s ** d for d in range(DEGREE + 1)])
        rhs.append(w * v)
    x, _ = mp.qr_solve(mp.matrix(rows), mp.matrix(rhs))
    return [x[d] / radius ** d for d in range(DEGREE + 1)]


def piece(bk):
    """Centre, rounded coefficients and error bound of one piece."""
    b, k = bk
    mp.mp.dps = 60
    c = centre(b, k)
    series = [taylor(nu, c, REFERENCE_DEGREE)[::-1] for nu in (0, 1)]
    with mp.workdps(40):
        r0, r1 = band_range(b)
        f0, f1 = sector_range(k)
        for r in (r0, r1):
            for phi in (f0, f1):
                zeta = r * mp.expj(-phi)
                for nu in (0, 1):
                    exact = f(nu, zeta)
                    assert abs(mp.polyval(series[nu], zeta - c) - exact) < mp.mpf("1e-35") * abs(exact), (b, k)
    mp.mp.dps = 40
    fit_pts = boundary(b, k, FIT_POINTS)
    rounded = [[mp.mpc(complex(v)) for v in fit(c, fit_pts, [mp.polyval(series[nu], z - c) for z in fit_pts])]
               for nu in (0, 1)]
    piece_worst = 0
    for zeta in boundary(b, k, CHECK_POINTS):
        for nu in (0, 1):
            exact = mp.polyval(series[nu], zeta - c)
            approx = mp.polyval(rounded[nu][::-1], zeta - c)
            piece_worst = max(piece_worst, abs(approx - exact) / abs(exact))
    return c, rounded, piece_worst


def main():
    keys = [(b, k) for b in range(BANDS) for k in range(SECTORS)]
    with multiprocessing.Pool(4) as pool:
        results = pool.map(piece, keys, chunksize=1)
    worst = 0
    rows = []
    for (b, k), (c, rounded, piece_worst) in zip(keys, results):
        worst = max(worst, piece_worst)
        print(f"band {b} sector {k}: {float(piece_worst):.2e}", file=sys.stderr)
        rows.append((c, rounded))
    print(f"largest bound {float(worst):.3e}", file=sys.stderr)
    mp.mp.dps = 30
    per_octave = len(BAND_EDGES) - 1
    out = []
    out.append("// Generated by scripts/bessel/k01_fit_table.py (mpmath 1.3.0); do not edit.")
    out.append(f"// Largest relative error of a piece's polynomials over the piece: {float(worst):.2e}.")
    out.append(f"inline constexpr int k01_bands = {BANDS}, k01_sectors = {SECTORS}, k01_degree = {DEGREE};")
    # band of u = m 2^e from (e - 2) * 8 + the first three mantissa bits of u
    bands = []
    for e in range(OCTAVES):
        for m3 in range(8):
            m = 1 + mp.mpf(m3) / 8
            s = max(i for i in range(per_octave) if BAND_EDGES[i] <= m)
            bands.append(e * per_octave + s)
    out.append("// Band of u = m 2^e by 8 (e - 2) + the first three mantissa bits of u.")
    out.append(f"inline constexpr unsigned char k01_band_of[{len(bands)}] = {{{', '.join(map(str, bands))}}};")
    out.append("// tan(j pi / (2 sectors)), j = 1 .. sectors - 1")
    tans = ", ".join(float(mp.tan(j * mp.pi / (2 * SECTORS))).hex() for j in range(1, SECTORS))
    out.append(f"inline constexpr double k01_tan[{SECTORS - 1}] = {{{tans}}};")
    out.append("// Per piece (band-major): the centre, then for each power t^d, d = 0 .. degree,")
    out.append("// the coefficients of e^zeta K_0 and e^zeta K_1.")
    out.append("inline constexpr K01Piece k01_pieces[k01_bands * k01_sectors] = {")
    out += piece_lines(rows)
    out.append("};")
    print("\n".join(out))


if __name__ == "__main__":
    main()
