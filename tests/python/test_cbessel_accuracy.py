"""Accuracy bar of the complex Bessel library on the stored mpmath grid (see scripts/bessel)."""
import importlib.util
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXE = ROOT / "build" / "dev" / "bench" / "cbessel_eval"


def _accuracy():
    module_spec = importlib.util.spec_from_file_location("accuracy", ROOT / "scripts" / "bessel" / "accuracy.py")
    mod = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(mod)
    return mod


@pytest.mark.skipif(not EXE.exists(), reason="cbessel_eval not built")
def test_library_meets_the_accuracy_bar():
    acc = _accuracy()
    ref = acc.load()
    ours = acc.errors(ref, *acc.run_library(ref, EXE))
    theirs = acc.errors(ref, *acc.run_scipy(ref))
    e = np.concatenate(list(ours.values()))
    # At least 99.9% of the values within 1e-13, every value within 1e-10 or a correct error code.
    assert np.mean(e <= 1e-13) >= 0.999
    assert e.max() <= 1e-10
    # J also relative to |J| away from its zeros.
    lib = acc.run_library(ref, EXE)
    n, mx, p999, off = acc.j_relative(ref, *lib)
    assert off == 0 and p999 <= 1e-13
    # In no region worse than SciPy's Amos-based functions.
    for group, band, orders, n, om, op, of, sm, sp, sf in acc.table(ref, ours, theirs):
        assert of == 0, (group, band, orders)
        assert op <= max(1e-13, sp), (group, band, orders)
        assert om <= max(1e-13, sm), (group, band, orders)


@pytest.mark.skipif(not EXE.exists(), reason="cbessel_eval not built")
def test_sequences_agree_with_single_calls():
    acc = _accuracy()
    worst = acc.sequence_consistency(acc.load(), EXE)
    assert max(worst.values()) <= 5e-14, worst


@pytest.mark.skipif(not EXE.exists(), reason="cbessel_eval not built")
def test_hankel_start_between_the_series_and_the_expansion():
    # 2 < |z| < 25 at every phase, with orders whose reduced order mu' lies at 0, near
    # +-1/2 and in between: the start of H1 from K(-iz) by a recurrence of fixed length.
    import subprocess

    import mpmath as mp

    mp.mp.dps = 60  # mpmath forms H1 = J + iY, losing up to 2 Im z / ln 10 digits
    rng = np.random.default_rng(3)
    orders = [0.0, 1.0, 0.3, 0.4999999, 0.5000001, 0.9999, 1.4999, -0.3, -1.7, 7.25]
    cases = []
    for i in range(400):
        r = 10 ** rng.uniform(np.log10(2.0000001), np.log10(24.9999))
        th = rng.uniform(-np.pi, np.pi)
        cases.append((orders[i % len(orders)], complex(r * np.cos(th), r * np.sin(th))))
    cases += [(0.0, complex(2.0000001, 0.0)), (0.0, complex(0.0, 2.0000001)), (0.3, complex(-24.9999, 0.0)),
              (0.3, complex(0.0, -24.9999)), (0.0, complex(1.5, 1.5))]
    text = "".join(f"2 {nu!r} {z.real!r} {z.imag!r} 1\n" for nu, z in cases)
    out = subprocess.run([str(EXE)], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    worst = 0.0
    for (nu, z), line in zip(cases, out):
        f = line.split()
        assert f[0] == "-1", (nu, z)
        ref = complex(mp.hankel1(nu, z))
        worst = max(worst, abs(complex(float(f[1]), float(f[2])) - ref) / abs(ref))
    assert worst <= 5e-15, worst


@pytest.mark.skipif(not EXE.exists(), reason="cbessel_eval not built")
def test_half_integer_orders_on_both_sides_of_the_forward_switch():
    # Half-integer orders for 2 < |z| < 25 at every phase: J forward from the
    # closed forms of orders +-1/2 where nu <= t|z| (t = 1 - 2|z|^(-2/3), smaller
    # for a large imaginary part), Miller's ratios normalised by the Wronskian
    # above; orders next to that bound on both sides, and |z| on both sides of 2.
    import subprocess

    import mpmath as mp

    mp.mp.dps = 60  # H1 = J + iY loses up to 2 Im z / ln 10 digits
    rng = np.random.default_rng(5)
    cases = []
    for i in range(120):
        r = rng.uniform(2.0001, 24.99) if i < 100 else rng.choice([1.9999, 2.0001])
        th = rng.uniform(-np.pi, np.pi) if i % 3 else rng.choice([0.0, np.pi, 0.05, -0.3])
        z = complex(r * np.cos(th), r * np.sin(th))
        edge = max(0, int((1 - 2 * r ** (-2 / 3)) * r - 0.5))
        cases += [(n + 0.5, z) for n in range(max(0, edge - 1), edge + 3)]
    text = "".join(f"{k} {nu!r} {z.real!r} {z.imag!r} 1\n" for nu, z in cases for k in (0, 1, 2))
    out = subprocess.run([str(EXE)], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    worst = {"J": 0.0, "Y": 0.0, "H1": 0.0}
    for i, (nu, z) in enumerate(cases):
        j, y = mp.besselj(nu, z), mp.bessely(nu, z)
        exact = {"J": j, "Y": y, "H1": j + 1j * y}
        for k, kind in enumerate(("J", "Y", "H1")):
            f = out[3 * i + k].split()
            assert f[0] == "-1", (nu, z, kind)
            scale = abs(exact["H1"]) if kind == "H1" else max(abs(j), abs(y))
            err = abs(mp.mpc(float(f[1]), float(f[2])) - exact[kind]) / scale
            worst[kind] = max(worst[kind], float(err))
    assert max(worst.values()) <= 1e-14, worst


@pytest.mark.skipif(not EXE.exists(), reason="cbessel_eval not built")
def test_integer_orders_on_the_edges_of_the_k_pieces():
    # The H1 start at integer orders for 2 < |z| < 64 is a polynomial on pieces
    # of the fourth quadrant of -iz, and H2 for J's forward run there one on
    # the mirrored pieces of the third quadrant of -i conj z, both cut by
    # |z|^2 = 2^e, 1.25 2^e and 1.625 2^e and by arg z = k pi/24: both sides of
    # every edge (one ulp apart in |z|^2) in all four quadrants, orders 0, 1, 2;
    # also both sides of |z| = 25 and of |z| = 64 (Hankel's expansions).
    import subprocess

    import mpmath as mp

    cases = []
    radii = [2.0000001, 24.9999, 25.0001, 63.9999, 64.0001]
    for e in range(2, 12):
        for m in (1.0, 1.25, 1.625):
            u = m * 2.0**e
            if 4.0 < u < 4096.0:
                radii += [np.sqrt(np.nextafter(u, 0.0)), np.sqrt(np.nextafter(u, 1e4))]
    angles = [k * np.pi / 24 + d for k in range(25) for d in (-1e-13, 1e-13)] + [0.0, np.pi / 2]
    for i, r in enumerate(radii):
        for th in angles[i % 7 :: 7]:
            for sign in (1, -1):
                cases.append(complex(r * np.cos(th), sign * r * np.sin(th)))
    text = "".join(f"{k} 0 {z.real!r} {z.imag!r} 3\n" for z in cases for k in (0, 1, 2))
    out = subprocess.run([str(EXE)], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    worst = {"J": 0.0, "Y": 0.0, "H1": 0.0}
    for i, z in enumerate(cases):
        for nu in range(3):
            with mp.workdps(30 + int(abs(z.imag))):  # H1 = J + iY loses 2 Im z / ln 10 digits
                j, y = mp.besselj(nu, z), mp.bessely(nu, z)
                exact = {"J": j, "Y": y, "H1": j + 1j * y}
            for k, kind in enumerate(("J", "Y", "H1")):
                f = out[3 * i + k].split()
                assert f[0] == "-1", (z, kind)
                got = mp.mpc(float(f[1 + 2 * nu]), float(f[2 + 2 * nu]))
                scale = abs(exact["H1"]) if kind == "H1" else max(abs(j), abs(y))
                worst[kind] = max(worst[kind], float(abs(got - exact[kind]) / scale))
    assert max(worst.values()) <= 5e-15, worst
