#!/usr/bin/env python3
"""Polynomial pieces of e^zeta K_0(zeta) and e^zeta K_1(zeta) for 2 <= |zeta| <= 64, Im zeta <= 0.

The starts at integer orders need K_0 and K_1 at zeta = -iz for z in the first quadrant (H1,
10.27.8), which is the fourth quadrant of zeta, and at zeta = -i conj(z) (H2_nu(z) =
conj H1_nu(conj z), so J = (H1 + H2)/2), which is the third. Both quarter annuli are cut alike:
in the fourth quadrant zeta = X - iY, in the third zeta = -X - iY (the fourth's mirror image
in the imaginary axis), X, Y >= 0, by bands of u = |zeta|^2 and sectors of the angle
phi = arg(X + iY) in [0, pi/2]:
- three bands per octave of u, read from the exponent and the first three mantissa bits of
  u = m 2^e: m in [1, 5/4), [5/4, 13/8), [13/8, 2) (|zeta| ratios 1.12, 1.14, 1.11; 30 bands up
  to u = 4096);
- sector k = the number of j = 1 .. SECTORS-1 with Y > X tan(j pi / (2 SECTORS)).
In the third quadrant phi = 0 is the negative real axis approached from below (Im zeta = -0),
where K takes the limit from below of its principal branch; the widened pieces there reach
across the cut onto the analytic continuation from below, which is what their polynomial fits.
On each piece f_nu(zeta) = e^zeta K_nu(zeta) is replaced by a polynomial of degree DEGREE in
t = zeta - c about the piece's centre c (the middle of the piece in log-polar coordinates): the
least-squares fit of the relative error (p - f)/f at FIT_POINTS points on each side of the
piece's boundary, widened by 1% in both coordinates. On these nearly square pieces this comes
close to the best polynomial on the piece, three to four degrees lower than the Taylor
polynomial of the same accuracy.

The values of f on the piece come from its Taylor series of degree REFERENCE_DEGREE about c:
the coefficients from the differential equation of f,
    zeta^2 f'' + zeta (1 - 2 zeta) f' - (zeta + nu^2) f = 0,
expanded about c, with f(c), f'(c) from mpmath's besselk at 60 digits (K_0' = -K_1,
K_1' = -K_0 - K_1/zeta). On the widened piece |t| <= 0.15 |c|, so the series converges like
0.15^k, far below 1e-40 at that degree; besselk itself is slow there. Each piece checks these
values against besselk at its four corners (in the third quadrant through
K(zeta) = conj K(conj zeta), which gives the limit from below on the negative real axis).

The relative error (p - f)/f of the polynomial with its coefficients rounded to double is
measured at 40 digits at CHECK_POINTS points on each side of the widened boundary, ten or more
per oscillation of the error along the boundary. K_0 and K_1 have no zeros in |arg zeta| < pi
(DLMF 10.42: in pi/2 < |arg zeta| < pi the even integer nearest nu - 1/2 of them, none for
nu = 0, 1), nor on the continuation a little past the cut (there K_nu(zeta) is close to
-+ i pi I_nu(-zeta)), so (p - f)/f is analytic on each widened piece and its modulus takes its
maximum on the boundary: the largest sampled value bounds the relative error on the piece
(before the rounding of the evaluation itself). The script prints that figure per piece and
per quadrant and writes the C++ table of both quadrants.

Run:  .venv/bin/python scripts/bessel/k01_fit_table.py > src/platform/bessel/k01_table.inc
(mpmath 1.3.0; about five minutes on four cores, K01_JOBS sets the number of processes)
"""
import multiprocessing
import os
import sys

import mpmath as mp

OCTAVES = 10            # u = |zeta|^2 from 2^2 to 2^12
BAND_EDGES = (1, 1.25, 1.625, 2)   # of the mantissa of u within an octave
SECTORS = 12
DEGREE = 15
FIT_POINTS = 24         # per side
CHECK_POINTS = 40       # per side
REFERENCE_DEGREE = 100
BANDS = OCTAVES * (len(BAND_EDGES) - 1)
QUADRANTS = ("fourth", "third")  # the table's order


def band_range(b):
    e, s = divmod(b, len(BAND_EDGES) - 1)
    e += 2
    lo = mp.mpf(2) ** e * mp.mpf(BAND_EDGES[s])
    hi = mp.mpf(2) ** e * mp.mpf(BAND_EDGES[s + 1])
    return mp.sqrt(lo), mp.sqrt(hi)


def sector_range(k):
    w = mp.pi / (2 * SECTORS)
    return k * w, (k + 1) * w


def place(quadrant, w):
    """zeta for w = X - iY: w itself in the fourth quadrant, -conj(w) = -X - iY in the third."""
    return w if quadrant == "fourth" else -mp.conj(w)


def sides(r0, r1, f0, f1, n, widen=mp.mpf("0.01")):
    """n points X - iY on each side of the piece r0 <= |zeta| <= r1, f0 <= phi <= f1, widened
    by `widen` in log|zeta| and phi."""
    lr0, lr1 = mp.log(r0), mp.log(r1)
    dl, df = (lr1 - lr0) * widen, (f1 - f0) * widen
    lr0, lr1, f0, f1 = lr0 - dl, lr1 + dl, f0 - df, f1 + df
    pts = []
    for i in range(n):
        t = mp.mpf(i) / n
        for lr, f in ((lr0 + t * (lr1 - lr0), f0), (lr1, f0 + t * (f1 - f0)),
                      (lr1 - t * (lr1 - lr0), f1), (lr0, f1 - t * (f1 - f0))):
            pts.append(mp.exp(lr) * mp.expjpi(-f / mp.pi))
    return pts


def boundary(quadrant, b, k, n):
    return [place(quadrant, w) for w in sides(*band_range(b), *sector_range(k), n)]


def centre(quadrant, b, k):
    r0, r1 = band_range(b)
    f0, f1 = sector_range(k)
    return place(quadrant, mp.sqrt(r0 * r1) * mp.expj(-(f0 + f1) / 2))


def f(quadrant, nu, zeta):
    """e^zeta K_nu(zeta); in the third quadrant the limit from below on the negative real axis."""
    if quadrant == "third":
        return mp.conj(f("fourth", nu, mp.conj(zeta)))
    return mp.exp(zeta) * mp.besselk(nu, zeta)


def taylor(nu, c, n):
    """Taylor coefficients of e^zeta K_nu(zeta) about c (not on the negative real axis), degree n."""
    k0, k1 = mp.besselk(0, c), mp.besselk(1, c)
    if nu == 0:
        k, dk = k0, -k1
    else:
        k, dk = k1, -k0 - k1 / c
    ec = mp.exp(c)
    a = [ec * k, ec * (dk + k)]
    # zeta^2 = c^2 + 2ct + t^2, zeta - 2 zeta^2 = (c - 2c^2) + (1 - 4c) t - 2t^2,
    # -(zeta + nu^2) = -(c + nu^2) - t; coefficient of t^k of the equation.
    p0, q0, q1, r0 = c * c, c - 2 * c * c, 1 - 4 * c, -(c + nu * nu)
    for k in range(0, n - 1):
        am1 = a[k - 1] if k >= 1 else 0
        s = (2 * c * (k + 1) * k * a[k + 1] + k * (k - 1) * a[k]
             + q0 * (k + 1) * a[k + 1] + q1 * k * a[k] - 2 * (k - 1) * am1 + r0 * a[k] - am1)
        a.append(-s / (p0 * (k + 2) * (k + 1)))
    return a[: n + 1]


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


def piece(qbk):
    """Centre, rounded coefficients and error bound of one piece."""
    quadrant, b, k = qbk
    mp.mp.dps = 60
    c = centre(quadrant, b, k)
    series = [taylor(nu, c, REFERENCE_DEGREE)[::-1] for nu in (0, 1)]
    with mp.workdps(40):
        r0, r1 = band_range(b)
        f0, f1 = sector_range(k)
        for r in (r0, r1):
            for phi in (f0, f1):
                zeta = place(quadrant, r * mp.expj(-phi))
                for nu in (0, 1):
                    exact = f(quadrant, nu, zeta)
                    assert abs(mp.polyval(series[nu], zeta - c) - exact) < mp.mpf("1e-35") * abs(exact), qbk
    mp.mp.dps = 40
    fit_pts = boundary(quadrant, b, k, FIT_POINTS)
    rounded = [[mp.mpc(complex(v)) for v in fit(c, fit_pts, [mp.polyval(series[nu], z - c) for z in fit_pts])]
               for nu in (0, 1)]
    piece_worst = 0
    for zeta in boundary(quadrant, b, k, CHECK_POINTS):
        for nu in (0, 1):
            exact = mp.polyval(series[nu], zeta - c)
            approx = mp.polyval(rounded[nu][::-1], zeta - c)
            piece_worst = max(piece_worst, abs(approx - exact) / abs(exact))
    return c, rounded, piece_worst


def hexc(v):
    return f"{{{float(v.real).hex()}, {float(v.imag).hex()}}}"


def piece_lines(rows):
    """The table's lines for rows of (centre, (K_0 coefficients, K_1 coefficients))."""
    lines = []
    for c, (a0, a1) in rows:
        coef = ", ".join("{" + ", ".join(float(v).hex() for v in (x.real, x.imag, y.real, y.imag)) + "}"
                         for x, y in zip(a0, a1))
        lines.append(f"    {{{hexc(c)}, {{{coef}}}}},")
    return lines


def main():
    keys = [(q, b, k) for q in QUADRANTS for b in range(BANDS) for k in range(SECTORS)]
    with multiprocessing.Pool(int(os.environ.get("K01_JOBS", "4"))) as pool:
        results = pool.map(piece, keys, chunksize=1)
    worst = dict.fromkeys(QUADRANTS, 0)
    rows = {q: [] for q in QUADRANTS}
    for (q, b, k), (c, rounded, piece_worst) in zip(keys, results):
        worst[q] = max(worst[q], piece_worst)
        print(f"{q} band {b} sector {k}: {float(piece_worst):.2e}", file=sys.stderr)
        rows[q].append((c, rounded))
    for q in QUADRANTS:
        print(f"{q} quadrant: largest bound {float(worst[q]):.3e}", file=sys.stderr)
    mp.mp.dps = 30
    per_octave = len(BAND_EDGES) - 1
    out = []
    out.append("// Generated by scripts/bessel/k01_fit_table.py (mpmath 1.3.0); do not edit.")
    out.append("// Largest relative error of a piece's polynomials over the piece: "
               + ", ".join(f"{float(worst[q]):.2e} ({q} quadrant)" for q in QUADRANTS) + ".")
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
    out.append("// Per quadrant (fourth, third) and piece (band-major): the centre, then for")
    out.append("// each power t^d, d = 0 .. degree, the coefficients of e^zeta K_0 and e^zeta K_1.")
    out.append(f"inline constexpr K01Piece k01_pieces[{len(QUADRANTS)}][k01_bands * k01_sectors] = {{")
    for q in QUADRANTS:
        out.append(f"  {{  // {q} quadrant")
        out += piece_lines(rows[q])
        out.append("  },")
    out.append("};")
    print("\n".join(out))


if __name__ == "__main__":
    main()
