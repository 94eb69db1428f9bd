"""T-matrices of layered spheres: placement of the Mie blocks, the closed form
of homogeneous spheres (mpmath), energy conservation, derivatives, saved
states and the allocation of large matrices."""
import subprocess
import sys
import textwrap

import mpmath as mp
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import central_difference, expect_error

RADII = np.array([0.6, 1.0])
EPS = np.array([4.0 + 0.3j, 2.25 + 0.0j, 1.0 + 0.0j])
MU = np.array([1.1 + 0.0j, 1.0 + 0.05j, 1.0 + 0.0j])
KAPPA = np.array([0.2 + 0.0j, -0.1 + 0.01j, 0.0j])
K0 = 1.7


def record(lmax=3, k0=K0, radii=RADII, eps=EPS, mu=MU, kappa=KAPPA):
    return native.sphere(lmax, k0, radii, eps, mu, kappa)


def pairs(lmax):
    return [(l, m) for l in range(1, lmax + 1) for m in range(-l, l + 1)]


def test_signatures_and_layout():
    assert native.sphere.__text_signature__ == "(lmax, k0, radii, epsilon, mu, kappa)"
    assert native.sphere.__doc__ == "Record the T-matrix of a layered sphere: `tmatrix::sphere`."
    cls = native.SphereContext
    assert [m for m in vars(cls) if not m.startswith("__")] == [
        "_state_spec", "_state", "_from_state", "pushforward", "pullback"]
    assert cls._state_spec.__text_signature__ == "(lmax, boundaries)"
    assert cls.pushforward.__text_signature__ == "($self, k0, radii, epsilon, mu, kappa)"
    t, ctx = record(lmax=1)
    assert t.shape == (6, 6) and t.dtype == complex and t.flags.c_contiguous and isinstance(ctx, cls)
    for k in (1, 2):
        assert np.array_equal(t[2 * k:2 * k + 2, 2 * k:2 * k + 2], t[:2, :2])


def test_blocks_are_the_mie_blocks_bit_for_bit():
    lmax = 4
    t, _ = record(lmax=lmax)
    sizes = K0 * RADII
    expected = np.zeros_like(t)
    for k, (l, _) in enumerate(pairs(lmax)):
        block, _ = native.mie(l, sizes, EPS, MU, KAPPA)
        expected[2 * k:2 * k + 2, 2 * k:2 * k + 2] = block[::-1, ::-1]  # polarization 1 first
    assert np.array_equal(t.view(np.uint64), expected.view(np.uint64))


def closed_form(l, m, x):
    """(a_l, b_l) of Bohren & Huffman (4.53) at 40 digits."""
    mp.mp.dps = 40
    m, x = mp.mpc(m), mp.mpf(x)
    psi = lambda z: mp.sqrt(mp.pi * z / 2) * mp.besselj(l + 0.5, z)  # noqa: E731
    xi = lambda z: mp.sqrt(mp.pi * z / 2) * mp.hankel1(l + 0.5, z)  # noqa: E731
    dpsi = lambda z: mp.diff(psi, z)  # noqa: E731
    dxi = lambda z: mp.diff(xi, z)  # noqa: E731
    a = (m * psi(m * x) * dpsi(x) - psi(x) * dpsi(m * x)) / (m * psi(m * x) * dxi(x) - xi(x) * dpsi(m * x))
    b = (psi(m * x) * dpsi(x) - m * psi(x) * dpsi(m * x)) / (psi(m * x) * dxi(x) - m * xi(x) * dpsi(m * x))
    return complex(a), complex(b)


@pytest.mark.parametrize("m, x", [(1.5, 0.3), (1.33 + 1e-8j, 3.0), (2.5 + 0.1j, 5.0), (0.2 + 3j, 1.0)])
def test_homogeneous_sphere_against_closed_form(m, x):
    lmax = 6
    one = np.ones(2, complex)
    t, _ = native.sphere(lmax, 2.0, np.array([x / 2.0]), np.array([m * m, 1.0], complex), one, np.zeros(2, complex))
    for k, (l, _) in enumerate(pairs(lmax)):
        a, b = closed_form(l, m, x)
        blk = t[2 * k:2 * k + 2, 2 * k:2 * k + 2]
        scale = max(abs(a), abs(b))
        # helicity blocks: M00 = M11 = -(a + b) / 2, M01 = M10 = -(a - b) / 2
        assert np.allclose(blk, -0.5 * np.array([[a + b, a - b], [a - b, a + b]]), rtol=0, atol=1e-12 * scale)


@pytest.mark.parametrize("lossy", [False, True])
def test_energy(lossy):
    eps = np.array([4.0 + (0.5j if lossy else 0), 2.25, 1.0 + 0j])
    mu = np.array([1.2, 1.0 + (0.1j if lossy else 0), 1.0 + 0j])
    kappa = np.array([0.3, -0.2, 0.0 + 0j])
    t, _ = record(lmax=6, k0=2.1, eps=eps, mu=mu, kappa=kappa)
    s = np.eye(len(t)) + 2 * t
    loss = np.eye(len(t)) - s.conj().T @ s
    if lossy:
        assert np.linalg.eigvalsh(loss).min() > -1e-12
        assert np.abs(loss).max() > 1e-3
    else:
        assert np.abs(loss).max() < 1e-12


@pytest.mark.parametrize("kwargs, exception, text", [
    (dict(k0=0.0, lmax=0), ValueError, "k0 must be finite and positive"),
    (dict(k0=float("nan")), ValueError, "k0 must be finite and positive"),
    (dict(lmax=0), ValueError, "require 1 <= lmax <= 128"),
    (dict(lmax=129), ValueError, "require 1 <= lmax <= 128"),
    (dict(lmax=-1), OverflowError, None),
    (dict(lmax=2 ** 32), OverflowError, None),
    (dict(mu=MU[:2]), ValueError, "epsilon, mu and kappa must have equal lengths"),
])
def test_argument_errors(kwargs, exception, text):
    expect_error(lambda: record(**kwargs), exception, text)


@pytest.mark.parametrize("kwargs, name", [
    (dict(k0="1"), "k0"), (dict(radii=RADII.astype(np.float32)), "radii"), (dict(radii=[0.6, 1.0]), "radii"),
    (dict(eps=EPS.real.copy()), "epsilon"), (dict(kappa=KAPPA.astype(np.complex64)), "kappa"),
])
def test_type_errors_name_the_argument(kwargs, name):
    with pytest.raises(TypeError) as info:
        record(**kwargs)
    assert name in "".join(getattr(info.value, "__notes__", []))


def test_strided_layer_arrays():
    t, _ = record(radii=np.repeat(RADII, 2)[::2], eps=np.repeat(EPS, 2)[::2])
    assert np.array_equal(t, record()[0])


def tangents(seed):
    rng = np.random.default_rng(seed)
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    return (0.4, rng.standard_normal(2), c(3), c(3), c(3))


def test_pushforward_against_differences_and_pullback_by_dot_product():
    t = tangents(40)

    def value(s):
        return record(k0=K0 + s * t[0], radii=RADII + s * t[1], eps=EPS + s * t[2], mu=MU + s * t[3],
                      kappa=KAPPA + s * t[4])[0]

    big, ctx = record()
    pushed = ctx.pushforward(*t)
    assert pushed.shape == big.shape and pushed.dtype == complex
    fd = central_difference(value, 0.0, 1.0, 1e-6)
    assert np.max(np.abs(pushed - fd)) < 1e-7 * np.max(np.abs(fd))

    rng = np.random.default_rng(1)
    cot = rng.standard_normal((30, 30)) + 1j * rng.standard_normal((30, 30))
    g = ctx.pullback(cot)
    assert len(g) == 5 and isinstance(g[0], float)
    assert g[1].dtype == float and g[1].shape == (2,) and all(a.shape == (3,) for a in g[2:])
    lhs = np.vdot(cot, pushed).real
    rhs = g[0] * t[0] + g[1] @ t[1] + sum(np.vdot(a, b).real for a, b in zip(g[2:], t[2:]))
    assert abs(lhs - rhs) < 1e-12 * abs(lhs)
    # a cotangent off the diagonal blocks pulls back to zero
    off = cot * (1 - np.kron(np.eye(15), np.ones((2, 2))))
    assert all(not np.any(a) for a in ctx.pullback(off))


def test_tangent_errors():
    _, ctx = record()
    layer = (RADII, EPS, MU, KAPPA)
    expect_error(lambda: ctx.pushforward(np.ones(1), *layer), ValueError, "tangent must be finite with shape []")
    expect_error(lambda: ctx.pushforward(1j, *layer), ValueError, "tangent of a real input must be real")
    expect_error(lambda: ctx.pushforward(0.0, np.ones(3), *layer[1:]), ValueError, None)
    expect_error(lambda: ctx.pushforward(0.0, RADII, EPS, MU, KAPPA[:2]), ValueError, None)
    expect_error(lambda: ctx.pullback(np.zeros((30, 31))), ValueError, "cotangent must be finite with shape (30, 30)")
    bad = np.zeros((30, 30))
    bad[0, 29] = np.nan  # off the diagonal blocks: still checked
    expect_error(lambda: ctx.pullback(bad), ValueError, "cotangent must be finite with shape (30, 30)")


def test_state():
    state_size = native.SphereContext._state_spec
    assert state_size(1, 1) == 1264 and state_size(2, 2) == 4600
    expect_error(lambda: state_size(129, 1), ValueError, "invalid native derivative state")
    expect_error(lambda: state_size(1, 0), ValueError, "invalid Mie derivative state")
    expect_error(lambda: state_size(-1, 1), OverflowError, None)
    _, ctx = record(lmax=2)
    state = ctx._state()
    assert state.dtype == np.uint8 and len(state) == state_size(2, 2) == 4600
    back = native.SphereContext._from_state(state)
    assert np.array_equal(back._state(), state)
    t = tangents(3)
    assert np.array_equal(back.pushforward(*t), ctx.pushforward(*t))
    expect_error(lambda: native.SphereContext._from_state(state[:-1].copy()), ValueError,
                 "invalid native derivative state")
    expect_error(lambda: native.SphereContext._from_state(np.zeros(0, np.uint8)), ValueError,
                 "invalid native derivative state")
    expect_error(lambda: native.SphereContext._from_state(np.repeat(state, 2)[::2]), TypeError, None)
    expect_error(lambda: native.SphereContext._from_state(list(state)), TypeError, None)


ALLOCATION = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import quorixfast._native as native
    def size():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
    lmax, margin = int(sys.argv[1]), int(sys.argv[2])
    limit = size() + margin
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    one = np.ones(2, complex)
    try:
        t, ctx = native.sphere(lmax, 6.0, np.array([1.0]), np.array([2.25, 1], complex), one, np.zeros(2, complex))
        print("ok", t.shape[0], t[-1, -1] != 0)
    except MemoryError as e:
        print("MemoryError", e)
    print("alive")
""")


@pytest.mark.parametrize("lmax, margin, expected", [
    (128, 3 << 30, "MemoryError cannot allocate 17720934400 bytes"),  # 33280^2 x 16 bytes
    (64, int(1.7 * 16 * 8448 ** 2), "ok 8448 True"),
])
def test_large_matrices(lmax, margin, expected):
    done = subprocess.run([sys.executable, "-c", ALLOCATION, str(lmax), str(margin)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [expected, "alive"], done.stdout


def test_tiny_core_in_absorbing_shell():
    # refused before from l = 125 (the core's effect there is below 2^-3800);
    # the degrees from 125 on are the shell's alone, bit for bit, and the core
    # gets no cotangent from them
    radii = np.array([0.01, 120.0])
    eps = np.array([2.25, (0.2 + 3j) ** 2, 1], complex)
    one, zero = np.ones(3, complex), np.zeros(3, complex)
    t, ctx = native.sphere(128, 1.0, radii, eps, one, zero)
    alone, _ = native.sphere(128, 1.0, radii[1:], eps[1:], one[1:], zero[1:])
    n = t.shape[0]
    for l in (1, 60, 124, 125, 128):
        k = 2 * (l * l - 1)  # (l, -l): rows and columns k, k + 1
        block, shell = t[k:k + 2, k:k + 2], alone[k:k + 2, k:k + 2]
        if l >= 125:
            assert np.array_equal(block, shell), l
        else:
            assert np.max(np.abs(block - shell)) <= 1e-13 * np.max(np.abs(shell)), l
    state = ctx._state()
    back = native.SphereContext._from_state(state)
    assert np.array_equal(back._state(), state)
    cot = np.zeros((n, n), complex)
    k = 2 * (126 * 126 - 1)
    cot[k:k + 2, k:k + 2] = [[1, 0.5j], [-0.25, 1]]
    grads = back.pullback(cot)
    assert grads[1][0] == 0 and all(g[0] == 0 for g in grads[2:])
    assert grads[1][1] != 0 and grads[0] != 0
    pushed = back.pushforward(0.0, np.array([1.0, 0.0]), zero, zero, zero)
    assert not pushed[k:k + 2, k:k + 2].any()
