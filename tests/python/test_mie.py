"""Mie blocks of layered spheres: values against the closed form (mpmath) and
the peer codes (stored data), Bohren & Huffman's sample run, the Python face
of `mie` and `MieContext`."""
import os

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import central_difference, check_linear_maps, expect_error, expect_state_errors

DATA = os.path.join(os.path.dirname(__file__), "..", "data", "mie_reference.npz")


@pytest.fixture(scope="module")
def reference():
    return np.load(DATA)


def geometry(d, g):
    b = d["interfaces"][g]
    return (d["sizes"][g, :b].copy(), d["eps"][g, :b + 1].copy(), d["mu"][g, :b + 1].copy(),
            d["kappa"][g, :b + 1].copy())


_blocks = {}


def ours(d, g, l):
    key = (int(g), int(l))
    if key not in _blocks:
        _blocks[key] = native.mie(int(l), *geometry(d, g))[0]
    return _blocks[key]


def block_errors(d, prefix):
    """Per category: max |M - ref| / max |ref| over the blocks of `prefix`."""
    out = {}
    for g, l, ref in zip(d[prefix + "_geometry"], d[prefix + "_l"], d[prefix + "_block"]):
        block = ours(d, g, l)
        scale = np.max(np.abs(ref))
        err = np.max(np.abs(block - ref)) / scale if scale > 0 else np.max(np.abs(block))
        out.setdefault(str(d["category"][g]), []).append(err)
    return {k: max(v) for k, v in out.items()}


def test_against_closed_form(reference):
    errors = block_errors(reference, "truth")
    assert set(errors) == {"homogeneous", "high degree", "magnetic or medium", "dual chiral", "peer homogeneous"}
    # x up to 100: the conditioning of the radial products sets the scale there
    assert errors["homogeneous"] < 2e-12
    assert errors["peer homogeneous"] < 2e-12
    assert errors["high degree"] < 1e-13
    assert errors["magnetic or medium"] < 1e-13
    assert errors["dual chiral"] < 1e-14


# The peers' own errors against the closed form: PyMieScatt up to 2e-4 (at large
# x and index), scattnlay and miepython up to 3e-11 (scripts/mie/accuracy.py).
@pytest.mark.parametrize("peer, tolerance", [("pymiescatt", 1e-3), ("scattnlay", 1e-10), ("miepython", 1e-10)])
def test_against_peers(reference, peer, tolerance):
    if peer + "_l" not in reference:
        pytest.skip("reference generated without the peers")
    errors = block_errors(reference, peer)
    assert errors and max(errors.values()) < tolerance, errors


def efficiencies(m, x):
    """Qext, Qsca, Qback (Bohren & Huffman 4.61, 4.62, 4.82) from our blocks."""
    lmax = int(x + 4 * x ** (1 / 3) + 2)
    qext = qsca = 0.0
    back = 0j
    for l in range(1, lmax + 1):
        block, _ = native.mie(l, np.array([x]), np.array([m * m, 1 + 0j]), np.ones(2, complex),
                              np.zeros(2, complex))
        a = -(block[0, 0] + block[0, 1])
        b = -(block[0, 0] - block[0, 1])
        qext += (2 * l + 1) * (a + b).real
        qsca += (2 * l + 1) * (abs(a) ** 2 + abs(b) ** 2)
        back += (2 * l + 1) * (-1) ** l * (a - b)
    return 2 * qext / x ** 2, 2 * qsca / x ** 2, abs(back) ** 2 / x ** 2


def test_bohren_huffman_sample_run():
    qext, qsca, qback = efficiencies(1.55, 2 * np.pi * 0.525 / 0.6328)
    assert round(qext, 5) == 3.10543 and round(qsca, 5) == 3.10543
    assert round(qback, 5) == 2.92534


# ---- the Python face --------------------------------------------------------------

SIZES = np.array([0.6, 1.5])
EPS = np.array([3.0 + 0.2j, 2.0 + 0j, 1.0 + 0j])
MU = np.array([1.2 + 0j, 1.0 + 0.1j, 1.0 + 0j])
KAPPA = np.array([0.1 + 0j, -0.2 + 0.01j, 0j])


def record(l=3, sizes=SIZES, eps=EPS, mu=MU, kappa=KAPPA):
    return native.mie(l, sizes, eps, mu, kappa)


def test_signatures_and_docs():
    assert native.mie.__text_signature__ == "(l, sizes, epsilon, mu, kappa)"
    assert native.mie.__doc__ == "Record the Mie coefficients of a layered sphere: `coeffs::mie`."
    cls = native.MieContext
    assert [m for m in vars(cls) if not m.startswith("__")] == [
        "_state_spec", "_state", "_from_state", "pushforward", "pullback"]
    signatures = {"_state_spec": "(boundaries)", "_state": "($self)", "_from_state": "(state)",
                  "pushforward": "($self, sizes, epsilon, mu, kappa)", "pullback": "($self, cotangent)"}
    for name, signature in signatures.items():
        assert getattr(cls, name).__text_signature__ == signature
    with pytest.raises(TypeError):
        cls()


def test_result_layout():
    block, ctx = record(l=2, sizes=np.array([1.0]), eps=np.array([2.25 + 0j, 1]), mu=np.ones(2, complex),
                        kappa=np.array([0.3 + 0j, 0]))
    assert block.dtype == np.complex128 and block.shape == (2, 2) and block.flags.c_contiguous
    assert isinstance(ctx, native.MieContext)
    # chirality of the core splits the two helicities
    assert block[0, 0] != block[1, 1]
    # any strides are read
    wide = np.zeros(4, complex)
    wide[::2] = [2.25, 1]
    strided, _ = native.mie(2, np.array([1.0, 9.0])[::2], wide[::2], np.ones(2, complex),
                            np.array([0.3 + 0j, 0]))
    assert np.array_equal(strided, block)


@pytest.mark.parametrize("kwargs, exception, text", [
    (dict(l=0), ValueError, "require 1 <= l <= 128"),
    (dict(l=129), ValueError, "require 1 <= l <= 128"),
    (dict(l=0, eps=EPS[:2]), ValueError, "epsilon, mu and kappa must have equal lengths"),
    (dict(l=-1), OverflowError, None),
    (dict(l=2 ** 32), OverflowError, None),
    (dict(l=1.0), TypeError, None),
    (dict(sizes=[0.6, 1.5]), TypeError, None),
    (dict(sizes=np.array([1, 2])), TypeError, None),
    (dict(sizes=np.array([[0.6, 1.5]])), TypeError, None),
    (dict(eps=EPS.real.copy()), TypeError, None),
    (dict(kappa=list(KAPPA)), TypeError, None),
    (dict(sizes=np.array([1.5, 0.6])), ValueError,
     "radii and size parameters must be finite, positive and strictly increasing"),
    (dict(eps=np.array([3.0, np.nan, 1.0 + 0j])), ValueError, "require finite materials with nonzero epsilon and mu"),
    (dict(sizes=np.array([1.0]), eps=np.array([2.25 + 0j, 1]), mu=np.ones(2, complex),
          kappa=np.array([1.5 + 0j, 0])), ValueError,
     "outgoing spherical waves are singular at zero"),
])
def test_argument_errors(kwargs, exception, text):
    expect_error(lambda: record(**kwargs), exception, text)


def test_type_errors_name_the_argument():
    with pytest.raises(TypeError) as info:
        record(sizes=np.array([1, 2]))
    assert "sizes" in "".join(getattr(info.value, "__notes__", []))
    with pytest.raises(TypeError) as info:
        record(eps=EPS.real.copy())
    assert "epsilon" in "".join(getattr(info.value, "__notes__", []))


def tangents(seed):
    rng = np.random.default_rng(seed)
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    return rng.standard_normal(2), c(3), c(3), c(3)


def test_pushforward_matches_central_differences():
    _, ctx = record()
    t = tangents(1)
    h = 1e-6

    def value(s):
        return record(sizes=SIZES + s * t[0], eps=EPS + s * t[1], mu=MU + s * t[2], kappa=KAPPA + s * t[3])[0]

    fd = central_difference(value, 0.0, 1.0, h)
    pushed = ctx.pushforward(*t)
    assert pushed.shape == (2, 2) and pushed.dtype == np.complex128
    assert np.max(np.abs(pushed - fd)) < 1e-7 * np.max(np.abs(fd))


def test_pullback_is_adjoint_of_pushforward():
    _, ctx = record()
    t = tangents(2)
    rng = np.random.default_rng(3)
    cot = rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2))
    grads = ctx.pullback(cot)
    assert [g.dtype for g in grads] == [np.float64, np.complex128, np.complex128, np.complex128]
    assert [g.shape for g in grads] == [(2,), (3,), (3,), (3,)]
    lhs = np.vdot(cot, ctx.pushforward(*t)).real
    rhs = grads[0] @ t[0] + sum(np.vdot(g, v).real for g, v in zip(grads[1:], t[1:]))
    assert abs(lhs - rhs) < 1e-12 * abs(lhs)


def test_derivative_argument_errors():
    _, ctx = record()
    sizes, eps, mu, kappa = tangents(4)
    # array-likes are converted: a float64 or list tangent of epsilon is accepted
    ctx.pushforward(list(sizes), eps.real.copy(), list(mu), kappa)
    expect_error(lambda: ctx.pushforward(sizes + 1j, eps, mu, kappa), ValueError, "tangent of a real input must be real")
    expect_error(lambda: ctx.pushforward(sizes[:1], eps, mu, kappa), ValueError, "tangent must be finite with shape [2]")
    expect_error(lambda: ctx.pushforward(sizes, eps[:2], mu, kappa), ValueError, "tangent must be finite with shape [3]")
    bad = kappa.copy()
    bad[1] = np.inf
    expect_error(lambda: ctx.pushforward(sizes, eps, mu, bad), ValueError, "tangent must be finite with shape [3]")
    expect_error(lambda: ctx.pushforward(sizes, "x", mu, kappa), ValueError, None)
    expect_error(lambda: ctx.pullback(np.zeros((2, 3))), ValueError, "cotangent must be finite with shape (2, 2)")
    expect_error(lambda: ctx.pullback(np.full((2, 2), np.nan)), ValueError, "cotangent must be finite with shape (2, 2)")
    # a zero cotangent pulls back to zeros
    grads = ctx.pullback([[0, 0], [0, 0]])
    assert all(not g.any() for g in grads)


def test_state_round_trip_and_faults():
    _, ctx = record()
    state = ctx._state()
    assert state.dtype == np.uint8 and state.ndim == 1
    assert len(state) == native.MieContext._state_spec(2) == 184 + 2 * 1048
    assert native.MieContext._state_spec(1) == 1232 and native.MieContext._state_spec(boundaries=3) == 3328
    back = native.MieContext._from_state(state)
    assert np.array_equal(back._state(), state)
    t = tangents(5)
    assert np.array_equal(back.pushforward(*t), ctx.pushforward(*t))
    cot = np.array([[1, 2j], [3, -1j]])
    for a, b in zip(back.pullback(cot), ctx.pullback(cot)):
        assert np.array_equal(a, b)

    mie_state = "invalid Mie derivative state"
    native_state = "invalid native derivative state"
    expect_error(lambda: native.MieContext._from_state(np.append(state, np.uint8(0))), ValueError, native_state)
    expect_error(lambda: native.MieContext._from_state(state[:-1].copy()), ValueError, mie_state)
    expect_error(lambda: native.MieContext._from_state(np.zeros(0, np.uint8)), ValueError, native_state)
    expect_error(lambda: native.MieContext._from_state(np.zeros(8, np.uint8)), ValueError, mie_state)
    expect_error(lambda: native.MieContext._from_state(state.astype(np.int64)), TypeError, None)
    expect_error(lambda: native.MieContext._from_state(np.repeat(state, 2)[::2]), TypeError, None)
    expect_error(lambda: native.MieContext._state_spec(0), ValueError, mie_state)
    expect_error(lambda: native.MieContext._state_spec(2 ** 61), ValueError, mie_state)
    expect_error(lambda: native.MieContext._state_spec(-1), OverflowError, None)
    expect_error(lambda: native.MieContext._state_spec(2 ** 64), OverflowError, None)
    expect_error(lambda: native.MieContext._state_spec(1.0), TypeError, None)


def test_context_shared_by_threads():
    from concurrent.futures import ThreadPoolExecutor

    _, ctx = record()
    t = tangents(6)
    cot = np.array([[1, 2j], [0.5, -1]])
    expected = (ctx.pushforward(*t), ctx.pullback(cot))
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: (ctx.pushforward(*t), ctx.pullback(cot)), range(64)))
    for pushed, pulled in results:
        assert np.array_equal(pushed, expected[0])
        assert all(np.array_equal(a, b) for a, b in zip(pulled, expected[1]))


# ---- small cores in thick shells: radial values beyond the double range ------------

SMALL_CORE = os.path.join(os.path.dirname(__file__), "..", "data", "mie_small_core_reference.npz")


def achiral(xs, index):
    """(sizes, eps, mu, kappa) of nonmagnetic achiral layers in vacuum."""
    b = len(xs)
    eps = np.concatenate([np.asarray(index, complex) ** 2, [1.0]]).astype(complex)
    return np.asarray(xs, float), eps, np.ones(b + 1, complex), np.zeros(b + 1, complex)


def test_small_cores_against_scattnlay():
    d = np.load(SMALL_CORE)
    worst = 0.0
    for g, l, ref in zip(d["geometry"], d["l"], d["block"]):
        b = d["interfaces"][g]
        block = native.mie(int(l), *achiral(d["sizes"][g, :b], d["index"][g, :b]))[0]
        worst = max(worst, np.max(np.abs(block - ref)) / max(np.max(np.abs(ref)), 1e-290))
    # scattnlay's own error is up to ~3e-11 at these sizes (scripts/mie/accuracy.py)
    assert worst < 2e-10


@pytest.mark.parametrize("core, outer, index", [(0.1, 60.0, 1.5), (0.05, 100.0, 1.33 + 0.01j), (0.3, 40.0, 2.5)])
def test_core_of_the_shell_material_is_the_homogeneous_sphere(core, outer, index):
    for l in range(1, 129):
        coated = native.mie(l, *achiral([core, outer], [index, index]))[0]
        plain = native.mie(l, *achiral([outer], [index]))[0]
        assert np.max(np.abs(coated - plain)) <= 1e-12 * np.max(np.abs(plain)), l


# Coated spheres that once failed (a "singular linear system", radial overflows).
REPRODUCERS = [
    (68, *achiral([0.17, 0.26, 92.0], [10.0, 1.0, np.sqrt(1.3)])),
    (119, *achiral([0.2, 60.0], [1.5, 1.2])),
    (128, *achiral([0.08, 0.4, 90.0], [0.2 + 3j, 1.4, 1.2 + 0.001j])),
]


def mie_along(l, sizes, eps, mu, kappa, t):
    """The block at the inputs plus s times the tangents t, as a function of s."""
    return lambda s: native.mie(l, sizes + s * t[0], eps + s * t[1], mu + s * t[2], kappa + s * t[3])[0]


@pytest.mark.parametrize("case", REPRODUCERS, ids=["l68", "l119", "l128"])
def test_small_core_derivatives(case):
    l, sizes, eps, mu, kappa = case
    block, ctx = native.mie(l, sizes, eps, mu, kappa)
    rng = np.random.default_rng(l)
    b = len(sizes)
    t = (sizes * rng.standard_normal(b) * 0.1, rng.standard_normal(b + 1) + 1j * rng.standard_normal(b + 1),
         0.1 * rng.standard_normal(b + 1) + 0j, 0.01 * rng.standard_normal(b + 1) + 0j)
    cot = rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2))
    check_linear_maps(ctx, mie_along(l, sizes, eps, mu, kappa, t), t, cot, 1e-6, h=1e-5)


def test_tiny_sphere_at_high_degree_rounds_to_zero():
    # h_128(0.05) alone overflows; the block (~1e-700) rounds to zero, and so
    # do its derivatives
    block, ctx = native.mie(128, *achiral([0.05], [1.5]))
    assert np.array_equal(block, np.zeros((2, 2)))
    t = (np.ones(1), np.ones(2, complex), np.ones(2, complex), np.ones(2, complex))
    assert np.array_equal(ctx.pushforward(*t), np.zeros((2, 2)))


def test_truly_failing_input_keeps_its_error():
    # a strongly absorbing medium (Im(n x) = 800): the block itself overflows
    absorbing = (1 + 8j) ** 2
    text = "special-function evaluation failed: overflow: result magnitude exceeds representable range"
    for l, xs, eps in ((1, [100.0], [2.25, absorbing]), (5, [1.0, 100.0], [2.25, 1.5, absorbing])):
        b = len(xs)
        expect_error(lambda: native.mie(l, np.array(xs), np.array(eps, complex), np.ones(b + 1, complex),
                                        np.zeros(b + 1, complex)), ValueError, text)


# ---- tiny cores in absorbing shells: inner layers below double precision ----------
#
# Across a thick absorbing shell at high degree the regular wave grows from
# ~z^l / (2l+1)!! to ~e^(Im z), by more than 2^1900, and the core's effect on
# the block falls below 2^-3800: the block is the one of the sphere from the
# shell out. Those inner interfaces keep their records, with zero radial values,
# matrices and P's.

TINY_CORE = os.path.join(os.path.dirname(__file__), "..", "data", "mie_tiny_core_reference.npz")

RECORD = 992  # bytes of one boundary record; its P before the interface is the last 128


def dropped_interfaces(ctx):
    """How many inner interfaces the residual stores as dropped (a zero P before them)."""
    state = ctx._state()
    b = int(state[:8].view(np.uint64)[0])
    start = 56 + 56 * b
    count = 0
    while count < b and not state[start + (count + 1) * RECORD - 128:start + (count + 1) * RECORD].any():
        count += 1
    return count


def test_tiny_cores_against_mpmath_and_scattnlay():
    d = np.load(TINY_CORE)
    worst_truth = worst_peer = 0.0
    dropped = 0
    for g, l, peer, truth in zip(d["geometry"], d["l"], d["block"], d["truth"]):
        b = d["interfaces"][g]
        block, ctx = native.mie(int(l), *achiral(d["sizes"][g, :b], d["index"][g, :b]))
        dropped += dropped_interfaces(ctx) > 0
        scale = max(np.max(np.abs(truth)), 1e-290)
        worst_truth = max(worst_truth, np.max(np.abs(block - truth)) / scale)
        worst_peer = max(worst_peer, np.max(np.abs(block - peer)) / scale)
    assert dropped >= 90  # degrees refused before the inner layers were dropped
    assert d["truth_check"] < 1e-15
    assert worst_truth < 1e-12
    # scattnlay errs by up to 5e-10 here (scripts/mie/make_small_core_reference.py)
    assert worst_peer < 1e-9


def chiral_magnetic(case):
    """The case with chirality and permeability in every layer but the vacuum."""
    sizes, eps, mu, kappa = case
    mu, kappa = mu.copy(), kappa.copy()
    mu[:-1] = 1.1 + 0.02j
    kappa[:-1] = [0.05 + 0.001j] * (len(kappa) - 1)
    return sizes, eps, mu, kappa


# Refused before ("special-function evaluation failed: overflow ..."); the first
# from its first refused degree on, with its block as reported (scattnlay and
# mpmath agree).
ISOLATED = [
    (125, achiral([0.01, 120.0], [1.5, 0.2 + 3j])),
    (117, achiral([0.01, 120.0], [4 + 0.01j, 3 + 4j])),
    (121, achiral([0.01, 110.0], [4 + 0.01j, 3 + 4j])),
    (102, achiral([0.005, 128.0], [10.0, 0.05 + 4j])),
    (123, chiral_magnetic(achiral([0.01, 120.0], [1.5, 0.2 + 3j]))),
]


@pytest.mark.parametrize("l, case", ISOLATED, ids=["issue", "3+4i", "x110", "metal", "chiral"])
def test_isolated_core_gives_the_shell_alone(l, case):
    sizes, eps, mu, kappa = case
    for degree in range(l, 129):
        block, ctx = native.mie(degree, sizes, eps, mu, kappa)
        alone, _ = native.mie(degree, sizes[1:], eps[1:], mu[1:], kappa[1:])
        assert np.array_equal(block, alone) and dropped_interfaces(ctx) == 1, degree
    if l == 125 and not kappa.any():
        block = native.mie(l, sizes, eps, mu, kappa)[0]
        assert abs(block[0, 0] - (-0.0642234 - 0.1424601j)) < 1e-7
        assert abs(block[0, 1] - (-0.0622041 - 0.1029279j)) < 1e-7


# An absorbing shell under a dielectric coat: the recursion starts at the shell.
COATED = (128, *achiral([0.01, 115.0, 120.0], [1.5, 3 + 4j, 1.33]))


@pytest.mark.parametrize("case", [(ISOLATED[0][0], *ISOLATED[0][1]), (ISOLATED[4][0], *ISOLATED[4][1]), COATED],
                         ids=["issue", "chiral", "coated"])
def test_isolated_core_derivatives_and_state(case):
    l, sizes, eps, mu, kappa = case
    block, ctx = native.mie(l, sizes, eps, mu, kappa)
    assert dropped_interfaces(ctx) == 1
    rng = np.random.default_rng(64 + l)
    b = len(sizes)
    t = (sizes * rng.standard_normal(b) * 1e-3, rng.standard_normal(b + 1) + 1j * rng.standard_normal(b + 1),
         0.1 * rng.standard_normal(b + 1) + 0j, 0.01 * rng.standard_normal(b + 1) + 0j)
    cot = rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2))
    _, grads = check_linear_maps(ctx, mie_along(l, sizes, eps, mu, kappa, t), t, cot, 1e-7, h=1e-5)
    # the core has no effect, and no derivative: its size and material get
    # zero cotangents, and its tangents push forward to zero
    assert grads[0][0] == 0 and all(g[0] == 0 for g in grads[1:])
    assert all(abs(g[1]) > 0 for g in grads[1:])
    core_only = (t[0] * (np.arange(b) == 0), *(v * (np.arange(b + 1) == 0) for v in t[1:]))
    assert np.array_equal(ctx.pushforward(*core_only), np.zeros((2, 2)))

    state = ctx._state()
    expect_state_errors(native.MieContext, state, "invalid Mie derivative state")
    # the same bytes read as one interface fewer: a valid count with bytes left over
    fewer = state.copy()
    fewer[:8] = np.array([b - 1], np.uint64).view(np.uint8)
    expect_error(lambda: native.MieContext._from_state(fewer), ValueError, "invalid native derivative state")


def test_isolated_core_edge_keeps_earlier_values():
    # below the first refused degree the core is kept, as before
    l, (sizes, eps, mu, kappa) = ISOLATED[0]
    block, ctx = native.mie(l - 1, sizes, eps, mu, kappa)
    assert dropped_interfaces(ctx) == 0
    alone = native.mie(l - 1, sizes[1:], eps[1:], mu[1:], kappa[1:])[0]
    assert np.max(np.abs(block - alone)) < 1e-14 * np.max(np.abs(alone))


# ---- passive media with eps mu below the real axis ------------------------------
#
# A metal with magnetic loss, or a negative-index medium: arg eps + arg mu > pi,
# where the principal sqrt(eps mu) is minus the medium's index sqrt(eps) sqrt(mu).
# The index is the root with n Z = mu (Z = sqrt(mu / eps)); the principal root
# paired the waves with the wrong impedance (a_1 off by 0.6 for the first
# material) and, in thick layers, let the regular and outgoing waves grow
# together until the recursion lost every digit ("singular linear system").

PAST_THE_CUT = [(-16 + 0.4j, 2 + 0.5j), (-16 + 0.4j, 1.3 + 0.05j), (-2 + 0.1j, -1 + 0.1j), (-28.0, 2 + 0.5j)]


def mp_riccati(l, z):
    """psi, psi', xi, xi' (psi = z j_l, xi = z h_l, ' in z) in mpmath, with h_l
    from K (DLMF 10.47.9, 10.27.8), so that it does not cancel at large Im z."""
    import mpmath as mp
    c = mp.sqrt(mp.pi * z / 2)
    j = [c * mp.besselj(l + d - mp.mpf(1) / 2, z) for d in (0, 1)]
    h = [c * 2 * mp.besselk(l + d - mp.mpf(1) / 2, -1j * z) / (mp.pi * mp.exp(1j * mp.pi * (l + d + mp.mpf(1) / 2) / 2))
         for d in (0, 1)]
    return j[1], j[0] - l * j[1] / z, h[1], h[0] - l * h[1] / z


def magnetic_layers_block(l, xs, eps, mu):
    """The achiral block of layers in vacuum (Bohren & Huffman's recursion with
    permeability): w = A psi(n x) + B xi(n x) in each layer, n = sqrt(eps) sqrt(mu);
    w / n and w' / mu continuous for b_l, w / mu and w' / n for a_l."""
    import mpmath as mp
    with mp.workdps(30):
        ns = [mp.sqrt(mp.mpc(e)) * mp.sqrt(mp.mpc(m)) for e, m in zip(eps, mu)] + [mp.mpc(1)]
        mus = [mp.mpc(m) for m in mu] + [mp.mpc(1)]
        c = []
        for te in (True, False):
            a, b = mp.mpc(1), mp.mpc(0)
            for i, x in enumerate(xs):
                p, dp, q, dq = mp_riccati(l, ns[i] * x)
                w, dw = a * p + b * q, a * dp + b * dq
                r1, r2 = (w / ns[i] * ns[i + 1], dw / mus[i] * mus[i + 1]) if te else \
                    (w / mus[i] * mus[i + 1], dw / ns[i] * ns[i + 1])
                p, dp, q, dq = mp_riccati(l, ns[i + 1] * x)
                wr = p * dq - dp * q
                a, b = (r1 * dq - r2 * q) / wr, (p * r2 - dp * r1) / wr
            c.append(complex(-b / a))
    b_l, a_l = c
    return np.array([[-(a_l + b_l) / 2, -(a_l - b_l) / 2], [-(a_l - b_l) / 2, -(a_l + b_l) / 2]])


@pytest.mark.parametrize("eps, mu", PAST_THE_CUT)
def test_index_past_the_cut_against_the_closed_form(eps, mu):
    for x in (1.0, 3.0):
        for l in (1, 2, 5):
            block, ctx = native.mie(l, np.array([x]), np.array([eps, 1], complex), np.array([mu, 1], complex),
                                    np.zeros(2, complex))
            expected = magnetic_layers_block(l, [x], [eps], [mu])
            assert np.max(np.abs(block - expected)) < 1e-13 * np.max(np.abs(expected)), (x, l)
    t = (np.array([0.01]), np.array([0.3 - 0.2j, 0]), np.array([0.1 + 0.05j, 0]), np.zeros(2, complex))
    fd = central_difference(lambda s: native.mie(2, np.array([1.0 + s * t[0][0]]), np.array([eps + s * t[1][0], 1]),
                                                 np.array([mu + s * t[2][0], 1]), np.zeros(2, complex))[0], 0.0, 1.0, 1e-6)
    pushed = native.mie(2, np.array([1.0]), np.array([eps, 1], complex), np.array([mu, 1], complex),
                        np.zeros(2, complex))[1].pushforward(*t)
    assert np.max(np.abs(pushed - fd)) < 1e-7 * np.max(np.abs(fd))


def test_thick_magnetic_metal_layer():
    # refused before at l = 43, 47 and 58 (and a_1 off by 2e3)
    xs = np.array([0.063, 13.49, 28.55, 38.67])
    eps = np.array([12.0, -3.75 + 2j, -16 + 0.4j, -3.75 + 2j, 1])
    mu = np.array([1.5, 1.0, 2 + 0.5j, 0.7, 1])
    blocks = [native.mie(l, xs, eps, mu, np.zeros(5, complex))[0] for l in range(1, 129)]
    for l in (1, 43, 47, 58):
        expected = magnetic_layers_block(l, xs, eps[:-1], mu[:-1])
        assert np.max(np.abs(blocks[l - 1] - expected)) < 1e-13 * np.max(np.abs(expected)), l


# ---- thick chiral shells: the chain in reflection form ------------------------------
#
# Across a thick chiral shell the regular waves of the two helicities grow at rates
# that differ by ((n + kappa) / (n - kappa))^l; both columns of P then lean to the
# faster one, and the plain chain lost the block to rounding (by up to O(1), or
# "singular linear system"). There the recursion keeps P = [I; R] after each
# interface but the last, and the state stores those P's.

CHIRAL = os.path.join(os.path.dirname(__file__), "..", "data", "mie_chiral_reference.npz")


def chiral_case(d, g):
    b = d["interfaces"][g]
    return d["sizes"][g, :b], d["epsilon"][g, :b + 1], d["mu"][g, :b + 1], d["kappa"][g, :b + 1]


def p_before(ctx, i):
    """The P before interface i (4 x 2), as the state stores it."""
    state = ctx._state()
    b = int(state[:8].view(np.uint64)[0])
    end = 56 + 56 * b + RECORD * (i + 1)
    return state[end - 128:end].copy().view(np.complex128).reshape(2, 4).T


def reflected(ctx, b):
    """Whether the chain was kept in reflection form (I above in a stored P past the core)."""
    return any(np.array_equal(p_before(ctx, i)[:2], np.eye(2)) for i in range(1, b))


def test_chiral_shells_against_mpmath():
    d = np.load(CHIRAL)
    worst = np.zeros(len(d["interfaces"]))
    for g, l, truth in zip(d["geometry"], d["l"], d["truth"]):
        block = native.mie(int(l), *chiral_case(d, g))[0]
        worst[g] = max(worst[g], np.max(np.abs(block - truth)) / np.max(np.abs(truth)))
    assert d["truth_check"] < 1e-20
    # The four reproducers (every degree) were off by up to 6e-5, 40, 24 and
    # 2e-3, and the second refused l = 50, 52, 72, 87 and 90. The third keeps
    # 3e-13 at l = 94 from the entries of its outer interface matrix (its chain
    # in reflection form is exact to 2e-16 from exact matrices).
    assert max(worst[[0, 1, 3]]) < 1e-13
    assert worst[2] < 5e-13
    assert max(worst[4:]) < 2e-13


def test_lossless_chiral_shell_is_unitary():
    # a core of 4 at x = 0.5 in a shell of 2.25, kappa 0.3 at x = 60: the defect
    # of S = I + 2M was 4e-12 at l = 30 and 6e-7 at l = 61; the plain chain's
    # blocks that agree with the reflection form's to 2^-44 stay (8e-14 at l = 23)
    sizes, eps, mu, kappa = chiral_case(np.load(CHIRAL), 0)
    for l in range(1, 129):
        s = np.eye(2) + 2 * native.mie(l, sizes, eps, mu, kappa)[0]
        assert np.max(np.abs(s.conj().T @ s - np.eye(2))) < (1e-13 if l < 30 else 4e-15), l


@pytest.mark.parametrize("l, g", [(60, 0), (50, 1), (110, 2)], ids=["glass core", "metal core", "five layers"])
def test_reflection_form_derivatives_and_state(l, g):
    sizes, eps, mu, kappa = chiral_case(np.load(CHIRAL), g)
    b = len(sizes)
    block, ctx = native.mie(l, sizes, eps, mu, kappa)
    assert reflected(ctx, b)
    rng = np.random.default_rng(22 + l)
    t = (sizes * rng.standard_normal(b) * 1e-3, rng.standard_normal(b + 1) + 1j * rng.standard_normal(b + 1),
         0.1 * rng.standard_normal(b + 1) + 0j, 0.01 * (rng.standard_normal(b + 1) + 1j * rng.standard_normal(b + 1)))
    cot = rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2))
    check_linear_maps(ctx, mie_along(l, sizes, eps, mu, kappa, t), t, cot, 1e-7)
    state = ctx._state()
    expect_state_errors(native.MieContext, state, "invalid Mie derivative state")
    # stored values are not validated: a P made NaN gives NaN derivatives, no failure
    broken = state.copy()
    end = 56 + 56 * b + 2 * RECORD
    broken[end - 128:end] = np.full(16, np.nan).view(np.uint8)
    bad = native.MieContext._from_state(broken)
    assert np.isnan(bad.pushforward(*t)).any() and np.isnan(bad.pullback(cot)[1]).any()


# ---- derivatives whose intermediates leave the double range -----------------------
#
# The recorded matrices may sit near the ends of the double range (an interface
# matrix near 1e306 beside a P near 1e-125), and a product with a tangent's matrix
# overflowed although the derivative would not: NaN pushforwards (the metal shell
# along mu and kappa, every input of the chiral core) and pullbacks (the chiral
# core). The derivatives are evaluated again with the tangent scaled by a power of
# two; every finite one keeps its bits.

NEAR_THE_RANGE = {  # degree, layers, and a layer whose mu tangent gave NaN
    "metal shell": (122, np.array([0.039, 0.198, 93.0]), np.array([10.9 + 3j, 10.5, -46.3 + 1.75j, 2.0]),
                    np.ones(4, complex), np.zeros(4, complex), 2),
    "chiral core": (98, np.array([2.2e-4, 0.303]), np.array([3.375, 1.5, 1], complex), np.ones(3, complex),
                    np.array([0.31, 0, 0], complex), 1),
}


@pytest.mark.parametrize("name", NEAR_THE_RANGE)
def test_derivatives_near_the_range(name):
    l, sizes, eps, mu, kappa, layer = NEAR_THE_RANGE[name]
    block, ctx = native.mie(l, sizes, eps, mu, kappa)
    b = len(sizes)
    rng = np.random.default_rng(l)
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    t = (1e-3 * sizes * rng.standard_normal(b), c(b + 1), c(b + 1), 0.01 * c(b + 1))
    zero = np.zeros(b + 1, complex)
    mu_only = (np.zeros(b), zero, np.eye(b + 1)[layer] + 0j, zero)

    def value(s, t=t):
        return native.mie(l, sizes + s * t[0], eps + s * t[1], mu + s * t[2], kappa + s * t[3])[0]

    for tangent in (t, mu_only):
        pushed = ctx.pushforward(*tangent)
        fd = central_difference(lambda s: value(s, tangent), 0.0, 1.0, 1e-6)
        assert np.all(np.isfinite(pushed))
        assert np.max(np.abs(pushed - fd)) <= 1e-7 * np.max(np.abs(fd)) + 1e-9 * np.max(np.abs(block)) + 1e-250
    for q in range(4):
        cot = np.eye(4)[q].reshape(2, 2) + 0j
        grads = ctx.pullback(cot)
        assert all(np.all(np.isfinite(g)) for g in grads)
        lhs = np.vdot(cot, ctx.pushforward(*t)).real
        rhs = grads[0] @ t[0] + sum(np.vdot(g, v).real for g, v in zip(grads[1:], t[1:]))
        assert abs(lhs - rhs) <= 1e-12 * abs(lhs) + 1e-250
    if name == "chiral core":  # the block and its derivatives are far below the double range
        assert not block.any() and np.max(np.abs(ctx.pushforward(*t))) < 1e-250
    back = native.MieContext._from_state(ctx._state())
    assert np.array_equal(back.pushforward(*t), ctx.pushforward(*t))


# ---- several layers around a tiny core: the chain in reflection form ---------------
#
# Through four layers around a core of x ~ 1e-6 at high degree, P grows by more
# than the core's scales can centre, and the plain chain overflowed ("special-
# function evaluation failed: overflow ...") at degrees 78 to 82 here, between
# blocks of 1e-275 and 1e-301. Where the plain chain fails it is kept in
# reflection form whatever the shells.

NESTED = (np.array([1.56e-6, 1.82e-4, 0.0269, 0.98]), np.array([6.49 + 5.5j, 3.65 + 0.25j, 1.51, 3.77, 1]),
          np.array([1, 1.16 + 0.18j, 1, 1, 1]), np.zeros(5, complex))


def in_reflection_form(ctx, b):
    """Whether every stored P past the core has I above (a core dropped as isolated
    leaves I above the first one only)."""
    return all(np.array_equal(p_before(ctx, i)[:2], np.eye(2)) for i in range(1, b))


def test_nested_layers_around_a_tiny_core():
    sizes, eps, mu, kappa = NESTED
    for l in range(77, 84):
        block, ctx = native.mie(l, *NESTED)
        expected = magnetic_layers_block(l, sizes, eps[:-1], mu[:-1])
        assert np.max(np.abs(block - expected)) < 1e-13 * np.max(np.abs(expected)), l
        assert in_reflection_form(ctx, 4) == (78 <= l <= 82), l

    block, ctx = native.mie(80, *NESTED)
    rng = np.random.default_rng(80)
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    t = (1e-3 * sizes * rng.standard_normal(4), c(5), 0.1 * c(5), 0.01 * c(5))
    pushed = ctx.pushforward(*t)
    fd = central_difference(lambda s: native.mie(80, sizes + s * t[0], eps + s * t[1], mu + s * t[2],
                                                 kappa + s * t[3])[0], 0.0, 1.0, 1e-6)
    assert np.max(np.abs(pushed - fd)) < 1e-7 * np.max(np.abs(fd))
    state = ctx._state()
    back = native.MieContext._from_state(state)
    assert np.array_equal(back._state(), state)
    assert np.array_equal(back.pushforward(*t), pushed)


@pytest.mark.xfail(strict=True, reason="the pullback of a block near 1e-288 loses digits to underflow")
def test_nested_layers_pullback_is_the_adjoint():
    block, ctx = native.mie(80, *NESTED)
    rng = np.random.default_rng(80)
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    t = (1e-3 * NESTED[0] * rng.standard_normal(4), c(5), 0.1 * c(5), 0.01 * c(5))
    cot = c(4).reshape(2, 2)
    grads = ctx.pullback(cot)
    lhs = np.vdot(cot, ctx.pushforward(*t)).real
    rhs = grads[0] @ t[0] + sum(np.vdot(g, v).real for g, v in zip(grads[1:], t[1:]))
    assert abs(lhs - rhs) < 1e-10 * abs(lhs)
