"""vector_wave_record / vector_wave_context: values equal to the ufuncs (and
plane waves to their closed form), pushforwards against 4th-order central
differences of the record, pullbacks by the dot-product test with broadcast
argument shapes, the name, count, shape and tangent messages, contexts that
fail late, the lowest failing element and thread independence."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_adjoint, expect_error, random_complex, rng, threads

ARGS = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"
AXIS = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors"
RNG = rng(20)

# name: (labels, argument values of one element per slot)
FUNCTIONS = {
    "vsh_X": ((3, -2, 0), [0.9 + 0.1j, 0.4]),
    "vsh_Y": ((4, 1, 0), [1.2, -0.7]),
    "vsh_Z": ((2, 0, 0), [0.5 - 0.05j, 0.3]),
    "sph_harm": ((5, 3, 0), [1.1 + 0.2j, 0.6]),
    "vsw_M": ((2, 1, 0), [2.5 + 0.1j, 0.7, 0.3]),
    "vsw_N": ((3, -1, 0), [1.8, 1.1, -0.4]),
    "vsw_A": ((2, 2, 1), [3.1 + 0.3j, 0.5, 0.2]),
    "vsw_rM": ((3, 2, 0), [2.2, 0.9, 0.1]),
    "vsw_rN": ((1, 0, 0), [0.3 + 0.1j, 0.8, 0.2]),  # below |x| = 0.5
    "vsw_rA": ((2, -1, 0), [0.45, 1.3, -0.6]),
    "vcw_M": ((0, 2, 0), [0.4, 1.7 + 0.1j, 0.3, -0.6]),
    "vcw_N": ((0, 0, 0), [-0.3, 1.1, 0.3, 0.2, 1.4 + 0.05j]),  # m = 0
    "vcw_A": ((0, -1, 1), [0.5, 2.2, -0.2, 0.4, 1.6]),
    "vcw_rM": ((0, 0, 0), [0.2, 0.9, 0.5, 0.1]),
    "vcw_rN": ((0, 3, 0), [0.2, 0.3 + 0.1j, 0.5, 0.2, 1.2]),  # below |x_rho| = 0.5
    "vcw_rA": ((0, -2, 0), [0.1, 2.4, 1.0, -0.3, 1.9 + 0.1j]),
    "vpw_M": ((0, 0, 0), [0.3 + 0.05j, -0.6, 0.9, 0.4, -1.2, 0.7]),
    "vpw_N": ((0, 0, 0), [0.7, 0.2, -0.5 + 0.1j, 0.1, 0.3, -0.2]),
    "vpw_A": ((0, 0, 1), [0.3, -0.6j + 0.2, 0.9, 0.4, -1.2, 0.7]),
}


def _record(name, labels, arrays, shape, shapes):
    return native.vector_wave_record(name, labels, [np.asarray(a, complex).ravel() for a in arrays], shape, shapes)


def _batch(name, n=5, seed=0):
    """n elements around the reference element: the first slot varies per
    element, the others are shared scalars."""
    label, values = FUNCTIONS[name]
    g = np.random.default_rng(seed)
    first = values[0] + 0.05 * g.standard_normal(n)
    arrays = [first] + [np.array([v]) for v in values[1:]]
    shapes = [(n,)] + [()] * (len(values) - 1)
    return [label], arrays, (n,), shapes


def _ufunc_value(name, label, values):
    l, m, p = label
    v = values
    if name == "sph_harm":
        return native.sph_harm(m, l, v[1].real, v[0])
    if name.startswith("vsh"):
        return getattr(native, name)(l, m, v[0], v[1].real)
    if name.startswith("vsw"):
        extra = (p,) if name.endswith("A") else ()
        return getattr(native, name)(l, m, v[0], v[1], v[2].real, *extra)
    if name.startswith("vcw"):
        extra = () if name.endswith("M") else (v[4],)
        extra += (p,) if name.endswith("A") else ()
        return getattr(native, name)(v[0].real, m, v[1], v[2].real, v[3].real, *extra)
    return None


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_values_equal_the_ufuncs(name):
    label, values = FUNCTIONS[name]
    if name.startswith("vpw"):
        return
    real_slots = {"vsh_X": [1], "vsh_Y": [1], "vsh_Z": [1], "sph_harm": [1]}.get(name)
    values = [complex(v) for v in values]
    # slots that the ufuncs take as float64 must be real here
    if name.startswith("vcw"):
        values = [complex(values[0].real)] + [values[1]] + [complex(v.real) for v in values[2:4]] + values[4:]
    elif name.startswith("vsw"):
        values = values[:2] + [complex(values[2].real)]
    elif real_slots:
        values = [values[0], complex(values[1].real)]
    got, _ = _record(name, [label], [[v] for v in values], (1,), [(1,)] * len(values))
    expected = _ufunc_value(name, label, np.array(values))
    assert np.array_equal(got[0], expected)


@pytest.mark.parametrize("name", ["vpw_M", "vpw_N", "vpw_A"])
@pytest.mark.parametrize("n", [1, 2000])
def test_plane_waves_against_the_closed_form(name, n):
    label, values = FUNCTIONS[name]
    k = np.array(values[:3], complex)
    r = RNG.normal(size=(n, 3))
    got, _ = _record(name, [label], [[k[0]], [k[1]], [k[2]], r[:, 0], r[:, 1], r[:, 2]], (n,), [()] * 3 + [(n,)] * 3)
    m = np.array(native.plane_polarization(k, 0, False))
    nn = np.array(native.plane_polarization(k, 1, False))
    p = {"vpw_M": m, "vpw_N": nn, "vpw_A": (nn + m) / np.sqrt(2)}[name]
    expected = p[None, :] * np.exp(1j * (r @ k))[:, None]
    assert np.allclose(got, expected, rtol=1e-14, atol=1e-15)


def _record_fn(name, label, arrays, shape, shapes):
    return lambda xs: _record(name, [label], xs, shape, shapes)[0]


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_pushforward_against_central_differences(name):
    labels, arrays, shape, shapes = _batch(name)
    values, ctx = _record(name, labels, arrays, shape, shapes)
    tangents = [random_complex(RNG, s) * 0.5 for s in shapes]
    pushed = ctx.pushforward(*tangents)
    assert pushed.shape == values.shape
    h = 1e-3

    def at(s):
        return _record(name, labels, [np.asarray(a, complex) + s * h * np.asarray(t).ravel()
                                      for a, t in zip(arrays, tangents)], shape, shapes)[0]

    fd = (-at(2) + 8 * at(1) - 8 * at(-1) + at(-2)) / (12 * h)
    scale = max(1.0, np.max(np.abs(fd)))
    assert np.max(np.abs(pushed - fd)) < 1e-8 * scale


@pytest.mark.parametrize("name", ["vpw_M", "vpw_N", "vpw_A"])
def test_shared_direction_plane_path_against_central_differences(name):
    label, values = FUNCTIONS[name]
    n = 1500
    arrays = [np.array([v], complex) for v in values[:3]] + [values[3 + j] + RNG.normal(size=n) + 0j for j in range(3)]
    shapes = [()] * 3 + [(n,)] * 3
    vals, ctx = native.vector_wave_record(name, [label], arrays, (n,), shapes)
    tangents = [random_complex(RNG, s) * 0.3 for s in shapes]
    h = 1e-3

    def at(s):
        return native.vector_wave_record(name, [label], [a + s * h * np.asarray(t).ravel()
                                                         for a, t in zip(arrays, tangents)], (n,), shapes)[0]

    fd = (-at(2) + 8 * at(1) - 8 * at(-1) + at(-2)) / (12 * h)
    assert np.max(np.abs(ctx.pushforward(*tangents) - fd)) < 1e-8 * max(1.0, np.max(np.abs(fd)))
    cot = random_complex(RNG, vals.shape)
    assert_adjoint(ctx.pushforward(*tangents), list(zip(ctx.pullback(cot), tangents)), cot, rtol=1e-11)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_pullback_is_the_adjoint_with_broadcast_shapes(name):
    label, values = FUNCTIONS[name]
    k = len(values)
    # output (2, 3); argument 0 of shape (3,), argument 1 of shape (2, 1), the rest scalars
    shape = (2, 3)
    shapes = [(3,), (2, 1)] + [()] * (k - 2)
    g = np.random.default_rng(3)
    arrays = [values[0] + 0.05 * g.standard_normal(3), values[1] + 0.05 * g.standard_normal(2)]
    args = [np.broadcast_to(np.asarray(a, complex).reshape(s), shape).ravel() for a, s in zip(arrays, shapes[:2])]
    args += [np.array([v], complex) for v in values[2:]]
    vals, ctx = native.vector_wave_record(name, [label], args, shape, shapes)
    tangents = [random_complex(RNG, s) for s in shapes]
    cot = random_complex(RNG, vals.shape)
    pulled = ctx.pullback(cot)
    assert isinstance(pulled, tuple) and [p.shape for p in pulled] == shapes
    assert_adjoint(ctx.pushforward(*tangents), list(zip(pulled, tangents)), cot, rtol=1e-11)


def test_sph_harm_shapes_and_real_cotangents():
    vals, ctx = native.vector_wave_record("sph_harm", [(3, 1, 0)], [np.array([0.4 + 0j, 0.5, 0.6]),
                                                                     np.array([0.2 + 0j])], (3,), [(3,), ()])
    assert vals.shape == (3,)
    assert np.allclose(vals, native.sph_harm(1, 3, 0.2, np.array([0.4, 0.5, 0.6])))
    theta_bar, phi_bar = ctx.pullback(np.ones(3))  # real cotangent accepted
    assert theta_bar.shape == (3,) and phi_bar.shape == ()
    t = np.array([1.0, 0.0, 0.0])
    assert np.isclose(np.vdot(np.ones(3), ctx.pushforward(t, 0.0)), np.vdot(theta_bar, t))


def test_labels_polarization_rules():
    arrays = [np.array([1.5 + 0j]), np.array([0.7 + 0j]), np.array([0.2 + 0j])]
    n_wave, _ = native.vector_wave_record("vsw_N", [(2, 1, 0)], arrays, (1,), [(1,)] * 3)
    assert np.array_equal(n_wave[0], native.vsw_N(2, 1, 1.5, 0.7, 0.2))
    m_wave, _ = native.vector_wave_record("vsw_M", [(2, 1, 1)], arrays, (1,), [(1,)] * 3)
    assert np.array_equal(m_wave[0], native.vsw_M(2, 1, 1.5, 0.7, 0.2))
    expect_error(lambda: native.vector_wave_record("vsw_A", [(2, 1, 2)], arrays, (1,), [(1,)] * 3), ValueError, ARGS)


def test_empty_batch():
    empty = np.zeros(0, complex)
    vals, ctx = native.vector_wave_record("vsh_X", [], [empty, empty], (0,), [(0,), (0,)])
    assert vals.shape == (0, 3)
    grads = ctx.pullback(np.zeros((0, 3)))
    assert [g.shape for g in grads] == [(0,), (0,)]


E = np.array([0.5 + 0j])


@pytest.mark.parametrize("call, exception, text", [
    (lambda: native.vector_wave_record("vpw_rM", [(1, 0, 0)], [E] * 6, (1,), [()] * 6), ValueError,
     "unknown vector-wave function"),
    (lambda: native.vector_wave_record("vsh_x", [(1, 0, 0)], [E] * 2, (1,), [()] * 2), ValueError,
     "unknown vector-wave function"),
    (lambda: native.vector_wave_record("sph_harm2", [(1, 0, 0)], [E] * 2, (1,), [()] * 2), ValueError,
     "unknown vector-wave function"),
    (lambda: native.vector_wave_record("", [(1, 0, 0)], [E] * 2, (1,), [()] * 2), ValueError,
     "unknown vector-wave function"),
    (lambda: native.vector_wave_record("vcw_N", [(0, 1, 0)], [E] * 3, (1,), [()] * 5), ValueError,
     "wave arguments must match the function"),
    (lambda: native.vector_wave_record("vcw_N", [(0, 1, 0)], [E] * 5, (1,), [()] * 4), ValueError,
     "wave arguments must match the function"),
    (lambda: native.vector_wave_record("vsh_X", [(1, 0, 0)], [E] * 2, (2,), [(3,), ()]), ValueError,
     "argument shapes must broadcast to output"),
    (lambda: native.vector_wave_record("vsh_X", [(1, 0, 0)], [E] * 2, (2,), [(), ()]), ValueError,
     "output shape must match broadcast inputs"),
    (lambda: native.vector_wave_record("vsh_X", [], [E, E], (1,), [(), ()]), ValueError,
     "output shape must match broadcast inputs"),
    (lambda: native.vector_wave_record("vsh_X", [(1, 0, 0)] * 2, [np.zeros(3, complex), E], (3,), [(3,), ()]),
     ValueError, "wave arrays must have equal lengths or scalar inputs"),
    (lambda: native.vector_wave_record("vsh_X", [[1, 0, 0]], [E] * 2, (1,), [()] * 2), TypeError, None),
    (lambda: native.vector_wave_record("vsh_X", [(1, 0, 0)], [E, [0.5]], (1,), [()] * 2), TypeError, None),
    (lambda: native.vector_wave_record("vsh_X", [(1, 0, 0)], [E, np.array([0.5])], (1,), [()] * 2), TypeError, None),
    (lambda: native.vector_wave_record("vsh_X", [(1, 0, 0)], [E, np.zeros((1, 1), complex)], (1,), [()] * 2),
     TypeError, None),
    (lambda: native.vector_wave_record("vsh_X", [(2**31, 0, 0)], [E] * 2, (1,), [()] * 2), OverflowError, None),
])
def test_messages(call, exception, text):
    expect_error(call, exception, text)


def test_tangent_and_cotangent_messages():
    _, ctx = native.vector_wave_record("vcw_N", [(0, 1, 0)], [E] * 5, (1,), [()] * 5)
    expect_error(lambda: ctx.pushforward(1, 1, 1, 1), ValueError, "expected 5 argument tangents")
    expect_error(lambda: ctx.pushforward(1, 1, 1, 1, np.ones(2)), ValueError, "tangent must be finite with shape []")
    expect_error(lambda: ctx.pushforward(1, 1, 1, 1, np.nan), ValueError, "tangent must be finite with shape []")
    expect_error(lambda: ctx.pullback(np.ones(3)), ValueError, "cotangent must be finite with shape (1, 3)")
    expect_error(lambda: ctx.pullback(np.full((1, 3), np.nan)), ValueError, "cotangent must be finite with shape (1, 3)")


def test_context_accepts_what_the_kernel_refuses():
    ctx = native.vector_wave_context("vsw_N", [(2, 200, 0)], [E, E, E], (1,), [()] * 3)
    assert type(ctx).__name__ == "VectorWaveContext"
    expect_error(lambda: ctx.pushforward(1, 0, 0), ValueError, ARGS)
    expect_error(lambda: ctx.pullback(np.ones((1, 3))), ValueError, ARGS)
    nan_ctx = native.vector_wave_context("vsh_X", [(2, 1, 0)], [np.array([np.nan + 0j]), E], (1,), [()] * 2)
    expect_error(lambda: nan_ctx.pullback(np.ones((1, 3))), ValueError, ARGS)
    # the same derivatives as the record
    arrays = [np.array([1.5 + 0.1j]), np.array([0.7 + 0j]), np.array([0.2 + 0j])]
    _, rec = native.vector_wave_record("vsw_A", [(2, 1, 1)], arrays, (1,), [(1,)] * 3)
    ctx = native.vector_wave_context("vsw_A", [(2, 1, 1)], arrays, (1,), [(1,)] * 3)
    t = [np.array([0.3 + 0.1j]), np.array([0.2]), np.array([-0.1])]
    assert np.array_equal(rec.pushforward(*t), ctx.pushforward(*t))
    assert all(np.array_equal(a, b) for a, b in zip(rec.pullback(np.ones((1, 3))), ctx.pullback(np.ones((1, 3)))))


def test_undefined_derivatives_are_errors():
    kz_k = [np.array([1.5 + 0j]), np.array([0.7 + 0j]), E, E, np.array([1.5 + 0j])]
    _, ctx = native.vector_wave_record("vcw_N", [(0, 2, 0)], kz_k, (1,), [()] * 5)
    expect_error(lambda: ctx.pushforward(0, 1, 0, 0, 0), ValueError, "non-finite vector wave or undefined derivative")
    axis = [np.array([0j]), np.array([0j]), np.array([1.2 + 0j]), E, E, E]
    _, one = native.vector_wave_record("vpw_N", [(0, 0, 0)], axis, (1,), [()] * 6)
    expect_error(lambda: one.pushforward(0, 0, 0, 1, 0, 0), ValueError, AXIS)
    positions = [np.array([0j]), np.array([0j]), np.array([1.2 + 0j]), np.linspace(0, 1, 4) + 0j, E, E]
    _, shared = native.vector_wave_record("vpw_N", [(0, 0, 0)], positions, (4,), [(), (), (), (4,), (), ()])
    assert np.all(np.isfinite(shared.pushforward(0, 0, 0, np.ones(4), 0, 0)))
    expect_error(lambda: shared.pushforward(1, 0, 0, np.ones(4), 0, 0), ValueError, AXIS)
    assert all(np.all(g == 0) for g in shared.pullback(np.zeros((4, 3))))


@pytest.mark.parametrize("n", [1023, 1024, 3000])
def test_same_results_with_one_and_eight_threads_and_the_lowest_failure(n):
    l = RNG.integers(1, 8, n)
    labels = [(int(a), int(b), int(c)) for a, b, c in zip(l, RNG.integers(-1, 2, n), RNG.integers(0, 2, n))]
    arrays = [RNG.uniform(0.1, 6, n) + 0.1j, RNG.uniform(0, 3, n) + 0j, RNG.uniform(-3, 3, n) + 0j]
    shapes = [(n,)] * 3
    tangents = [random_complex(RNG, (n,)) for _ in range(3)]
    cot = random_complex(RNG, (n, 3))
    results = []
    for count in (1, 8):
        with threads(count):
            vals, ctx = native.vector_wave_record("vsw_rA", labels, arrays, (n,), shapes)
            results.append((vals, ctx.pushforward(*tangents), ctx.pullback(cot)))
    (v1, t1, g1), (v8, t8, g8) = results
    assert np.array_equal(v1, v8) and np.array_equal(t1, t8)
    assert all(np.array_equal(a, b) for a, b in zip(g1, g8))
    bad = list(labels)
    bad[n // 2] = (200, 0, 0)
    arrays[1] = arrays[1].copy()
    arrays[1][n - 2] = 0.3 + 800j  # a non-finite value after the refused label
    nonfinite = "non-finite vector wave or undefined derivative"
    for count in (1, 8):
        with threads(count):
            expect_error(lambda: native.vector_wave_record("vsw_rA", bad, arrays, (n,), shapes), ValueError, ARGS)
            arrays[1][3] = 0.3 + 800j  # now the non-finite value comes first
            expect_error(lambda: native.vector_wave_record("vsw_rA", bad, arrays, (n,), shapes), ValueError, nonfinite)
            arrays[1][3] = 0.5
