#!/usr/bin/env python3
"""Accuracy of the complex Bessel library against mpmath, next to SciPy's Amos-based functions.

Reads the reference grid tests/data/bessel_reference.npz (made by make_reference.py), evaluates
the library through the small executable cbessel_eval (built with the benchmarks) and SciPy's
jv, yv, hankel1, hankel2 at the same points, and prints per region the maximum and the 99.9th
percentile of the error over the values returned, and the number of values off by more than 1e-10
(failures included): J and Y relative to max(|J|, |Y|), H1 and H2 relative to |H|.

A point whose value exceeds the double range must give the overflow code (SciPy: a non-finite
value); a point whose value lies below 1e-300 is accepted when the result is below 1e-290.
Anything else that is not a finite value counts as a failure (error = inf).

Run:  .venv/bin/python scripts/bessel/accuracy.py [path/to/cbessel_eval]
"""
import pathlib
import subprocess
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data" / "bessel_reference.npz"
EXTREME = ROOT / "tests" / "data" / "bessel_reference_extreme.npz"
EVAL = ROOT / "build" / "dev" / "bench" / "cbessel_eval"
KINDS = ("J", "Y", "H1", "H2")
OVER = np.log10(1.7976931348623157e308)


def load():
    """The main grid and, when present, the extreme-modulus grid."""
    d = np.load(DATA)
    ref = {k: d[k] for k in d.files}
    if EXTREME.exists():
        e = np.load(EXTREME)
        ref = {k: np.concatenate([ref[k], e[k]]) for k in ref}
    return ref


def run_library(ref, exe=EVAL):
    """Values (nan where the library reported an error) and status codes per kind."""
    nu, z = ref["nu"], ref["z"]
    lines = []
    for code in range(4):
        lines += [f"{code} {float(n)!r} {float(c.real)!r} {float(c.imag)!r} 1\n" for n, c in zip(nu, z)]
    out = subprocess.run([str(exe)], input="".join(lines), capture_output=True, text=True,
                         check=True).stdout.split("\n")
    n = len(nu)
    vals, codes = {}, {}
    for code, kind in enumerate(KINDS):
        v = np.full(n, np.nan, dtype=complex)
        s = np.zeros(n, dtype=int)
        for i, line in enumerate(out[code * n:(code + 1) * n]):
            f = line.split()
            s[i] = int(f[0])
            if s[i] == -1:
                v[i] = complex(float(f[1]), float(f[2]))
        vals[kind], codes[kind] = v, s
    return vals, codes


def run_scipy(ref):
    from scipy import special as sp
    nu, z = ref["nu"], ref["z"]
    with np.errstate(all="ignore"):
        vals = {"J": sp.jv(nu, z), "Y": sp.yv(nu, z), "H1": sp.hankel1(nu, z),
                "H2": sp.hankel2(nu, z)}
    codes = {k: np.where(np.isfinite(v), -1, 1) for k, v in vals.items()}
    return vals, codes


def errors(ref, vals, codes):
    """Error per kind and point (0 for a correct overflow or underflow, inf for a failure)."""
    err = {}
    for kind in KINDS:
        exact, lexact = ref[kind], ref["l" + kind]
        jy = np.maximum(ref["lJ"], ref["lY"])
        # H relative to |H|, except at a zero of H (for example H2_{3/2}(i) = 0), where the
        # relative measure is undefined and max(|J|, |Y|) serves instead.
        lscale = jy if kind in ("J", "Y") else np.where(lexact < jy - 8, jy, lexact)
        v, ok = vals[kind], codes[kind] == -1
        with np.errstate(all="ignore"):
            e = np.abs(v - exact) / 10.0 ** lscale
        e = np.where(ok & np.isfinite(v), e, np.inf)
        over = lexact > OVER + 1e-6
        border = np.abs(lexact - OVER) <= 1e-6 * OVER
        e = np.where(over, np.where(codes[kind] == 1, 0.0, np.inf), e)
        e = np.where(border & (codes[kind] == 1), 0.0, e)
        tiny = lscale < -300
        with np.errstate(all="ignore"):
            small_ok = ok & (np.abs(v) < 1e-290)
        e = np.where(tiny, np.where(small_ok, 0.0, np.inf), e)
        err[kind] = e
    return err


def regions(ref):
    nu, r = ref["nu"], np.abs(ref["z"])
    band = np.select([r < 1e-300, r < 1e-2, r <= 2, r < 25],
                     ["|z|<1e-300", "|z|<0.01", "0.01<=|z|<=2", "2<|z|<25"], "|z|>=25")
    frac = nu - np.floor(nu)
    cls = np.select([nu < 0, frac == 0, frac == 0.5], ["nu<0", "integer", "half-int"], "other")
    return band, cls


def fin(e):
    """The errors of the values returned (failures, error = inf, are counted separately)."""
    return e[np.isfinite(e)]


def fmax(e):
    f = fin(e)
    return f.max() if len(f) else float("nan")


def pct(e, q):
    return np.quantile(e, q, method="higher") if len(e) else float("nan")


def table(ref, ours, theirs):
    band, cls = regions(ref)
    rows = []
    for group in (("J", "Y"), ("H1", "H2")):
        for b in ("|z|<1e-300", "|z|<0.01", "0.01<=|z|<=2", "2<|z|<25", "|z|>=25"):
            for c in ("integer", "half-int", "other", "nu<0"):
                m = (band == b) & (cls == c)
                eo = np.concatenate([ours[k][m] for k in group])
                es = np.concatenate([theirs[k][m] for k in group])
                rows.append(("/".join(group), b, c, len(eo), fmax(eo), pct(fin(eo), 0.999),
                             int(np.sum(eo > 1e-10)), fmax(es), pct(fin(es), 0.999),
                             int(np.sum(es > 1e-10))))
    return rows


def phase_table(ref, ours, theirs):
    """Maximum and 99.9th percentile over all four kinds, by the argument's phase."""
    ph = np.abs(np.angle(ref["z"]))
    cls = np.select([ph < 1e-6, ph > np.pi - 1e-6, np.abs(ph - np.pi / 2) < 1e-12],
                    ["real axis z>0", "negative real axis (+-0)", "imaginary axis"],
                    "off the axes")
    rows = []
    for c in ("real axis z>0", "negative real axis (+-0)", "imaginary axis", "off the axes"):
        m = cls == c
        eo = np.concatenate([ours[k][m] for k in KINDS])
        es = np.concatenate([theirs[k][m] for k in KINDS])
        rows.append((c, len(eo), fmax(eo), pct(fin(eo), 0.999), int(np.sum(eo > 1e-10)),
                     fmax(es), pct(fin(es), 0.999), int(np.sum(es > 1e-10))))
    return rows


def j_relative(ref, vals, codes):
    """Error of J relative to |J| where |J| >= 1e-3 max(|J|, |Y|) and J is a normal double
    (away from the zeros of J, where only the absolute measure means something)."""
    lj = ref["lJ"]
    m = (lj >= np.maximum(lj, ref["lY"]) - 3) & (lj > -300) & (lj < OVER)
    with np.errstate(all="ignore"):
        e = np.abs(vals["J"] - ref["J"]) / 10.0 ** lj
    e = np.where((codes["J"] == -1) & np.isfinite(e), e, np.inf)[m]
    return len(e), fmax(e), pct(fin(e), 0.999), int(np.sum(e > 1e-10))


def summary(err):
    e = np.concatenate(list(err.values()))
    return len(e), float(np.mean(e <= 1e-13)), float(e.max())


def evaluate(exe, requests):
    """Library values for (code, nu, z, count) requests: a list of arrays (None on failure)."""
    text = "".join(f"{c} {float(n)!r} {float(z.real)!r} {float(z.imag)!r} {k}\n"
                   for c, n, z, k in requests)
    out = subprocess.run([str(exe)], input=text, capture_output=True, text=True,
                         check=True).stdout.split("\n")
    res = []
    for line in out[:len(requests)]:
        f = line.split()
        if f[0] != "-1":
            res.append(None)
        else:
            v = np.array(f[1:], dtype=float)
            res.append(v[0::2] + 1j * v[1::2])
    return res


SEQ_STARTS = (0.0, 0.5, 0.25, -130.75)  # members nu0 + k exact in double
SEQ_COUNT = 261
SEQ_MEMBERS = (0, 1, 2, 5, 10, 20, 40, 80, 130, 131, 200, 260)


def sequence_consistency(ref, exe=EVAL):
    """Members of runs of 261 consecutive orders against single calls, over every grid argument.

    Error relative to max(|J|, |H1|) of the member's order (J, Y) or to |H| (H1, H2); runs that
    fail (an overflowing member) are skipped. Returns the largest error per kind.
    """
    zs = np.unique(ref["z"])
    runs = [(c, nu0, z, SEQ_COUNT) for z in zs for nu0 in SEQ_STARTS for c in range(4)]
    seqs = evaluate(exe, runs)
    singles = [(c, nu0 + k, z, 1) for (_, nu0, z, _) in runs[::4] for k in SEQ_MEMBERS
               for c in range(4)]
    vals = evaluate(exe, singles)
    worst = {k: 0.0 for k in KINDS}
    i = 0
    for r in range(0, len(runs), 4):
        for k in SEQ_MEMBERS:
            one = vals[i:i + 4]
            i += 4
            for c in range(4):
                seq = seqs[r + c]
                if seq is None or one[c] is None:
                    continue
                if c < 2:
                    if one[0] is None or one[2] is None:
                        continue
                    scale = max(abs(one[0][0]), abs(one[2][0]))
                else:
                    scale = abs(one[c][0])
                if scale == 0 or not np.isfinite(scale) or scale < 1e-300:
                    continue
                worst[KINDS[c]] = max(worst[KINDS[c]], abs(seq[k] - one[c][0]) / scale)
    return worst


def main():
    exe = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else EVAL
    ref = load()
    ours = errors(ref, *run_library(ref, exe))
    theirs = errors(ref, *run_scipy(ref))
    print(f"{'kinds':6} {'|z| band':13} {'orders':9} {'n':>6}  {'ours max':>9} {'ours p99.9':>10}"
          f" {'>1e-10':>6}  {'scipy max':>9} {'scipy p99.9':>11} {'>1e-10':>6}")
    for g, b, c, n, om, op, of, sm, sp_, sf in table(ref, ours, theirs):
        print(f"{g:6} {b:13} {c:9} {n:6d}  {om:9.2e} {op:10.2e} {of:6d}  {sm:9.2e} {sp_:11.2e} {sf:6d}")
    print()
    print(f"{'phase of z':26} {'n':>6}  {'ours max':>9} {'ours p99.9':>10} {'>1e-10':>6}"
          f"  {'scipy max':>9} {'scipy p99.9':>11} {'>1e-10':>6}")
    for c, n, om, op, of, sm, sp_, sf in phase_table(ref, ours, theirs):
        print(f"{c:26} {n:6d}  {om:9.2e} {op:10.2e} {of:6d}  {sm:9.2e} {sp_:11.2e} {sf:6d}")
    print()
    for name, e in (("ours", ours), ("scipy", theirs)):
        n, frac, mx = summary(e)
        print(f"{name}: {n} values, {100 * frac:.3f}% within 1e-13, max {mx:.2e}")
    lib_vals, lib_codes = run_library(ref, exe)
    sci_vals, sci_codes = run_scipy(ref)
    for name, (n, mx, p, f) in (("ours", j_relative(ref, lib_vals, lib_codes)),
                                ("scipy", j_relative(ref, sci_vals, sci_codes))):
        print(f"{name}: J relative to |J| (|J| >= 1e-3 max(|J|,|Y|)), {n} values: max {mx:.2e}, "
              f"p99.9 {p:.2e}, {f} off by more than 1e-10")
    seq = sequence_consistency(ref, exe)
    print("sequences (261 orders from 0, 0.5, 0.25, -130.75) against single calls, max error: " +
          ", ".join(f"{k} {v:.2e}" for k, v in seq.items()))
    worst = sorted(((ours[k][i], k, ref["nu"][i], ref["z"][i]) for k in KINDS
                    for i in np.argsort(ours[k])[-5:]), key=lambda t: -t[0])[:12]
    print("worst points (ours):")
    for e, k, n, zz in worst:
        print(f"  {k:2} nu={float(n)!r} z={complex(zz)!r}: {e:.2e}")


if __name__ == "__main__":
    main()
