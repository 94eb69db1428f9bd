import numpy as np
import pytest

import quorixfast._native as native

RNG = np.random.default_rng(7)


def rand_smatrix(n, scale=0.4):
    return scale * (RNG.normal(size=(2, 2, n, n)) + 1j * RNG.normal(size=(2, 2, n, n)))


def star(lo, up):
    """Reference star product: `up` stacked on `lo`."""
    n = lo.shape[-1]
    m = np.eye(n) - lo[0, 1] @ up[1, 0]
    x = np.linalg.solve(m, np.hstack([lo[0, 0], lo[0, 1] @ up[1, 1]]))
    x1, x2 = x[:, :n], x[:, n:]
    y1, y2 = up[1, 0] @ x1, up[1, 0] @ x2 + up[1, 1]
    return np.array([[up[0, 0] @ x1, up[0, 1] + up[0, 0] @ x2], [lo[1, 0] + lo[1, 1] @ y1, lo[1, 1] @ y2]])


def transparent(n):
    s = np.zeros((2, 2, n, n), complex)
    s[0, 0] = s[1, 1] = np.eye(n)
    return s


def pairing(a, b):
    return sum(np.vdot(x, y).real for x, y in zip(a, b))


# ---- smatrix_add -----------------------------------------------------------------


def test_smatrix_add_value_layout_and_strides():
    n = 3
    lo, up = rand_smatrix(n), rand_smatrix(n)
    s, ctx = native.smatrix_add(lo, up)
    np.testing.assert_allclose(s, star(lo, up), rtol=0, atol=1e-13)
    assert s.dtype == np.complex128 and s.strides == (32 * n * n, 16 * n * n, 16, 16 * n)
    assert isinstance(ctx, native.SMatrixAddContext)
    # results come back as arguments and tangents; any strides give the same value
    s2, _ = native.smatrix_add(s, lo)
    np.testing.assert_allclose(s2, star(s, lo), rtol=0, atol=1e-13)
    swapped = np.ascontiguousarray(lo.swapaxes(2, 3)).swapaxes(2, 3)
    sliced = np.repeat(up, 2, axis=3)[..., ::2]
    np.testing.assert_array_equal(native.smatrix_add(swapped, sliced)[0], s)
    np.testing.assert_allclose(native.smatrix_add(transparent(n), up)[0], up, rtol=0, atol=1e-15)
    np.testing.assert_allclose(native.smatrix_add(lo, transparent(n))[0], lo, rtol=0, atol=1e-15)


def test_smatrix_add_is_associative():
    a, b, c = rand_smatrix(2), rand_smatrix(2), rand_smatrix(2)
    ab_c = native.smatrix_add(native.smatrix_add(a, b)[0], c)[0]
    a_bc = native.smatrix_add(a, native.smatrix_add(b, c)[0])[0]
    np.testing.assert_allclose(ab_c, a_bc, rtol=0, atol=1e-13)


SHAPE = "{} must have shape (2, 2, n, n) with n > 0"


@pytest.mark.parametrize("lower, upper, error, text", [
    (np.zeros((2, 2, 0, 0), complex), 1.0, TypeError, None),  # argument taking precedes conversion
    (np.zeros((2, 2, 0, 0), complex), np.zeros((2, 2, 1, 1), complex), ValueError, SHAPE.format("lower")),
    (np.zeros((2, 2, 3, 4), complex), np.zeros((2, 2, 3, 3), complex), ValueError, SHAPE.format("lower")),
    (np.zeros((2, 2, 3, 3), complex), np.zeros((3, 2, 3, 3), complex), ValueError, SHAPE.format("upper")),
    (np.zeros((2, 2, 3), complex), np.zeros((2, 2, 3, 3), complex), TypeError, None),
    (np.zeros((2, 2, 3, 3)), np.zeros((2, 2, 3, 3), complex), TypeError, None),
    (np.zeros((2, 2, 2, 2), complex), np.zeros((2, 2, 3, 3), complex), ValueError,
     "S matrix dimensions must match"),
    (np.full((2, 2, 2, 2), np.nan, complex), np.zeros((2, 2, 2, 2), complex), ValueError,
     "S matrices require four finite, equally sized nonempty square blocks"),
])
def test_smatrix_add_errors(lower, upper, error, text):
    with pytest.raises(error) as info:
        native.smatrix_add(lower, upper)
    if text is not None:
        assert str(info.value) == text


def test_smatrix_add_singular():
    lo, up = transparent(1), transparent(1)
    lo[0, 1] = up[1, 0] = 1.0  # I - L01 U10 = 0
    with pytest.raises(ValueError, match="^singular linear system$"):
        native.smatrix_add(lo, up)


def test_smatrix_add_derivatives():
    n, h = 3, 1e-6
    lo, up = rand_smatrix(n), rand_smatrix(n)
    _, ctx = native.smatrix_add(lo, up)
    dl, du = rand_smatrix(n, 1.0), rand_smatrix(n, 1.0)
    ds = ctx.pushforward(dl, du)
    fd = (native.smatrix_add(lo + h * dl, up + h * du)[0] - native.smatrix_add(lo - h * dl, up - h * du)[0]) / (2 * h)
    np.testing.assert_allclose(ds, fd, rtol=0, atol=1e-8)
    c = rand_smatrix(n, 1.0)
    cl, cu = ctx.pullback(c)
    assert cl.shape == cu.shape == (2, 2, n, n)
    assert pairing([c], [ds]) == pytest.approx(pairing([cl, cu], [dl, du]), rel=1e-12)
    # lists and real arrays are accepted as tangents and cotangents
    np.testing.assert_array_equal(ctx.pushforward(np.zeros((2, 2, n, n)).tolist(), np.zeros((2, 2, n, n))), 0)
    np.testing.assert_array_equal(ctx.pullback(c.real)[0], ctx.pullback(c.real.tolist())[0])


def test_smatrix_add_tangent_and_cotangent_errors():
    _, ctx = native.smatrix_add(rand_smatrix(3), rand_smatrix(3))
    good = np.zeros((2, 2, 3, 3))
    bad = np.zeros((2, 2, 3, 3))
    bad[1, 0, 2, 1] = np.nan
    for lower, upper in [(np.zeros((2, 2, 3, 4)), good), (good, bad)]:
        with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 2, 3, 3\]$"):
            ctx.pushforward(lower, upper)
    for c in [np.zeros((2, 2, 3, 4)), bad, np.zeros((2, 3, 3))]:
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2, 3, 3\)$"):
            ctx.pullback(c)


def test_smatrix_add_state():
    assert native.SMatrixAddContext._state_spec(1) == 193
    assert native.SMatrixAddContext._state_spec(2) == 649
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        native.SMatrixAddContext._state_spec(0)
    n = 2
    lo, up = rand_smatrix(n), rand_smatrix(n)
    _, ctx = native.smatrix_add(lo, up)
    state = ctx._state()
    assert state.dtype == np.uint8 and state.shape == (649,)
    back = native.SMatrixAddContext._from_state(state)
    np.testing.assert_array_equal(back._state(), state)
    t, c = rand_smatrix(n), rand_smatrix(n)
    np.testing.assert_array_equal(back.pushforward(t, c), ctx.pushforward(t, c))
    np.testing.assert_array_equal(back.pullback(c)[1], ctx.pullback(c)[1])
    for broken in [state[:-1], np.append(state, np.uint8(0)), np.zeros(0, np.uint8)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixAddContext._from_state(broken)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        native.SMatrixAddContext._from_state(np.repeat(state, 2)[::2])
    with pytest.raises(TypeError):
        native.SMatrixAddContext._from_state(state.astype(np.int8))


# ---- propagation_matrix ------------------------------------------------------------

VECTORS = [(1.0, 0.5, 2 + 0.1j), (0.2 - 0.1j, 0.0, 1.0 + 0.3j), (0.3, -0.4, 0.7)]
DISTANCE = (0.1, -0.2, 0.3)


def test_propagation_matrix_values():
    s, ctx = native.propagation_matrix(VECTORS, DISTANCE)
    k, r = np.array(VECTORS), np.array(DISTANCE)
    t, u = k[:, :2] @ r[:2], k[:, 2] * r[2]
    np.testing.assert_allclose(s[0, 0], np.diag(np.exp(1j * (t + u))), rtol=1e-15, atol=0)
    np.testing.assert_allclose(s[1, 1], np.diag(np.exp(1j * (u - t))), rtol=1e-15, atol=0)
    assert not s[0, 1].any() and not s[1, 0].any()
    # an (n, 3) array is read like the nested list; real modes give unit phases
    np.testing.assert_array_equal(native.propagation_matrix(np.array(VECTORS), DISTANCE)[0], s)
    real = native.propagation_matrix([(0.3, -0.4, 0.7)], (1, 2, 3))[0]
    assert abs(abs(real[0, 0, 0, 0]) - 1) < 1e-15 and abs(abs(real[1, 1, 0, 0]) - 1) < 1e-15
    # stacking two propagations equals one over the summed distance
    s2 = native.propagation_matrix(VECTORS, (0.4, 0.1, 0.2))[0]
    whole = native.propagation_matrix(VECTORS, (0.5, -0.1, 0.5))[0]
    np.testing.assert_allclose(native.smatrix_add(s, s2)[0], whole, rtol=0, atol=1e-14)


PROPAGATION_INPUT = "propagation requires finite nonempty wavevectors and displacement"


@pytest.mark.parametrize("vectors, distance, error, text", [
    ([], (0, 0, 1), ValueError, PROPAGATION_INPUT),
    ([(1, 2, np.nan)], (0, 0, 1), ValueError, PROPAGATION_INPUT),
    ([(1, 2, 3)], (0, np.inf, 1), ValueError, PROPAGATION_INPUT),
    ([(0, 0, 500j)], (0, 0, -2), ValueError, "non-finite propagation phase"),
    ([(1, 2)], (0, 0, 1), ValueError, "expected a sequence of length 3 (got 2)"),
    ([(1, 2, 3)], (0, 1), ValueError, "expected a sequence of length 3 (got 2)"),
    ("abc", (0, 0, 1), TypeError, None),
])
def test_propagation_matrix_errors(vectors, distance, error, text):
    with pytest.raises(error) as info:
        native.propagation_matrix(vectors, distance)
    if text is not None:
        assert text in str(info.value)


def test_propagation_matrix_derivatives_and_state():
    n, h = len(VECTORS), 1e-6
    k = np.array(VECTORS)
    _, ctx = native.propagation_matrix(VECTORS, DISTANCE)
    dk = RNG.normal(size=(n, 3)) + 1j * RNG.normal(size=(n, 3))
    dr = RNG.normal(size=3)
    ds = ctx.pushforward(dk, dr)
    fd = (native.propagation_matrix(k + h * dk, np.add(DISTANCE, h * dr))[0]
          - native.propagation_matrix(k - h * dk, np.subtract(DISTANCE, h * dr))[0]) / (2 * h)
    np.testing.assert_allclose(ds, fd, rtol=0, atol=1e-8)
    c = rand_smatrix(n, 1.0)
    ck, cr = ctx.pullback(c)
    assert ck.shape == (n, 3) and ck.dtype == np.complex128 and cr.shape == (3,) and cr.dtype == np.float64
    assert pairing([c], [ds]) == pytest.approx(pairing([ck, cr], [dk, dr]), rel=1e-12)
    zk, zr = ctx.pullback(np.zeros((2, 2, n, n)))
    assert not zk.any() and not zr.any()
    np.testing.assert_array_equal(ctx.pushforward(dk, dr.astype(complex)), ds)
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        ctx.pushforward(dk, [0, 0, 1j])
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[3, 3\]$"):
        ctx.pushforward(dk[:, :2], dr)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[3\]$"):
        ctx.pushforward(dk, [0, 0, np.nan])
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2, 3, 3\)$"):
        ctx.pullback(np.zeros((2, 2, 3, 2)))
    # saved state
    state_size = native.PropagationMatrixContext._state_spec
    assert state_size(1) == 112 and state_size(n) == 80 * n + 32
    for bad in [0, 2**64 - 1]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            state_size(bad)
    state = ctx._state()
    assert state.shape == (state_size(n),)
    back = native.PropagationMatrixContext._from_state(state)
    np.testing.assert_array_equal(back.pushforward(dk, dr), ds)
    np.testing.assert_array_equal(back.pullback(c)[0], ck)
    for broken in [state[:-1], np.append(state, np.uint8(0))]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.PropagationMatrixContext._from_state(broken)


# ---- interface_coefficients and fresnel --------------------------------------------

# (ks, zs) of two media: chiral and absorbing
KS = np.array([[1.0 + 0.02j, 1.2 + 0.03j], [1.5 + 0.1j, 1.7 + 0.05j]])
ZS = np.array([1.0 + 0.01j, 0.7 - 0.02j])


def axial(k, q):
    """Axial wavenumber sqrt(k^2 - q^2), negated when its imaginary part is negative."""
    kz = np.sqrt(k * k - q @ q + 0j)
    return np.where(kz.imag < 0, -kz, kz)


def central(f, x, dx, h=1e-6):
    return (f(*[a + h * d for a, d in zip(x, dx)]) - f(*[a - h * d for a, d in zip(x, dx)])) / (2 * h)


@pytest.mark.parametrize("q", [(0.3, 0.1), (-0.2, 0.25), (0.0, 0.0), (0.1, -0.4)])
def test_interface_equals_fresnel_for_the_z_axis(q):
    q = np.array(q)
    s, _ = native.interface_coefficients(KS, ZS, q, 2, False)
    f, _ = native.fresnel(KS, axial(KS, q), ZS)
    np.testing.assert_allclose(s, f, rtol=0, atol=1e-14)
    assert f.strides == (128, 64, 16, 32)
    # the value is accepted back by the other faces
    assert native.smatrix_add(f, s)[0].shape == (2, 2, 2, 2)


def test_interface_identical_media_and_number_kinds():
    s, _ = native.interface_coefficients([[1, 1], [1, 1]], [1, 1], [0.3, 0.1], 0, True)
    np.testing.assert_array_equal(s, np.array([[np.eye(2), 0 * np.eye(2)], [0 * np.eye(2), np.eye(2)]]))
    a, _ = native.interface_coefficients([[1, 1], [1.5, 1.5]], [1, 0.8], [0.3, 0.1], 1, False)
    b, _ = native.interface_coefficients(np.array([[1, 1], [1.5, 1.5]], complex), (1 + 0j, 0.8 + 0j),
                                         np.array([0.3, 0.1]), 1, False)
    np.testing.assert_array_equal(a, b)


INTERFACE_INPUT = ("interface requires finite transverse components, nonzero finite wavenumbers/impedances, "
                   "and a Cartesian normal")


@pytest.mark.parametrize("ks, zs, q, axis, fixed_q, error, text", [
    ([[1, 1], [1, 1], [1, 1]], [1, 1], [0, 0], 2, False, ValueError, "expected a sequence of length 2 (got 3)"),
    ([[1, 1], [1]], [1, 1], [0, 0], 2, False, ValueError, "expected a sequence of length 2 (got 1)"),
    ([[1, 1], [1, 1]], [1, 1], [0, 0], 3, False, ValueError, INTERFACE_INPUT),
    ([[1, 0], [1, 1]], [1, 1], [0, 0], 2, False, ValueError, INTERFACE_INPUT),
    ([[1, 1], [1, 1]], [1, 0], [0, 0], 2, False, ValueError, INTERFACE_INPUT),
    ([[1, 1], [1, 1]], [1, 1], [np.nan, 0], 2, False, ValueError, INTERFACE_INPUT),
    ([[1, 1], [1, 1]], [1, 1], [0, 0], -1, False, OverflowError, None),
    ([[1, 1], [1, 1]], [1, 1], [0, 0], 2, 1, TypeError, None),
    ("ab", [1, 1], [0, 0], 2, False, TypeError, None),
])
def test_interface_errors(ks, zs, q, axis, fixed_q, error, text):
    with pytest.raises(error) as info:
        native.interface_coefficients(ks, zs, q, axis, fixed_q)
    if text is not None:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("axis, fixed_q", [(0, False), (1, False), (2, False), (2, True)])
def test_interface_derivatives(axis, fixed_q):
    q = np.array([0.3, -0.2])
    _, ctx = native.interface_coefficients(KS, ZS, q, axis, fixed_q)
    dks = RNG.normal(size=(2, 2)) + 1j * RNG.normal(size=(2, 2))
    dzs = RNG.normal(size=2) + 1j * RNG.normal(size=2)
    dq = RNG.normal(size=2)
    ds = ctx.pushforward(dks, dzs, dq)
    fd = central(lambda k, z, qq: native.interface_coefficients(k, z, qq if not fixed_q else q, axis, fixed_q)[0],
                 (KS, ZS, q), (dks, dzs, dq))
    if fixed_q:  # the transverse wavevector is held: its tangent is ignored
        np.testing.assert_array_equal(ds, ctx.pushforward(dks, dzs, [0, 0]))
    np.testing.assert_allclose(ds, fd, rtol=0, atol=2e-8)
    c = RNG.normal(size=(2, 2, 2, 2)) + 1j * RNG.normal(size=(2, 2, 2, 2))
    cks, czs, cq = ctx.pullback(c)
    assert cks.shape == (2, 2) and czs.shape == (2,) and cq.shape == (2,) and cq.dtype == np.float64
    assert pairing([c], [ds]) == pytest.approx(pairing([cks, czs, cq], [dks, dzs, dq]), rel=1e-12)


def test_interface_context_errors_and_state():
    _, ctx = native.interface_coefficients(KS, ZS, [0.3, 0.1], 2, False)
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        ctx.pushforward(np.zeros((2, 2)), [0, 0], [0, 1j])
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2\]"):
        ctx.pushforward(np.zeros((2, 2)).tolist(), [0, 0, 0], [0, 0])
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 2\]"):
        ctx.pushforward(np.zeros(4), [0, 0], [0, 0])
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2, 2, 2\)"):
        ctx.pullback(np.zeros((2, 2, 2, 3)))
    assert native.InterfaceCoefficientsContext._state_spec() == 634
    with pytest.raises(TypeError):
        native.InterfaceCoefficientsContext._state_spec(1)
    state = ctx._state()
    assert state.shape == (634,)
    back = native.InterfaceCoefficientsContext._from_state(state)
    c = np.ones((2, 2, 2, 2))
    for x, y in zip(back.pullback(c), ctx.pullback(c)):
        np.testing.assert_array_equal(x, y)
    for broken in [state[:-1], np.append(state, np.uint8(0)), np.zeros(0, np.uint8)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.InterfaceCoefficientsContext._from_state(broken)


def test_interface_at_a_threshold_has_no_derivative():
    s, ctx = native.interface_coefficients([[1, 1], [1, 1]], [1, 1], [1, 0], 2, False)
    np.testing.assert_array_equal(s[0, 0], np.eye(2))
    with pytest.raises(ValueError, match="^interface derivative is undefined at an exact diffraction threshold"):
        ctx.pushforward(np.zeros((2, 2)), [0, 0], [0, 0])


def test_fresnel_derivatives_errors_and_state():
    kzs = axial(KS, np.array([0.3, 0.1]))
    _, ctx = native.fresnel(KS.tolist(), tuple(map(tuple, kzs)), ZS)
    dks, dkzs = (RNG.normal(size=(2, 2)) + 1j * RNG.normal(size=(2, 2)) for _ in range(2))
    dzs = RNG.normal(size=2) + 1j * RNG.normal(size=2)
    ds = ctx.pushforward(dks, dkzs, dzs)
    fd = central(lambda a, b, c: native.fresnel(a, b, c)[0], (KS, kzs, ZS), (dks, dkzs, dzs))
    np.testing.assert_allclose(ds, fd, rtol=0, atol=2e-8)
    c = RNG.normal(size=(2, 2, 2, 2)) + 1j * RNG.normal(size=(2, 2, 2, 2))
    g = ctx.pullback(c)
    assert [x.shape for x in g] == [(2, 2), (2, 2), (2,)] and all(x.dtype == np.complex128 for x in g)
    assert pairing([c], [ds]) == pytest.approx(pairing(g, [dks, dkzs, dzs]), rel=1e-12)
    assert not ctx.pushforward([[0, 0], [0, 0]], np.zeros((2, 2)), [0, 0]).any()
    assert not any(x.any() for x in ctx.pullback(np.zeros((2, 2, 2, 2))))
    for bad in [np.zeros((2, 1)), np.zeros(3)]:
        with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2\]"):
            ctx.pushforward(dks, dkzs, bad)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 2\]"):
        ctx.pushforward(np.zeros(4), dkzs, dzs)
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2, 2, 2\)"):
        ctx.pullback(np.zeros((2, 2, 2, 3)))
    # inputs
    for ks, text in [([[1, 1], [1, 1], [1, 1]], "expected a sequence of length 2 (got 3)"),
                     ([[1, 1], [1]], "expected a sequence of length 2 (got 1)"),
                     ([[1, 1], [1, np.inf]], "Fresnel inputs must be finite")]:
        with pytest.raises(ValueError) as info:
            native.fresnel(ks, kzs, ZS)
        assert str(info.value).startswith(text)
    with pytest.raises(ValueError, match="^Fresnel inputs must be finite"):
        native.fresnel(KS, kzs, [1, complex(0, np.nan)])
    # state
    assert native.FresnelContext._state_spec() == 160
    state = ctx._state()
    assert state.shape == (160,)
    back = native.FresnelContext._from_state(state)
    np.testing.assert_array_equal(back.pushforward(dks, dkzs, dzs), ds)
    nan_first = state.copy()
    nan_first[:8] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    for broken in [state[:-1], np.append(state, np.uint8(0)), np.zeros(0, np.uint8), nan_first]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.FresnelContext._from_state(broken)


# ---- layer_stack ---------------------------------------------------------------------

STACK_KS = [[1.0, 1.0], [1.5 + 0.05j, 1.6 + 0.04j], [2.0 + 0.1j, 2.0 + 0.1j], [1.2, 1.2]]
STACK_ZS = [1.0, 0.8 + 0.01j, 0.6 + 0.02j, 0.9]
STACK_Q = [[0.3, 0.1], [0.0, 0.0], [-0.5, 0.4]]
STACK_D = [0.7, 0.3]
LAYERS_INPUT = ("layers require at least two media, matching impedances, nonempty transverse channels and "
                "nonnegative interior thicknesses")


def test_layer_stack_equals_interfaces_and_propagations():
    s, _ = native.layer_stack(STACK_KS, STACK_ZS, STACK_Q, STACK_D, 2, False)
    assert s.shape == (3, 2, 2, 2, 2) and s.flags.c_contiguous
    for k, q in enumerate(np.array(STACK_Q)):
        whole = native.interface_coefficients(STACK_KS[:2], STACK_ZS[:2], q, 2, False)[0]
        for j, d in enumerate(STACK_D, start=1):
            kz = axial(np.array(STACK_KS[j]), q)
            prop = native.propagation_matrix([(q[0], q[1], kz[0]), (q[0], q[1], kz[1])], (0, 0, d))[0]
            top = native.interface_coefficients(STACK_KS[j:j + 2], STACK_ZS[j:j + 2], q, 2, False)[0]
            whole = native.smatrix_add(native.smatrix_add(whole, prop)[0], top)[0]
        np.testing.assert_allclose(s[k], whole, rtol=0, atol=1e-14)
    # split and re-stacked equals the whole
    low = native.layer_stack(STACK_KS[:3], STACK_ZS[:3], STACK_Q, [0.7, 0.3][:1], 2, False)[0]
    high = native.layer_stack(STACK_KS[2:], STACK_ZS[2:], STACK_Q, [], 2, False)[0]
    for k in range(3):
        kz = axial(np.array(STACK_KS[2]), np.array(STACK_Q[k]))
        qx, qy = STACK_Q[k]
        prop = native.propagation_matrix([(qx, qy, kz[0]), (qx, qy, kz[1])], (0, 0, 0.3))[0]
        joined = native.smatrix_add(native.smatrix_add(low[k], prop)[0], high[k])[0]
        np.testing.assert_allclose(joined, s[k], rtol=0, atol=1e-14)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_layer_stack_two_media_and_invisible_layer(axis):
    q = np.array(STACK_Q)
    two, _ = native.layer_stack(STACK_KS[:2], STACK_ZS[:2], q, [], axis, False)
    zero, _ = native.layer_stack([STACK_KS[0], STACK_KS[2], STACK_KS[1]], [STACK_ZS[0], STACK_ZS[2], STACK_ZS[1]],
                                 q, [-0.0], axis, False)
    for k in range(len(q)):
        np.testing.assert_array_equal(two[k], native.interface_coefficients(STACK_KS[:2], STACK_ZS[:2], q[k], axis,
                                                                            False)[0])
        np.testing.assert_allclose(zero[k], two[k], rtol=0, atol=1e-14)


def test_layer_stack_lossless_stack_is_flux_unitary():
    ks = [[1.0, 1.0], [1.5, 1.7], [2.0, 2.0], [1.2, 1.2]]
    zs = [1.0, 0.8, 0.6, 0.9]
    q = np.array([0.3, 0.2])
    s = native.layer_stack(ks, zs, [q], [0.7, 0.3], 2, False)[0][0]
    w = [np.real(axial(np.array(k), q)) / np.real(k) / z.real for k, z in ((ks[0], zs[0]), (ks[-1], zs[-1]))]
    d_out = np.diag(np.sqrt(np.concatenate([w[1], w[0]])))
    d_in = np.diag(np.sqrt(np.concatenate([w[0], w[1]])))
    full = np.block([[s[0, 0], s[0, 1]], [s[1, 0], s[1, 1]]])
    u = d_out @ full @ np.linalg.inv(d_in)
    np.testing.assert_allclose(u.conj().T @ u, np.eye(4), rtol=0, atol=1e-12)


@pytest.mark.parametrize("ks, zs, q, thickness, axis, error, text", [
    ([[1, 1]], [1], [[0, 0]], [], 2, ValueError, LAYERS_INPUT),
    (STACK_KS[:2], STACK_ZS[:2], [], [], 2, ValueError, LAYERS_INPUT),
    (STACK_KS[:3], STACK_ZS[:2], [[0, 0]], [1], 2, ValueError, LAYERS_INPUT),
    (STACK_KS[:3], STACK_ZS[:3], [[0, 0]], [-1e-300], 2, ValueError, LAYERS_INPUT),
    (STACK_KS[:3], STACK_ZS[:3], [[0, 0]], [1], 3, ValueError, INTERFACE_INPUT),
    (STACK_KS[:3], STACK_ZS[:3], [[np.inf, 0]], [1], 2, ValueError, INTERFACE_INPUT),
    (STACK_KS[:2], STACK_ZS[:2], [[0, 0]], [1], 2, ValueError, "tangent must be finite with shape [0]"),
    (STACK_KS[:3], STACK_ZS[:3], [[0, 0]], [np.nan], 2, ValueError, "tangent must be finite with shape [1]"),
    (STACK_KS[:3], STACK_ZS[:3], [[0, 0]], np.nan, 2, ValueError, "tangent must be finite with shape []"),
    (STACK_KS[:3], STACK_ZS[:3], [[0, 0]], [1 + 1e-300j], 2, ValueError, "tangent of a real input must be real"),
    ([[1, 1, 1], [1, 1]], [1, 1], [[0, 0]], [], 2, ValueError, "expected a sequence of length 2 (got 3)"),
    ("ab", [1, 1], [[0, 0]], [], 2, TypeError, None),
    (STACK_KS[:2], STACK_ZS[:2], [[0, 0]], [], -1, OverflowError, None),
])
def test_layer_stack_errors(ks, zs, q, thickness, axis, error, text):
    with pytest.raises(error) as info:
        native.layer_stack(ks, zs, q, thickness, axis, False)
    if text is not None:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("fixed_q", [False, True])
def test_layer_stack_derivatives(fixed_q):
    # every medium lossy, so that no perturbation crosses the branch rule of kz
    ks = np.array(STACK_KS) + 0.03j
    zs, q, d = np.array(STACK_ZS), np.array(STACK_Q), np.array(STACK_D)
    m, c = len(ks), len(q)
    _, ctx = native.layer_stack(ks, zs, q, d, 1, fixed_q)
    dks = RNG.normal(size=(m, 2)) + 1j * RNG.normal(size=(m, 2))
    dzs = RNG.normal(size=m) + 1j * RNG.normal(size=m)
    dq, dd = RNG.normal(size=(c, 2)), RNG.normal(size=m - 2)
    ds = ctx.pushforward(dks, dzs, dq, dd)
    used_dq = 0 * dq if fixed_q else dq
    fd = central(lambda a, b, e, f: native.layer_stack(a, b, e, f, 1, fixed_q)[0], (ks, zs, q, d),
                 (dks, dzs, used_dq, dd))
    np.testing.assert_allclose(ds, fd, rtol=0, atol=5e-8)
    cot = RNG.normal(size=(c, 2, 2, 2, 2)) + 1j * RNG.normal(size=(c, 2, 2, 2, 2))
    g = ctx.pullback(cot)
    assert [x.shape for x in g] == [(m, 2), (m,), (c, 2), (m - 2,)]
    assert [x.dtype for x in g] == [np.complex128, np.complex128, np.float64, np.float64]
    assert pairing([cot], [ds]) == pytest.approx(pairing(g, [dks, dzs, dq, dd]), rel=1e-12)
    if fixed_q:
        assert not g[2].any()
    zero = ctx.pushforward(np.zeros((m, 2)), np.zeros(m), np.zeros((c, 2)), np.zeros(m - 2))
    assert zero.shape == (c, 2, 2, 2, 2) and not zero.any()


def test_layer_stack_many_channels_identical_at_one_and_eight_threads():
    """Above 4096 channels the value and the tangent are copied out (and the
    channels' records released) in pieces on the pool: the same bytes, and a
    context that outlives its siblings still differentiates."""
    c = 5000
    q = np.stack([np.linspace(-0.9, 0.9, c), np.linspace(0.4, -0.3, c)], axis=1)
    ks = np.array(STACK_KS) + 0.03j
    m = len(ks)
    dks = RNG.normal(size=(m, 2)) + 1j * RNG.normal(size=(m, 2))
    dzs = RNG.normal(size=m) + 1j * RNG.normal(size=m)
    dq, dd = RNG.normal(size=(c, 2)), RNG.normal(size=m - 2)
    runs = []
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            s, ctx = native.layer_stack(ks, STACK_ZS, q, STACK_D, 2, False)
            native.layer_stack(ks, STACK_ZS, q, STACK_D, 2, False)  # value and context released at once
            runs.append((s, ctx.pushforward(dks, dzs, dq, dd), ctx.pullback(np.conj(s))[0]))
            del ctx
    finally:
        native.set_num_threads(None)
    for first, second in zip(*runs):
        np.testing.assert_array_equal(first, second)
    s = runs[0][0]
    assert s.shape == (c, 2, 2, 2, 2) and s.flags.c_contiguous
    for k in (0, 2499, c - 1):
        np.testing.assert_array_equal(s[k], native.layer_stack(ks, STACK_ZS, q[k:k + 1], STACK_D, 2, False)[0][0])


def test_layer_stack_context_errors():
    _, ctx = native.layer_stack(STACK_KS, STACK_ZS, STACK_Q, STACK_D, 2, False)
    z = [np.zeros((4, 2)), np.zeros(4), np.zeros((3, 2)), np.zeros(2)]
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        ctx.pushforward(z[0], z[1], z[2] + 1j, z[3])
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[4, 2\]"):
        ctx.pushforward(np.zeros((4, 3)), z[1], z[2], z[3])
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2\]"):
        ctx.pushforward(z[0], z[1], z[2], [0, 0, 0])
    bad = np.zeros((3, 2, 2, 2, 2))
    bad[2, 1, 1, 0, 1] = np.nan
    for cot in [np.zeros((2, 2, 2, 2)), bad]:
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3, 2, 2, 2, 2\)"):
            ctx.pullback(cot)
    s, ctx = native.layer_stack([[1, 1], [1, 1]], [1, 1], [[1, 0]], [], 2, False)
    with pytest.raises(ValueError, match="^interface derivative is undefined at an exact diffraction threshold"):
        ctx.pullback(np.ones((1, 2, 2, 2, 2)))


def test_layer_stack_scalar_thickness_and_state():
    state_size = native.LayerStackContext._state_spec
    assert (state_size(2, 1), state_size(3, 1), state_size(3, 2)) == (732, 2311, 4500)
    for bad in [(1, 1), (2, 0)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            state_size(*bad)
    args = (STACK_KS[:3], STACK_ZS[:3], STACK_Q[:2])
    s0, c0 = native.layer_stack(*args, np.array(0.4), 2, False)
    s1, c1 = native.layer_stack(*args, [0.4], 2, False)
    np.testing.assert_array_equal(s0, s1)
    cot = np.ones((2, 2, 2, 2, 2))
    assert c0.pullback(cot)[3].shape == () and c1.pullback(cot)[3].shape == (1,)
    st0, st1 = c0._state(), c1._state()
    assert len(st0) == len(st1) == state_size(3, 2)
    assert (st0[:-1] == st1[:-1]).all() and (st0[-1], st1[-1]) == (1, 0)
    b0 = native.LayerStackContext._from_state(st0)
    assert b0.pullback(cot)[3].shape == ()
    np.testing.assert_array_equal(b0.pullback(cot)[0], c0.pullback(cot)[0])
    np.testing.assert_array_equal(native.LayerStackContext._from_state(st1).pushforward(
        np.ones((3, 2)), np.ones(3), np.ones((2, 2)), 1.0), c1.pushforward(np.ones((3, 2)), np.ones(3),
                                                                            np.ones((2, 2)), [1.0]))
    two = native.layer_stack(STACK_KS[:2], STACK_ZS[:2], STACK_Q[:1], [], 2, False)[1]._state()
    flagged, two_flagged = st1.copy(), two.copy()
    flagged[-1], two_flagged[-1] = 2, 1
    for broken, text in [(np.zeros(0, np.uint8), "invalid layer-stack state"),
                         (flagged, "invalid layer-stack state"), (two_flagged, "invalid layer-stack state"),
                         (st1[:-1], "invalid native derivative state"),
                         (np.append(st1, np.uint8(0)), "invalid native derivative state")]:
        with pytest.raises(ValueError) as info:
            native.LayerStackContext._from_state(broken)
        assert str(info.value) == text


def test_layer_stack_threads_agree():
    q = np.stack([np.linspace(-1.4, 1.4, 300), np.linspace(0.3, -0.2, 300)], axis=1)
    out = []
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            s, ctx = native.layer_stack(STACK_KS, STACK_ZS, q, STACK_D, 2, False)
            g = ctx.pullback(np.ones((300, 2, 2, 2, 2)))
            out.append((s, *g))
    finally:
        native.set_num_threads(None)
    for a, b in zip(*out):
        np.testing.assert_array_equal(a, b)


def characteristic(indices, thickness, k0):
    """Normal-incidence (r, t) from below by the characteristic-matrix method (exp(-i w t))."""
    m = np.eye(2, dtype=complex)
    for n, d in zip(indices[1:-1], thickness):
        delta = k0 * n * d
        m = m @ np.array([[np.cos(delta), -1j * np.sin(delta) / n], [-1j * n * np.sin(delta), np.cos(delta)]])
    n0, ns = indices[0], indices[-1]
    den = n0 * m[0, 0] + n0 * ns * m[0, 1] + m[1, 0] + ns * m[1, 1]
    return (n0 * m[0, 0] + n0 * ns * m[0, 1] - m[1, 0] - ns * m[1, 1]) / den, 2 * n0 / den


@pytest.mark.parametrize("indices, thickness", [
    ([1.0] + [2.3, 1.45] * 8 + [1.52], [600 / (4 * n) for n in [2.3, 1.45] * 8]),  # Bragg mirror
    ([1.33, 2.0 + 0.2j, 1.5, 3.5 + 0.01j, 1.0], [120.0, 75.0, 33.0]),  # lossy layers
])
def test_layer_stack_against_characteristic_matrix(indices, thickness):
    for lam in [450.0, 600.0, 777.0]:
        k0 = 2 * np.pi / lam
        s, _ = native.layer_stack([(n * k0, n * k0) for n in indices], [1 / n for n in indices], [(0.0, 0.0)],
                                  thickness, 2, False)
        r, t = characteristic(np.array(indices, complex), thickness, k0)
        n0, ns = indices[0], indices[-1]
        for j in range(2):
            assert np.sum(np.abs(s[0, 1, 0, :, j]) ** 2) == pytest.approx(abs(r) ** 2, rel=0, abs=1e-12)
            assert np.sum(np.abs(s[0, 0, 0, :, j]) ** 2) * (ns / n0) == pytest.approx(abs(t) ** 2 * ns / n0,
                                                                                     rel=0, abs=1e-12)
    if len(indices) == 18:  # quarter-wave peak: R = ((n0 - Y) / (n0 + Y))^2, Y = (nH / nL)^16 ns
        k0 = 2 * np.pi / 600
        s, _ = native.layer_stack([(n * k0, n * k0) for n in indices], [1 / n for n in indices], [(0.0, 0.0)],
                                  thickness, 2, False)
        y = (2.3 / 1.45) ** 16 * 1.52
        assert np.sum(np.abs(s[0, 1, 0, :, 0]) ** 2) == pytest.approx(((1 - y) / (1 + y)) ** 2, rel=1e-12)


# ---- transmission and reflection block selection ----------------------------------------


def test_tr_blocks(probe):
    s = rand_smatrix(3)
    for d in (0, 1):
        t, r = probe.tr_blocks(s, d)
        np.testing.assert_array_equal(t, s[d, d])
        np.testing.assert_array_equal(r, s[1 - d, d])
    t, r = probe.tr_blocks(s.swapaxes(2, 3), 1)  # any strides
    np.testing.assert_array_equal(r, s[0, 1].T)
    assert probe.tr_blocks(np.zeros((2, 2, 0, 0), complex), 0)[0].shape == (0, 0)
    for bad, d in [(np.zeros((2, 2, 3, 4), complex), 0), (np.zeros((3, 2, 3, 3), complex), 0), (s, 2)]:
        with pytest.raises(ValueError, match=r"^require square \(2,2,n,n\) scattering blocks and direction 0/1$"):
            probe.tr_blocks(bad, d)


def test_fields_array(probe):
    parts = [RNG.normal(size=(3, 2)) + 1j * k for k in range(4)]
    f = probe.fields_array(*[np.asarray(p, complex) for p in parts])
    assert f.shape == (4, 3, 2) and f.strides == (96, 16, 48)
    np.testing.assert_array_equal(f, np.array(parts))
    with pytest.raises(ValueError, match="^ShapeError/"):
        probe.fields_array(*[np.zeros((3, 2), complex)] * 3, np.zeros((2, 2), complex))
