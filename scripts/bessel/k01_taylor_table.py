#!/usr/bin/env python3
"""Taylor pieces of e^zeta K_0(zeta) and e^zeta K_1(zeta) for 2 <= |zeta| <= 64, Re zeta >= 0, Im zeta <= 0.

The layout and the Taylor coefficients that k01_taylor_table_lower.py mirrors into the third
quadrant (k01_table_lower.inc). The fourth quadrant's own table, k01_table.inc, is fitted by
k01_fit_table.py on smaller pieces; this script no longer writes it.

The H1 start at integer orders needs K_0 and K_1 at zeta = -iz for z in the first quadrant, which
is the fourth quadrant of zeta. That quarter annulus is cut into pieces by bands of u = |zeta|^2
and sectors of the angle phi = -arg zeta in [0, pi/2]:
- band b = 2 (e - 2) + s for u = m 2^e, m in [1, 2), s = 1 when m >= 3/2 (the exponent and the
  first mantissa bit of u: 20 bands up to u = 4096, each |zeta| ratio 1.15-1.22);
- sector k = the number of j = 1 .. SECTORS-1 with -Im zeta > Re zeta tan(j pi / (2 SECTORS)).
On each piece f_nu(zeta) = e^zeta K_nu(zeta) is replaced by its Taylor polynomial of degree
DEGREE about the piece's centre c (the middle of the piece in log-polar coordinates). The Taylor
coefficients come from the differential equation of f,
    zeta^2 f'' + zeta (1 - 2 zeta) f' - (zeta + nu^2) f = 0,
expanded about c, with f(c), f'(c) from mpmath's besselk at 60 digits (K_0' = -K_1,
K_1' = -K_0 - K_1/zeta).

The relative error (p - f)/f of the polynomial p with its coefficients rounded to double is
measured at 40 digits at 4 BOUNDARY_POINTS points on the boundary of each piece widened by 1% in
both coordinates. K_nu has no zeros in |arg zeta| <= pi/2 (DLMF 10.42), so (p - f)/f is analytic on
the piece and its modulus takes its maximum on the boundary: the largest sampled value bounds the
relative error on the piece (before the rounding of the evaluation itself). The script prints
that figure per piece and writes the C++ table.

Run:  .venv/bin/python scripts/bessel/k01_taylor_table.py > /tmp/k01_taylor.inc  (for comparison)
(mpmath 1.3.0)
"""
import multiprocessing
import sys

import mpmath as mp

BANDS = 20
SECTORS = 6
DEGREE = 21
BOUNDARY_POINTS = 12  # per side


def band_range(b):
    e, s = divmod(b, 2)
    e += 2
    lo = mp.mpf(2) ** e * (1 + mp.mpf(s) / 2)
    hi = mp.mpf(2) ** e * (1 + mp.mpf(s + 1) / 2)
    return mp.sqrt(lo), mp.sqrt(hi)


def sector_range(k):
    w = mp.pi / (2 * SECTORS)
    return k * w, (k + 1) * w


def taylor(nu, c, n):
    """Taylor coefficients of e^zeta K_nu(zeta) about c, degree n."""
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


def sides(r0, r1, f0, f1, n, widen=mp.mpf("0.01")):
    """n points on each side of the piece r0 <= |zeta| <= r1, f0 <= -arg zeta <= f1, widened
    by `widen` in log|zeta| and arg zeta."""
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


def boundary(b, k, widen=mp.mpf("0.01")):
    return sides(*band_range(b), *sector_range(k), BOUNDARY_POINTS, widen)


def centre(b, k):
    r0, r1 = band_range(b)
    f0, f1 = sector_range(k)
    return mp.sqrt(r0 * r1) * mp.expj(-(f0 + f1) / 2)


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


def piece(bk):
    """Centre, rounded coefficients and error bound of one piece."""
    b, k = bk
    mp.mp.dps = 60
    c = centre(b, k)
    rounded = [[mp.mpc(complex(v)) for v in taylor(nu, c, DEGREE)] for nu in (0, 1)]
    piece_worst = 0
    with mp.workdps(40):
        for zeta in boundary(b, k):
            for nu in (0, 1):
                exact = mp.exp(zeta) * mp.besselk(nu, zeta)
                approx = mp.polyval(rounded[nu][::-1], zeta - c)
                piece_worst = max(piece_worst, abs(approx - exact) / abs(exact))
    return c, rounded, piece_worst


def main():
    mp.mp.dps = 60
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
    out = []
    out.append("// Generated by scripts/bessel/k01_taylor_table.py (mpmath 1.3.0); do not edit.")
    out.append(f"// Largest relative error of a piece's polynomials over the piece: {float(worst):.2e}.")
    out.append(f"inline constexpr int k01_bands = {BANDS}, k01_sectors = {SECTORS}, k01_degree = {DEGREE};")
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
