"""Plane waves after cyclic turns of the Cartesian axes: the four ufuncs,
plane_permutation and PlanePermutationContext.

The amplitudes are pinned by the defining identity: the turned polarization
vector of A_q(k) equals sum over p of amp_p A_p(k') at the turned wave vector."""
import struct

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_adjoint, assert_close, raises_exactly, threads

AXIS_MESSAGE = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors"
INVALID_STATE = "invalid native derivative state"
SOURCE = [[0, 1, 2], [2, 0, 1], [1, 2, 0]]  # component a of the turned vector


def turned(v, t):
    return np.asarray(v)[..., SOURCE[t % 3]]


def ufunc(turns, helicity):
    if turns == 1:
        return native.pw_permute_xyz_h if helicity else native.pw_permute_xyz_p
    return native.pw_permute_xyz_inverse_h if helicity else native.pw_permute_xyz_inverse_p


WAVES = [
    (0.3, 0.4, 1.2),
    (0.3 + 0.1j, -0.5, 0.8 - 0.2j),
    (0.0, 0.0, 1.0),  # k on its axis
    (1.0, 0.0, 0.0),  # k' on its axis after one turn
    (0.0, 1.0, 0.0),  # k' on its axis after two turns
    (1e-80, 2e-80, -3e-80),  # outside the closed form's range
    (3e75, -1e75, 2e75),
]


@pytest.mark.parametrize("k", WAVES)
@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("turns", [1, 2])
def test_turned_polarization_is_combination_at_turned_vector(k, helicity, turns):
    kt = turned(k, turns)
    for q in (0, 1):
        amp = ufunc(turns, helicity)(*(complex(c) for c in k), np.array([0, 1]), q)
        lhs = turned(native.plane_polarization(list(k), q, helicity), turns)
        rhs = sum(amp[p] * np.array(native.plane_polarization(list(kt), p, helicity)) for p in (0, 1))
        assert_close(rhs, lhs, 0, 1e-15)
        if helicity:
            assert amp[1 - q] == 0
            if all(isinstance(c, float) for c in k):  # a real wave keeps its modulus
                assert_close(abs(amp[q]), 1.0, 1e-15)


def parity_matrix(k, turns):
    f = ufunc(turns, False)
    return np.array([[f(*k, p, q) for q in (0, 1)] for p in (0, 1)])


@pytest.mark.parametrize("k", [(0.3, 0.4, 1.2), (0.3 + 0.1j, -0.5, 0.8 - 0.2j), (0, 0, 1.0)])
def test_turn_and_inverse_turn_multiply_to_identity(k):
    k = tuple(complex(c) for c in k)
    kt = tuple(turned(k, 1))
    product = parity_matrix(kt, 2) @ parity_matrix(k, 1)
    assert_close(product, np.eye(2), 0, 1e-15)
    for q in (0, 1):
        h = native.pw_permute_xyz_h(*k, q, q) * native.pw_permute_xyz_inverse_h(*kt, q, q)
        assert_close(h, 1.0, 1e-15)


def test_ufunc_special_values_and_loops():
    assert native.pw_permute_xyz_p(0.0, 0.0, 1.0, 0, 1) == -1j
    assert native.pw_permute_xyz_p(0.0, 0.0, 1.0, 0, 0) == 0
    assert native.pw_permute_xyz_h(0.0, 0.0, 1.0, 0, 0) == 1j
    assert native.pw_permute_xyz_h(0.0, 0.0, 1.0, 1, 1) == -1j
    rng = np.random.default_rng(2)
    k = rng.standard_normal((3, 50))
    p, q = rng.integers(0, 2, 50), rng.integers(0, 2, 50)
    for f in (native.pw_permute_xyz_h, native.pw_permute_xyz_p, native.pw_permute_xyz_inverse_h,
              native.pw_permute_xyz_inverse_p):
        assert np.array_equal(f(*k, p, q), f(*(k + 0j), p, q))
    # a real k away from the axes: g^2 - h^2 = 1
    g = native.pw_permute_xyz_p(*k, 0, 0)
    h = native.pw_permute_xyz_p(*k, 1, 0)
    assert_close(g * g - h * h, np.ones(50), 1e-14)
    out = np.empty(5, complex)
    native.pw_permute_xyz_h(0.3, 0.4, 1.2, 1, 1, out=out)
    assert np.all(out == out[0])


@pytest.mark.parametrize(
    "args, text",
    [
        ((0.3, 0.4, 1.2, 2, 0), "polarization must be 0 or 1"),
        ((0.3, 0.4, 1.2, -1, 0), "polarization must be 0 or 1"),
        ((0.3, 0.4, 1.2, 0, 2), "polarization must be 0 or 1"),
        ((np.nan, 0.4, 1.2, 2, 0), "polarization must be 0 or 1"),
        ((0.0, 0.0, 0.0, 0, 0), "wavevector must have nonzero algebraic norm"),
        ((1, 0, 1j, 0, 0), "wavevector must have nonzero algebraic norm"),
        ((1, 1j, 0, 0, 0), "undefined polarization for a null transverse vector"),
        ((np.inf, 0.0, 1.0, 0, 0), "wavevector must be finite"),
    ],
)
def test_ufunc_errors(args, text):
    for f in (native.pw_permute_xyz_h, native.pw_permute_xyz_inverse_p):
        with raises_exactly(ValueError, text):
            f(*args)


# ---- record --------------------------------------------------------------------


def random_waves(n, seed=7):
    rng = np.random.default_rng(seed)
    k = rng.standard_normal((n, 3)) + 0.1j * rng.standard_normal((n, 3))
    return k, rng.integers(0, 2, n).astype(float)


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("turns", [1, 2, 4, 5])
def test_record_equals_ufuncs(helicity, turns):
    k, pols = random_waves(9)
    v, ctx = native.plane_permutation(k, pols, turns, helicity)
    assert v.shape == (2, 9) and v.flags.f_contiguous
    q = pols.astype(int)
    f = ufunc(turns % 3, helicity)
    for p in (0, 1):
        assert np.array_equal(v[p], f(k[:, 0], k[:, 1], k[:, 2], p, q))
    assert struct.unpack_from("<Q", bytes(ctx._state()), 8)[0] == turns % 3


@pytest.mark.parametrize("helicity", [True, False])
def test_three_turns_are_the_identity(helicity):
    k, pols = random_waves(4)
    k[0] = (0, 0, 1)
    v, ctx = native.plane_permutation(k, pols, 3, helicity)
    expected = np.zeros((2, 4), complex)
    expected[pols.astype(int), np.arange(4)] = 1
    assert np.array_equal(v, expected)
    assert np.all(ctx.pushforward(np.ones((4, 3))) == 0) and np.all(ctx.pullback(np.ones((2, 4))) == 0)


def fourth_order(f, h):
    return (8 * (f(h) - f(-h)) - (f(2 * h) - f(-2 * h))) / (12 * h)


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("turns", [1, 2])
def test_derivatives(helicity, turns):
    k, pols = random_waves(6)
    k[3] = k[2]  # neighbouring equal wave vectors share their jets
    rng = np.random.default_rng(8)
    dk = rng.standard_normal(k.shape) + 1j * rng.standard_normal(k.shape)
    dk[5] = 0
    v, ctx = native.plane_permutation(k, pols, turns, helicity)
    t = ctx.pushforward(dk)
    assert t.shape == (2, 6) and t.flags.f_contiguous and np.all(t[:, 5] == 0)
    fd = fourth_order(lambda h: native.plane_permutation(k + h * dk, pols, turns, helicity)[0], 1e-4)
    assert_close(t, fd, 0, 1e-9)
    g = rng.standard_normal(v.shape) + 1j * rng.standard_normal(v.shape)
    gk = ctx.pullback(g)
    assert gk.shape == (6, 3) and gk.flags.c_contiguous
    assert_adjoint(t, [(gk, dk)], g)
    # pushforward takes any array-like
    assert np.array_equal(ctx.pushforward(dk.tolist()), t)


def test_derivatives_on_the_axis():
    k = np.array([[0, 0, 1.0], [0.3, 0.4, 1.2]], complex)
    for turns in (1, 2):
        _, ctx = native.plane_permutation(k, np.array([0.0, 1.0]), turns, True)
        with raises_exactly(ValueError, AXIS_MESSAGE):
            ctx.pullback(np.ones((2, 2)))
        with raises_exactly(ValueError, AXIS_MESSAGE):
            ctx.pushforward(np.ones((2, 3)))
        assert np.all(ctx.pushforward([[0, 0, 0], [1, 0, 0]])[:, 0] == 0)


def test_record_errors():
    k, pols = random_waves(3)
    cases = [
        (lambda: native.plane_permutation(np.zeros((0, 3), complex), np.zeros(0), 1, True), ValueError,
         "require matching nonempty vectors and polarizations"),
        (lambda: native.plane_permutation(k, pols[:2], 1, True), ValueError,
         "require matching nonempty vectors and polarizations"),
        (lambda: native.plane_permutation(k, np.array([0, 0.5, 1]), 1, True), ValueError,
         "polarizations must be 0 or 1"),
        (lambda: native.plane_permutation(k, np.array([0, np.nan, 1]), 1, True), ValueError,
         "polarizations must be 0 or 1"),
        (lambda: native.plane_permutation(k[:, :2].copy(), np.array([0, 0.5, 1]), 1, True), ValueError,
         "vectors must have shape (N, 3)"),
        (lambda: native.plane_permutation(np.array([[0, 0, 0], [1, 1j, 0]], complex), np.zeros(2), 1, True),
         ValueError, "wavevector must have nonzero algebraic norm"),
    ]
    for call, exception, text in cases:
        with raises_exactly(exception, text):
            call()
    for call in (lambda: native.plane_permutation(k, pols.astype(int), 1, True),
                 lambda: native.plane_permutation(k.real.copy(), pols, 1, True),
                 lambda: native.plane_permutation(k.tolist(), pols, 1, True),
                 lambda: native.plane_permutation(k, pols, -1, True)):
        with pytest.raises((TypeError, OverflowError)):
            call()
    native.plane_permutation(k, np.array([-0.0, 1.0, 0.0]), 1, True)
    # any memory layout of the inputs
    strided = np.array([pols, np.full(3, 9.0)]).T.ravel()[::2]
    assert np.array_equal(native.plane_permutation(np.asfortranarray(k), strided, 1, True)[0],
                          native.plane_permutation(k, pols, 1, True)[0])
    _, ctx = native.plane_permutation(k, pols, 1, True)
    tangent_cases = [
        (np.zeros((3, 2)), "wavevector tangent must have shape (N, 3)"),
        (np.zeros((4, 3)), "invalid plane-permutation tangent"),
        (np.full((3, 3), np.nan), "invalid plane-permutation tangent"),
    ]
    for tangent, text in tangent_cases:
        with raises_exactly(ValueError, text):
            ctx.pushforward(tangent)
    with pytest.raises(ValueError, match="ShapeError"):
        ctx.pushforward(np.zeros(9))
    for cotangent in (np.zeros((3, 2)), np.zeros(6), np.array([[np.inf, 0, 0], [0, 0, 0]])):
        with raises_exactly(ValueError, "cotangent must be finite with shape (2, 3)"):
            ctx.pullback(cotangent)


def test_results_do_not_depend_on_threads():
    k, pols = random_waves(2048, seed=9)
    k[1::2] = k[::2]
    results = []
    for count in (1, 8):
        with threads(count):
            v, ctx = native.plane_permutation(k, pols, 2, False)
            results.append((v, ctx.pushforward(k), ctx.pullback(np.conj(v)),
                            native.pw_permute_xyz_h(k[:, 0], k[:, 1], k[:, 2], 1, pols.astype(int))))
    for a, b in zip(*results):
        assert np.array_equal(a, b)
    bad = k.copy()
    bad[1500] = (np.nan, 0, 0)
    bad[700] = (0, 0, 0)
    with threads(8):
        with raises_exactly(ValueError, "wavevector must have nonzero algebraic norm"):
            native.plane_permutation(bad, pols, 1, False)
        with raises_exactly(ValueError, "wavevector must have nonzero algebraic norm"):
            native.pw_permute_xyz_p(bad[:, 0], bad[:, 1], bad[:, 2], 0, 0)


# ---- saved state ---------------------------------------------------------------


def test_state_round_trip_and_sizes():
    state_size = native.PlanePermutationContext._state_spec
    assert state_size(0) == 17 and state_size(376464164769582685) == 18446744073709551582
    with raises_exactly(ValueError, INVALID_STATE):
        state_size(376464164769582686)
    k, pols = random_waves(5)
    _, ctx = native.plane_permutation(k, pols, 7, True)
    state = ctx._state()
    assert state.dtype == np.uint8 and len(state) == state_size(5) == 17 + 49 * 5
    again = native.PlanePermutationContext._from_state(state)
    assert np.array_equal(again._state(), state)
    dk = np.ones((5, 3), complex)
    assert np.array_equal(again.pushforward(dk), ctx.pushforward(dk))


@pytest.mark.parametrize(
    "mutate",
    [
        lambda b: b"",
        lambda b: b[:16],
        lambda b: b[:16] + b"\x02" + b[17:],  # helicity flag
        lambda b: b[:8] + struct.pack("<Q", 3) + b[16:],  # turns
        lambda b: struct.pack("<Q", 0) + b[8:],
        lambda b: struct.pack("<Q", 376464164769582686) + b[8:],
        lambda b: b + b"\x00",
        lambda b: b[:-1],
        lambda b: b[:-1] + b"\x02",  # polarization
        lambda b: b[:17] + struct.pack("<d", np.inf) + b[25:],  # wave vector
    ],
)
def test_reader_refuses_malformed_states(mutate):
    k, pols = random_waves(2)
    data = bytes(native.plane_permutation(k, pols, 1, True)[1]._state())
    with raises_exactly(ValueError, INVALID_STATE):
        native.PlanePermutationContext._from_state(np.frombuffer(mutate(data), np.uint8).copy())


def test_reader_needs_contiguous_bytes():
    with raises_exactly(TypeError, "The given array is not contiguous or is misaligned."):
        native.PlanePermutationContext._from_state(np.zeros(200, np.uint8)[::2])


def test_context_classes_and_docstrings():
    for cls in (native.PlaneExpansionContext, native.PlanePermutationContext):
        assert cls.__module__ == "quorixfast._native" and cls.__doc__ is None
        with pytest.raises(TypeError):
            cls()
    assert native.plane_permutation.__doc__ == (
        "Record the coefficients of plane waves under a cyclic change of the axes: `pw::permutation`.")
    assert native.plane_permutation.__text_signature__ == "(vectors, polarizations, turns, helicity)"
    assert native.PlaneExpansionContext._state_spec.__text_signature__ == (
        "(multipoles, positions, modes, cylindrical=False)")
    assert native.cylindrical_plane_expansion.__doc__ == (
        "Record the expansion of plane waves in a cylindrical basis: `pw::expansion`.")
    names = list(native.__all__)
    plane = [n for n in names if n in {"PlaneExpansionContext", "PlanePermutationContext",
                                       "cylindrical_plane_expansion", "plane_expansion", "plane_permutation",
                                       "plane_polarization"}]
    assert plane == ["PlaneExpansionContext", "PlanePermutationContext", "cylindrical_plane_expansion",
                     "plane_expansion", "plane_permutation", "plane_polarization"]
