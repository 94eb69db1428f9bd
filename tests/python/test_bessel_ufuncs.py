"""Bessel and Hankel ufuncs against SciPy: cylindrical J, Y, H1, H2 and their
derivatives, and the spherical functions, over tables of hard cases and random
points; and the errors of the kernel as ValueError."""
import pathlib

import numpy as np
import pytest
import scipy.special as sp

import quorixfast._native as native

RNG = np.random.default_rng(7)
FAILED = "special-function evaluation failed: "
NOT_FINITE = "finite order/argument and derivative 0, 1 or 2 required"


def _spherical(f, derivative=False):
    return lambda n, z: f(n.astype(int), z, derivative=derivative)


# ours, SciPy's, and which values set the scale of the error: J and Y are
# measured against max(|J|, |Y|) (each has zeros, the pair does not), H against |H|
CYLINDRICAL = {
    "jv": (sp.jv, "JY"),
    "yv": (sp.yv, "JY"),
    "hankel1": (sp.hankel1, "H"),
    "hankel2": (sp.hankel2, "H"),
    "jv_d": (lambda v, z: sp.jvp(v, z, 1), "JYd"),
    "yv_d": (lambda v, z: sp.yvp(v, z, 1), "JYd"),
    "hankel1_d": (lambda v, z: sp.h1vp(v, z, 1), "H"),
    "hankel2_d": (lambda v, z: sp.h2vp(v, z, 1), "H"),
}
def _spherical_hankel(h, derivative=False):
    """sqrt(pi / (2 z)) H_(n+1/2)(z) from SciPy's cylindrical Hankel functions:
    j_n +- i y_n would cancel where the Hankel function is recessive. The
    derivative by (n h_(n-1) - (n + 1) h_(n+1)) / (2 n + 1), -h_1 at n = 0."""
    def value(n, z):
        return np.sqrt(np.pi / (2 * z)) * h(n + 0.5, z)

    def first(n, z):
        return np.where(n == 0, -value(n + 1, z), (n * value(n - 1, z) - (n + 1) * value(n + 1, z)) / (2 * n + 1))

    return first if derivative else value


SPHERICAL = {
    "spherical_jn": (_spherical(sp.spherical_jn), "JY"),
    "spherical_yn": (_spherical(sp.spherical_yn), "JY"),
    "spherical_hankel1": (_spherical_hankel(sp.hankel1), "H"),
    "spherical_hankel2": (_spherical_hankel(sp.hankel2), "H"),
    "spherical_jn_d": (_spherical(sp.spherical_jn, True), "JYd"),
    "spherical_yn_d": (_spherical(sp.spherical_yn, True), "JYd"),
    "spherical_hankel1_d": (_spherical_hankel(sp.hankel1, True), "H"),
    "spherical_hankel2_d": (_spherical_hankel(sp.hankel2, True), "H"),
}


def _scale(name, v, z, reference):
    spherical = name.startswith("spherical")
    if "JY" not in dict(CYLINDRICAL, **SPHERICAL)[name][1]:
        return np.abs(reference)
    derivative = name.endswith("_d")
    if spherical:
        n = v.astype(int)
        j = sp.spherical_jn(n, z, derivative)
        y = sp.spherical_yn(n, z, derivative)
    elif derivative:
        j, y = sp.jvp(v, z, 1), sp.yvp(v, z, 1)
    else:
        j, y = sp.jv(v, z), sp.yv(v, z)
    return np.maximum(np.abs(j), np.abs(y))


def _random_points(count, integer_orders):
    """Orders up to 60 and |z| from 1e-3 to 1e3 at every argument, with a share
    next to the real axis and in the transition region v ~ |z|."""
    v = RNG.uniform(0, 60, count)
    v[: count // 3] = np.round(v[: count // 3])
    v[count // 3: count // 2] = np.round(v[count // 3: count // 2]) + 0.5
    if integer_orders:
        v = np.round(v)
    r = 10.0 ** RNG.uniform(-3, 3, count)
    r[::4] = v[::4] * RNG.uniform(0.8, 1.2, count)[::4] + 0.1
    a = RNG.uniform(-np.pi, np.pi, count)
    a[1::6] = RNG.choice([0.0, np.pi, 1e-10, np.pi - 1e-10, -1e-10], count)[1::6]
    return v, r * np.exp(1j * a)


def _reference(table, name, v, z):
    with np.errstate(all="ignore"):  # SciPy's overflow to inf, not ours
        return table[name][0](v, z)


def _compare(name, v, z, reference, tol):
    """Largest error over the points whose values are within the double range
    with room to spare (beyond it the kernel reports overflow)."""
    with np.errstate(all="ignore"):
        scale = _scale(name, v, z, reference)
    keep = np.isfinite(reference) & (scale < 1e250) & (scale > 1e-250)
    assert keep.mean() > 0.8
    v, z, reference, scale = v[keep], z[keep], reference[keep], scale[keep]
    ours = getattr(native, name)(v, z)
    err = np.abs(ours - reference) / scale
    worst = np.argmax(err)
    assert err[worst] <= tol, (name, v[worst], z[worst], ours[worst], reference[worst])


@pytest.mark.parametrize("name", sorted(CYLINDRICAL))
def test_cylindrical_random_points_match_scipy(name):
    v, z = _random_points(400, integer_orders=False)
    # negative orders too: SciPy reflects them (DLMF 10.4.6, 10.2.3)
    v[::7] = -v[::7]
    _compare(name, v, z, _reference(CYLINDRICAL, name, v, z), 1e-11)


@pytest.mark.parametrize("name", sorted(SPHERICAL))
def test_spherical_random_points_match_scipy(name):
    v, z = _random_points(400, integer_orders=True)
    _compare(name, v, z, _reference(SPHERICAL, name, v, z), 1e-11)


# (order, z): small and large arguments, the negative real axis (the value from
# above), the transition region, large orders, half-integers.
HARD_CASES = [
    (0.0, 1e-5 + 0j), (1.0, 1e-5 + 0j), (0.5, 3e-8 + 1e-8j), (2.5, -1.0 + 0j), (0.3, -2.0 + 0j),
    (7.0, -7.0 + 1e-12j), (30.0, 30.0 + 0j), (30.0, 29.5 + 0.5j), (100.0, 101.0 + 0j), (100.5, 80.0 + 5j),
    (0.0, 500.0 + 0j), (3.0, 500.0 - 20j), (12.25, 0.3 + 40j), (1.0, -300.0 - 1j), (50.0, 1e-2 + 0j),
    (-2.5, 4.0 + 1j), (-3.0, 0.5 - 0.5j), (0.0, -1e-300 + 0j),
]


@pytest.mark.parametrize("name", sorted(CYLINDRICAL))
def test_cylindrical_hard_cases(name):
    v = np.array([c[0] for c in HARD_CASES])
    z = np.array([c[1] for c in HARD_CASES])
    reference = _reference(CYLINDRICAL, name, v, z)
    keep = np.isfinite(reference)
    if name in ("jv", "jv_d"):
        assert keep.all()
    _compare(name, v[keep], z[keep], reference[keep], 1e-11)


def test_non_integer_spherical_orders_follow_the_cylindrical_functions():
    n = RNG.uniform(0, 30, 200)
    z = 10.0 ** RNG.uniform(-1, 2, 200) * np.exp(1j * RNG.uniform(-3, 3, 200))
    factor = np.sqrt(np.pi / (2 * z))
    for ours, cyl in [(native.spherical_jn, sp.jv), (native.spherical_yn, sp.yv),
                      (native.spherical_hankel1, sp.hankel1), (native.spherical_hankel2, sp.hankel2)]:
        reference = factor * cyl(n + 0.5, z)
        scale = np.abs(factor) * np.maximum(np.abs(sp.jv(n + 0.5, z)), np.abs(sp.yv(n + 0.5, z)))
        assert np.max(np.abs(ours(n, z) - reference) / scale) < 1e-11


def test_real_argument_gives_complex_principal_branch():
    value = native.jv(0.5, -1.0)
    assert isinstance(value, complex)
    # J_v(-x) = e^(i pi v) J_v(x) from above the cut (DLMF 10.11.1)
    assert value == pytest.approx(np.exp(1j * np.pi * 0.5) * sp.jv(0.5, 1.0), rel=1e-14)
    assert native.jv(np.array([1.0, 2.0]), np.array([3.0, 4.0])).dtype == np.complex128
    assert native.spherical_jn(2, 1.5) == pytest.approx(sp.spherical_jn(2, 1.5), rel=1e-14)


@pytest.mark.parametrize(
    "name, v, z, message",
    [
        ("jv", np.nan, 1.0, NOT_FINITE),
        ("hankel1_d", 1.0, complex(np.inf, 0.0), NOT_FINITE),
        ("spherical_yn", 1.0, complex(1.0, np.nan), NOT_FINITE),
        ("yv", 1.0, 0.0, FAILED),
        ("hankel1", 0.0, 0.0, FAILED),
        ("spherical_yn", 0, 0.0, FAILED),
        ("spherical_hankel2_d", 3, 0.0, FAILED),
        ("yv", 200.0, 1e-3, FAILED),  # overflow, never infinity
    ],
)
def test_kernel_errors_are_value_errors(name, v, z, message):
    with pytest.raises(ValueError) as info:
        getattr(native, name)(v, z)
    text = str(info.value)
    assert text == message if message == NOT_FINITE else text.startswith(message)
    # and no floating-point warning survives the failed call
    with np.errstate(all="raise"):
        with pytest.raises(ValueError):
            getattr(native, name)(np.array([v, v]), np.array([z, z]))


# Arguments for runs of orders: near the origin (where spherical J takes its
# series and is evaluated element by element), around |z| = 2 and 25 (the
# switches of the starting values), the turning region, the negative real axis,
# the lower half-plane and a large imaginary part.
RUN_ARGUMENTS = np.array([0.3 + 0.1j, 1e-3 + 0j, 1.99 + 0.2j, 2.01 - 0.1j, 7.5 + 0.5j, -6.0 + 0j, 3.0 - 2.0j,
                          24.9 + 1.0j, 25.1 + 0.0j, -40.0 + 0.5j, 12.0 + 15.0j, 60.0 + 0.01j])


@pytest.mark.parametrize("name", sorted(CYLINDRICAL) + sorted(SPHERICAL))
def test_order_runs_at_one_argument_agree_with_single_orders(name):
    f = getattr(native, name)
    starts = [0.0, 3.0] + ([] if name.startswith("spherical") else [0.5, 1.5])
    for start in starts:
        orders = start + np.arange(40.0)
        with np.errstate(all="ignore"):
            reference = _reference(dict(CYLINDRICAL, **SPHERICAL), name, orders, RUN_ARGUMENTS[:, None])
            keep = np.all(np.abs(reference) < 1e250, axis=1) & np.all(np.abs(reference) > 1e-250, axis=1)
        z = RUN_ARGUMENTS[keep, None]
        runs = f(orders, z)
        # the same orders one at a time (no run: a constant order along the column)
        single = np.stack([f(v, z[:, 0]) for v in orders], axis=1)
        scale = _scale(name, np.broadcast_to(orders, runs.shape), np.broadcast_to(z, runs.shape), single)
        err = np.abs(runs - single) / scale
        assert err.max() <= 5e-14, (name, start, np.unravel_index(np.argmax(err), err.shape))


def test_order_runs_do_not_depend_on_the_thread_count():
    orders = np.arange(61.0)
    z = (RNG.uniform(0.1, 50, 400) + 1j * RNG.uniform(0, 2, 400))[:, None]
    for name in ("spherical_jn", "hankel1", "yv_d", "spherical_hankel2_d"):
        f = getattr(native, name)
        try:
            native.set_num_threads(1)
            serial = f(orders, z)
            native.set_num_threads(8)
            parallel = f(orders, z)
        finally:
            native.set_num_threads(None)
        assert serial.tobytes() == parallel.tobytes(), name


@pytest.mark.parametrize("threads", [1, 8])
def test_failure_inside_an_order_run_reports_the_element_error(threads):
    # yv at z = 0 fails for every order; the rows before it are written serially
    z = np.array([1.0, 2.0, 0.0, 3.0])[:, None] + 0j
    orders = np.arange(30.0)
    out = np.full((4, 30), 7 + 7j)
    try:
        native.set_num_threads(threads)
        with pytest.raises(ValueError) as info:
            native.yv(orders, z, out=out)
    finally:
        native.set_num_threads(None)
    assert str(info.value).startswith(FAILED)
    with pytest.raises(ValueError) as single:
        native.yv(0.0, 0j)
    assert str(info.value) == str(single.value)
    if threads == 1:  # 120 elements: one serial pass
        assert np.array_equal(out[:2], native.yv(orders, z[:2])) and (out[2:] == 7 + 7j).all()
    else:
        assert (out == 7 + 7j).all() or np.array_equal(out[:2], native.yv(orders, z[:2]))


@pytest.mark.parametrize("name, r_max, r_last, n_max", [("hankel1", 80.0, 30.0, 60), ("jv", 80.0, 24.0, 40)])
def test_integer_order_elements_side_by_side_are_the_single_values(name, r_max, r_last, n_max):
    # Consecutive integer-order elements at different arguments run two
    # recurrences side by side (H1 forward; J forward from orders 0 and 1, or
    # Miller's run, each with an element of its own path): the values are
    # those of one element alone, bit for bit, with runs of different lengths,
    # in every quadrant, on the axes, beside elements outside the direct paths
    # (small and large |z|, half orders) and at any thread count.
    f = getattr(native, name)
    n = 3001
    r = np.concatenate([RNG.uniform(0.1, r_max, n - 1), [r_last]])
    z = r * np.exp(1j * RNG.uniform(-np.pi, np.pi, n))
    z[1::7] = z[1::7].real + 0j
    z[3::7] = 1j * z[3::7].imag
    z[5::11] = -r[5::11]
    z.imag[5::11] = -0.0  # the negative real axis from below: the value from above
    orders = RNG.integers(0, n_max + 1, n).astype(float)
    orders[::13] += 0.5
    single = np.array([f(v, w) for v, w in zip(orders, z)])
    for threads in (1, 8):
        try:
            native.set_num_threads(threads)
            assert f(orders, z).tobytes() == single.tobytes(), threads
        finally:
            native.set_num_threads(None)


@pytest.mark.parametrize("bad", [4, 5])
@pytest.mark.parametrize("name, bad_order, bad_z", [
    ("jv", 3.0, 1e300 + 0j),       # inside Miller's run: |z| beyond the range where digits remain
    ("hankel1", 400.0, 2.5 + 0.1j),  # beside H1 pairs: overflow
])
def test_failure_beside_a_partner_reports_the_lowest_element(name, bad_order, bad_z, bad):
    # The failing element at an even or odd place among pairs that succeed; a
    # second failure (z = inf) further on is not the one reported, and the
    # elements around it are those of one element alone.
    f = getattr(native, name)
    orders = np.full(10, 3.0)
    z = np.linspace(5.0, 9.0, 10) + 0.5j
    orders[bad] = bad_order
    z[bad] = bad_z
    z[8] = complex(np.inf, 0.0)
    with pytest.raises(ValueError) as info:
        f(orders, z)
    with pytest.raises(ValueError) as single:
        f(bad_order, bad_z)
    assert str(info.value) == str(single.value)
    ok = np.delete(np.arange(10), [bad, 8])
    assert f(orders[ok], z[ok]).tobytes() == np.array([f(3.0, w) for w in z[ok]]).tobytes()


def test_spherical_functions_from_the_closed_forms_against_mpmath():
    # Integer orders for |z| > 2 come from the closed forms of orders +-1/2 in
    # spherical form; orders on both sides of the switch between J forward and
    # Miller's ratios (nu = t|z|, t = 1 - 2|z|^(-2/3)), |z| on both sides of 2,
    # every quadrant; values and derivatives.
    import mpmath as mp

    mp.mp.dps = 40
    rng = np.random.default_rng(9)
    n, z = [], []
    for i in range(60):
        r = rng.uniform(2.0001, 40.0) if i < 50 else rng.choice([1.9999, 2.0001])
        th = rng.uniform(-np.pi, np.pi) if i % 4 else rng.choice([1e-12, np.pi - 1e-12, -1e-12, 2.0])
        edge = max(0, int((1 - 2 * r ** (-2 / 3)) * r - 0.5))
        for k in range(max(0, edge - 1), edge + 3):
            n.append(float(k))
            z.append(r * np.exp(1j * th))
    n, z = np.array(n), np.array(z)

    # mpmath's j, y at n and n + 1, the values and derivatives
    # f'_n = n f_n / z - f_(n+1) of the four kinds, and the scales: max(|j|, |y|)
    # (of the values or of the derivatives) for j and y, |f| for h1 and h2
    exact = []
    for order, w in zip(n, z):
        w = mp.mpc(w)
        s = mp.sqrt(mp.pi / (2 * w))
        j0, y0, j1, y1 = (s * g(order + e, w) for e in (0.5, 1.5) for g in (mp.besselj, mp.bessely))
        val = {"j": j0, "y": y0, "h1": j0 + 1j * y0, "h2": j0 - 1j * y0}
        nxt = {"j": j1, "y": y1, "h1": j1 + 1j * y1, "h2": j1 - 1j * y1}
        der = {k: order * val[k] / w - nxt[k] for k in val}
        exact.append((val, der))

    worst = 0.0
    names = {"j": "spherical_jn", "y": "spherical_yn", "h1": "spherical_hankel1", "h2": "spherical_hankel2"}
    for kind, name in names.items():
        value, derivative = getattr(native, name)(n, z), getattr(native, name + "_d")(n, z)
        for i, (val, der) in enumerate(exact):
            for ours, ref in ((value[i], val), (derivative[i], der)):
                scale = abs(ref[kind]) if kind in ("h1", "h2") else max(abs(ref["j"]), abs(ref["y"]))
                worst = max(worst, float(abs(ours - ref[kind]) / scale))
    assert worst <= 3e-14, worst


Y_MINUS_ONE = np.load(pathlib.Path(__file__).resolve().parents[1] / "data" / "spherical_y_minus_one_reference.npz")


def test_spherical_yn_d_at_order_minus_one_near_zero():
    # y_{-1} = j_0: its derivative near 0 is -z/3, which nu y / z - y_0 used to
    # leave from two terms of size 1/|z| (68% off at z = 4e-8)
    z, first = Y_MINUS_ONE["z"], Y_MINUS_ONE["first"]
    err = np.abs(native.spherical_yn_d(-1.0, z) - first) / np.abs(first) / 2.0 ** -53
    small = np.abs(z) < 0.5
    assert err[small].max() <= 4, err[small].max()
    assert err[~small].max() <= 64, err[~small].max()  # kernel path from |z| = 0.5 on
    assert native.spherical_yn_d(-1.0, 4e-8) == pytest.approx(-4e-8 / 3, rel=1e-15)
    # inside the series region the derivative is j_0's, bit for bit
    w = np.concatenate([z[small], [0.4999999 + 0j, 1e-320 + 0j, complex(-0.3, -0.0)]])
    assert native.spherical_yn_d(-1.0, w).tobytes() == native.spherical_jn_d(0.0, w).tobytes()
    # y_{-1} at 0 still fails, as its value does
    with pytest.raises(ValueError, match="invalid input"):
        native.spherical_yn_d(-1.0, 0.0)
