"""Products whose factors leave the double range while the product stays in
it: angular functions near x = +-1 at high orders and at negative orders for
large |x|, Wigner d near the poles, vector waves and harmonics with a radial
value or sine power past the range, plane-wave amplitudes near the axis,
translations near the axis or with Hankel functions below the range. Values and derivatives against the mpmath
values of scripts/special/make_scaled_product_reference.py, identities,
refusals that stay, and thread independence."""
import math
import os

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_adjoint, assert_close, central_difference, raises_exactly, threads

DATA = np.load(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                            "scaled_product_reference.npz"))
TINY = 2.2250738585072014e-308
WAVES = ["vsh_X", "vsh_Y", "vsh_Z", "vsw_M", "vsw_N", "vsw_A", "vsw_rM", "vsw_rN", "vsw_rA"]
TRANSLATIONS = [native.tl_vsw_A, native.tl_vsw_B, native.tl_vsw_rA, native.tl_vsw_rB]


def normal(values):
    """Entries whose larger part is a normal double."""
    v = np.asarray(values)
    return (np.maximum(np.abs(v.real), np.abs(v.imag)) >= TINY) & np.isfinite(v)


def relative_error(actual, expected):
    return np.abs(np.asarray(actual) - expected) / np.abs(expected)


# ---- angular functions ---------------------------------------------------------------------------

ANGULAR = {"legendre": lambda l, m, x: native.lpmv(m, l, x), "pi": native.pi_fun, "tau": native.tau_fun}


@pytest.mark.parametrize("column, name", list(enumerate(ANGULAR)))
def test_angular_functions_against_mpmath(column, name):
    """Reproducers, the seeded table (orders up to 128 near x = +-1, negative orders at
    large |x|) and a sweep across the switch to the scaled product: in-range values
    to a few units in the last place, below-range values below the range."""
    (l, m), x = DATA["angular_lm"].T, DATA["angular_x"]
    expected = DATA["angular"][:, column]
    values = ANGULAR[name](l, m, x)
    inside = normal(expected)
    assert inside.sum() > 200
    assert relative_error(values[inside], expected[inside]).max() < 3e-14
    assert np.abs(values[~inside]).max(initial=0.0) < TINY
    # the real loop of lpmv gives the same values on the real rows
    if name == "legendre":
        real = (x.imag == 0) & ((np.abs(x.real) <= 1) | (m % 2 == 0))
        assert np.array_equal(native.lpmv(m[real], l[real], x[real].real), values[real].real)


def test_angular_reproducers():
    """lpmv(66, 88, x) and lpmv(64, 64, x) were 0, pi_fun(64, 63, x) 30% off, and
    lpmv(-120, 120, 1000j) refused."""
    rows = DATA["angular_group"] == 0
    (l, m), x = DATA["angular_lm"][rows].T, DATA["angular_x"][rows]
    expected = DATA["angular"][rows]
    assert_close(native.lpmv(m[[0, 1, 3]], l[[0, 1, 3]], x[[0, 1, 3]]), expected[[0, 1, 3], 0], 4e-15)
    assert_close(native.pi_fun(l[2], m[2], x[2]), expected[2, 1], 4e-15)
    assert expected[0, 0] == pytest.approx(3.1217642874778311e-187, rel=1e-15, abs=0)
    assert expected[3, 0] == pytest.approx(1.1246897334155454e125, rel=1e-15, abs=0)


def test_angular_switch_is_continuous():
    """Consecutive x at which (1 - x^2)^60 passes the smallest normal double: both sides
    agree with mpmath alike, and the values fall smoothly with x."""
    rows = DATA["angular_group"] == 2
    (l, m), x = DATA["angular_lm"][rows].T, DATA["angular_x"][rows].real
    w = (1 - x) * (1 + x)
    assert (w ** 60).min() < TINY < (w ** 60).max()
    for column, name in enumerate(ANGULAR):
        values = ANGULAR[name](l, m, x).real
        assert relative_error(values, DATA["angular"][rows, column]).max() < 1e-14
        assert np.all(np.diff(np.abs(values)) > 0)


@pytest.mark.parametrize("column, name", list(enumerate(ANGULAR)))
def test_angular_derivatives_against_mpmath(column, name):
    """The argument derivative of the record (pushforward with tangent 1) and the
    pullback as its adjoint."""
    (l, m), x = DATA["angular_lm"].T, DATA["angular_x"]
    expected = DATA["angular"][:, 3 + column]
    inside = normal(expected) & normal(DATA["angular"][:, column])
    n = int(inside.sum())
    values, ctx = native.angular_record(l[inside], m[inside], x[inside], name, [n], [n])
    slopes = ctx.pushforward(np.ones(n))
    assert relative_error(slopes, expected[inside]).max() < 1e-12
    g = np.random.default_rng(3)
    t = g.standard_normal(n) + 1j * g.standard_normal(n)
    c = g.standard_normal(n) + 1j * g.standard_normal(n)
    assert_adjoint(ctx.pushforward(t), [(ctx.pullback(c), t)], c)


def test_negative_orders_at_large_arguments_keep_the_degree_recurrence():
    """(l - m + 1) P_(l+1)^m = (2l + 1) x P_l^m - (l + m) P_(l-1)^m (DLMF 14.10.3) at
    m = -a on a seeded scan of |x| where (x^2 - 1)^(a/2) alone passes 1e308."""
    g = np.random.default_rng(17)
    checked = 0
    for _ in range(300):
        a = int(g.integers(60, 126))
        l = int(g.integers(a + 1, 128))
        # from where (x^2 - 1)^(a/2) passes 1e308 to where P_l^-a ~ x^l / (2^a a!) passes 1e290
        lowest, highest = 308 / a, (290 + math.lgamma(a + 1) / math.log(10) + a * math.log10(2)) / (l + 1)
        if highest <= lowest:
            continue
        r = 10 ** g.uniform(lowest, highest)
        x = r * np.exp(1j * g.uniform(-np.pi, np.pi))
        try:
            low, mid, high = (native.lpmv(-a, n, x) for n in (l - 1, l, l + 1))
        except ValueError:
            continue
        if not 1e-290 < min(abs(low), abs(high)) <= max(abs(low), abs(high)) < 1e290:
            continue
        m = -a
        assert (l - m + 1) * high == pytest.approx((2 * l + 1) * x * mid - (l + m) * low, rel=1e-12, abs=0)
        checked += 1
    assert checked > 100


def test_refusals_that_stay():
    """Where the scaled product leaves the range too, the refusal keeps its message;
    where it does not, even |x| past 2^500 gives the value."""
    assert native.lpmv(-1, 1, 1e200j) == pytest.approx(0.5e200, rel=1e-15, abs=0)
    with raises_exactly(ValueError, "special-function evaluation failed: non-finite angular result"):
        native.lpmv(-3, 3, 1e200j)
    with raises_exactly(ValueError, "special-function evaluation failed: non-finite angular result"):
        native.lpmv(-128, 128, 1e5j)


# ---- Wigner d ------------------------------------------------------------------------------------

def test_wigner_d_against_mpmath():
    """Reproducer wignersmalld(128, 128, 0, 0.006), a seeded table near theta = 0 and pi,
    and a sweep across the switch; theta derivatives from the record."""
    lmk, theta = DATA["wigner_lmk"], DATA["wigner_theta"]
    expected, slope = DATA["wigner"].T
    values = native.wignersmalld(*lmk.T, theta)
    inside = normal(expected)
    assert inside.sum() > 100
    assert relative_error(values[inside], expected[inside]).max() < 3e-13
    assert np.abs(values[~inside]).max(initial=0.0) < TINY
    assert values[0] == pytest.approx(8.947969449562976e-286, rel=1e-14, abs=0)
    rows = inside & normal(slope)
    n = int(rows.sum())
    labels = [tuple(int(v) for v in r) for r in lmk[rows]]
    zero = np.zeros(n, complex)
    _, ctx = native.wignerd_record(labels, zero, theta[rows], zero, [n], [[n]] * 3)
    pushed = ctx.pushforward(zero, np.ones(n, complex), zero)
    assert relative_error(pushed, slope[rows]).max() < 1e-12


# ---- vector waves and harmonics -------------------------------------------------------------------

def wave(kind, labels, args):
    name = WAVES[kind]
    (l, m, pol), (x, theta, phi) = labels, args
    f = getattr(native, name)
    if name.startswith("vsh"):
        return f(l, m, theta, phi.real)
    if name.endswith("A"):
        return f(l, m, x, theta, phi.real, pol)
    return f(l, m, x, theta, phi.real)


def test_vector_waves_against_mpmath():
    """vsw_rM(100, 5, 0.05, 0.5 + 3j, 0.3) and vsw_N(40, 2, 730j, 0.7 + 2.5j, 0.1) were
    2.6e-6 and 1.3e-3 off; seeded waves and harmonics with a radial value or sine power
    past the range."""
    checked = 0
    for kind, labels, args, expected in zip(DATA["wave_kind"], DATA["wave_labels"], DATA["wave_args"],
                                            DATA["wave"]):
        size = np.abs(expected).max()
        if not TINY <= size < 1e300:
            continue
        values = wave(kind, labels, args)
        assert np.abs(values - expected).max() <= 2e-12 * size, (WAVES[kind], labels, args)
        checked += 1
    assert checked > 35


def check_derivatives(record, args, scales, seed):
    """Pushforward against the central difference (f(a + t) - f(a - t)) / 2 with tangents
    t of size 1e-4 times each argument's scale of change, and the pullback as its adjoint.
    A step that the grid of the real part of its argument would round by more than 1e-8
    is taken along the imaginary axis (the functions are holomorphic in every argument)."""
    g = np.random.default_rng(seed)
    t = []
    for a, s in zip(args, scales):
        size = 1e-4 * s
        grids = 1e8 * np.spacing(abs(complex(a).real)), 1e8 * np.spacing(abs(complex(a).imag))
        unit = np.exp(1j * g.uniform(-np.pi, np.pi)) if size > max(grids) else 1j if size > grids[1] else 1.0
        t.append(size * unit)
    values, ctx = record(args)
    pushed = ctx.pushforward(*[np.array([v]) for v in t])
    plus, minus = record([a + v for a, v in zip(args, t)])[0], record([a - v for a, v in zip(args, t)])[0]
    assert_close(pushed, (plus - minus) / 2, 1e-6, 1e-6 * np.abs(pushed).max())
    c = g.standard_normal(np.shape(values)) + 1j * g.standard_normal(np.shape(values))
    assert_adjoint(pushed, list(zip(ctx.pullback(c), [np.array([v]) for v in t])), c)


def test_vector_wave_derivatives_past_the_range():
    """Records of the seeded waves whose factors leave the range."""
    checked = 0
    for row, (kind, (l, m, pol), args) in enumerate(zip(DATA["wave_kind"], DATA["wave_labels"], DATA["wave_args"])):
        if not TINY <= np.abs(DATA["wave"][row]).max() < 1e290:
            continue
        name = WAVES[kind]
        slots = 2 if name.startswith("vsh") else 3
        x, theta, _ = args
        scales = [abs(x) / (l + 1), min(abs(np.sin(theta)), 1.0) / (l + 1), 1.0 / (abs(m) + 1)][3 - slots:]

        def record(point, name=name, label=[(int(l), int(m), int(pol))], slots=slots):
            return native.vector_wave_record(name, label, [np.array([complex(a)]) for a in point], (1,),
                                             [(1,)] * slots)

        check_derivatives(record, list(args[3 - slots:]), scales, row)
        checked += 1
    assert checked > 30


def test_wave_refusal_stays_where_the_scaled_wave_overflows():
    """h_128(0.01) passes 1e308 beside a harmonic of order 0 that does not compensate it."""
    with raises_exactly(ValueError, "special-function evaluation failed: overflow: result magnitude exceeds "
                                    "representable range"):
        native.vsw_M(128, 0, 0.01, 1.0, 0.0)
    # near the axis the same radial factor meets sin^128(theta) and the wave is finite
    assert np.isfinite(native.vsw_M(128, 128, 0.3, 1e-3, 0.0)).all()


# ---- plane-wave amplitudes and conversions ---------------------------------------------------------

def test_plane_wave_amplitudes_against_mpmath():
    """pw_to_sw near the axis at high orders, where sin^(|m|-1)(theta), or its product with
    the small p_l^-a of a negative order, leaves the range (negative orders were 0); the
    helicity amplitude tau + (2p - 1) pi; the plane-wave expansion and the channels at
    the origin are the same amplitudes."""
    (l, m), k, (tau, pi) = DATA["plane_lm"].T, DATA["plane_k"], DATA["plane"].T
    kx, ky, kz = k.T
    inside = normal(tau) & normal(pi)
    assert inside.sum() > 30
    assert relative_error(native.pw_to_sw_p(l, m, 0, kx, ky, kz, 0)[inside], tau[inside]).max() < 2e-13
    assert relative_error(native.pw_to_sw_p(l, m, 0, kx, ky, kz, 1)[inside], pi[inside]).max() < 2e-13
    for p in (0, 1):
        helicity = native.pw_to_sw_h(l, m, p, kx, ky, kz, p)[inside]
        expected = (tau + (2 * p - 1) * pi)[inside]
        assert (np.abs(helicity - expected) <= 3e-13 * np.maximum(np.abs(tau), np.abs(pi))[inside]).all()
    for i in np.flatnonzero(inside)[:6]:
        modes = [(0, int(l[i]), int(m[i]), p) for p in (1, 0)]
        c, _ = native.plane_expansion(modes, [(0.0, 0.0, 0.0)], [tuple(k[i])], [0], False, False)
        assert np.array_equal(c[:, 0], native.pw_to_sw_p(l[i], m[i], np.array([1, 0]), *k[i], 0))
        norm = np.linalg.norm(k[i])
        v, _ = native.spherical_channels(modes, [(0.0, 0.0, 0.0)], (norm, norm), [tuple(k[i][:2])], [0], 1.0,
                                         False, False)
        assert_close(v[0, 0 if kz[i] > 0 else 1, :, 0], c[:, 0], 1e-13)


def test_plane_expansion_derivatives_near_the_axis():
    (l, m), k = DATA["plane_lm"].T, DATA["plane_k"]
    rows = np.flatnonzero(normal(DATA["plane"][:, 0]))[:8]
    modes = [(0, int(l[i]), int(m[i]), p) for i in rows for p in (1, 0)]
    waves = [tuple(k[i]) for i in rows]
    c, ctx = native.plane_expansion(modes, [(0.0, 0.0, 0.0)], waves, [0] * len(rows), False, False)
    # modes (l, m, 1) and (l, m, 0) of wave a: the pi and tau amplitudes
    amplitudes = np.array([[c[2 * a, a], c[2 * a + 1, a]] for a in range(len(rows))])
    assert relative_error(amplitudes, DATA["plane"][rows][:, ::-1]).max() < 2e-13
    g = np.random.default_rng(7)
    # a direction change on the scale of each wave's sin(theta)
    sines = np.hypot(k[rows, 0], k[rows, 1])[:, None]
    dk = (g.standard_normal((len(rows), 3)) * sines * 1e-4 / l[rows, None]).astype(complex)
    dr = np.zeros((1, 3))
    pushed = ctx.pushforward(dr, dk)
    moved = [native.plane_expansion(modes, [(0.0, 0.0, 0.0)], [tuple(w) for w in np.array(waves) + s * dk],
                                    [0] * len(rows), False, False)[0] for s in (1, -1)]
    difference = (moved[0] - moved[1]) / 2
    for a in range(len(rows)):  # each wave's own modes, on the scale of its amplitudes
        block = difference[2 * a:2 * a + 2, a]
        assert_close(pushed[2 * a:2 * a + 2, a], block, 1e-6, 1e-6 * np.abs(block).max())


def test_cylindrical_to_spherical_orders_mirror():
    """cw_to_sw of the orders -m and m agree for real kz and k (tau is even in m, pi odd),
    on a seeded scan near the axis at high degrees, where the negative orders were 0."""
    g = np.random.default_rng(23)
    checked = 0
    for _ in range(300):
        l = int(g.integers(60, 129))
        a = int(g.integers(l // 2, l + 1))
        s = 10 ** g.uniform(-4, -0.5)
        kz = float(np.sqrt(1 - s * s)) * g.choice([1, -1])
        p, pol = (int(v) for v in g.integers(0, 2, 2))
        plus = native.cw_to_sw_p(l, a, pol, kz, a, p, 1.0)
        if not normal(plus):
            continue
        sign = 1 if pol == p else -1
        assert native.cw_to_sw_p(l, -a, pol, kz, -a, p, 1.0) == pytest.approx(sign * plus, rel=1e-12, abs=0)
        checked += 1
    assert checked > 100


# ---- translations ---------------------------------------------------------------------------------

def test_translations_against_mpmath():
    """tl_vsw_B(5, 2, 72, 37, ...) near the axis was exactly 0 and tl_vsw_A(40, 1, 20, 2,
    730j, ...) 1.9e-6 off; seeded translations near the axis beside Hankel functions near
    1e300, with Hankel functions below the range, and small regular functions beside a
    complex angle."""
    checked = 0
    for kind, labels, (x, theta, phi), expected in zip(DATA["tl_kind"], DATA["tl_labels"], DATA["tl_args"],
                                                       DATA["tl"]):
        if not TINY <= abs(expected) < 1e300:
            continue
        assert TRANSLATIONS[kind](*labels, x, theta, phi.real) == pytest.approx(expected, rel=1e-12, abs=0)
        checked += 1
    assert checked >= 10


def test_translation_derivatives_past_the_range():
    checked = 0
    for row, (kind, (lam, mu, l, m), args) in enumerate(zip(DATA["tl_kind"], DATA["tl_labels"], DATA["tl_args"])):
        if not TINY <= abs(DATA["tl"][row]) < 1e290:
            continue
        pairs = [((int(lam), int(mu), 1), (int(l), int(m), 1 if kind % 2 == 0 else 0))]

        def record(point, pairs=pairs, singular=bool(kind < 2)):
            return native.spherical_translation_record(pairs, [np.array([complex(a)]) for a in point], False,
                                                       singular, (1,), [(1,)] * 3)

        assert record(list(args))[0][0] == pytest.approx(DATA["tl"][row], rel=1e-12, abs=0)
        x, theta, _ = args
        p, q = lam + l, abs(m - mu)
        scales = [abs(x) / (p + 1), min(abs(np.sin(theta)), 1.0) / (p + 1), 1.0 / (q + 1)]
        check_derivatives(record, list(args), scales, row)
        checked += 1
    assert checked >= 10


# ---- threads ---------------------------------------------------------------------------------------

def test_results_do_not_depend_on_the_thread_count():
    (l, m), x = DATA["angular_lm"].T, DATA["angular_x"]
    lmk, theta = DATA["wigner_lmk"], DATA["wigner_theta"]
    reps = 8  # above the parallel thresholds of the loops
    runs = []
    for count in (1, 8):
        with threads(count):
            runs.append([native.lpmv(np.tile(m, reps), np.tile(l, reps), np.tile(x, reps)),
                         native.tau_fun(np.tile(l, reps), np.tile(m, reps), np.tile(x, reps)),
                         native.wignersmalld(*np.tile(lmk.T, reps), np.tile(theta, reps))])
    for a, b in zip(*runs):
        assert np.array_equal(a, b)
