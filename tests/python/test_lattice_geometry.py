"""Lattice geometry from Python: lattice_cube, first_brillouin,
diffraction_orders, the firstbrillouin1d ufunc, and the cell ufuncs volume and
reciprocal of the fast paths' fallback table."""
import itertools
import types

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import raises_exactly, threads

TWO_PI = 6.283185307179586
RNG = np.random.default_rng(17)


# ---- lattice_cube ------------------------------------------------------------

@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("n", [0, 1, 3])
def test_lattice_cube_against_itertools(dim, n):
    full = [p for p in itertools.product(range(-n, n + 1), repeat=dim)]
    edge = [p for p in full if max(map(abs, p)) == n]
    for flag, expected in ((False, full), (True, edge)):
        points = native.lattice_cube(dim, n, flag)
        assert points.dtype == np.int64 and points.shape == (len(expected), dim)
        assert points.flags.c_contiguous
        assert [tuple(p) for p in points.tolist()] == expected


@pytest.mark.parametrize("args, text", [
    ((4, 1, False), "cube requires dimension 1, 2 or 3 and nonnegative size"),
    ((1, -1, False), "cube requires dimension 1, 2 or 3 and nonnegative size"),
    ((0, 1, True), "cube requires dimension 1, 2 or 3 and nonnegative size"),
    ((3, 2**40, False), "cube output size overflows"),
])
def test_lattice_cube_errors(args, text):
    with raises_exactly(ValueError, text):
        native.lattice_cube(*args)


def test_lattice_cube_memory_and_argument_errors():
    with pytest.raises(MemoryError):
        native.lattice_cube(1, 2**50, False)
    with pytest.raises(TypeError):
        native.lattice_cube(1, 1.5, False)
    with pytest.raises(TypeError):
        native.lattice_cube(1, 1, 1)
    with pytest.raises(OverflowError):
        native.lattice_cube(-1, 1, False)
    assert native.lattice_cube(dim=2, n=0, edge=True).tolist() == [[0, 0]]


# ---- first_brillouin ----------------------------------------------------------

def brute_shortest(k, b, reach=12):
    dim = len(k)
    best = None
    for g in itertools.product(range(-reach, reach + 1), repeat=dim):
        v = k - np.asarray(g, float) @ b
        if best is None or v @ v < best @ best:
            best = v
    return best


def test_first_brillouin_against_brute_force():
    for _ in range(40):
        # reduced 2D bases: the second vector 75 to 105 degrees from the first
        angle = np.pi / 2 + RNG.uniform(-1, 1) * np.pi / 12
        r = 1 + 0.3 * RNG.uniform(-1, 1)
        b = np.array([[1.0, 0.0], [r * np.cos(angle), r * np.sin(angle)]]) * RNG.uniform(0.5, 2)
        k = RNG.uniform(-6, 6, 2)
        v = native.first_brillouin(k, b, 2, 50)
        assert v.shape == (2,) and v.dtype == np.float64
        w = brute_shortest(k, b)
        assert v @ v <= w @ w * (1 + 1e-12) + 1e-14
        # v - k is a lattice vector
        assert np.allclose(np.linalg.solve(b.T, v - k), np.rint(np.linalg.solve(b.T, v - k)), atol=1e-9)
    for _ in range(15):
        b = 2 * np.eye(3) + 0.2 * RNG.uniform(-1, 1, (3, 3))
        k = RNG.uniform(-6, 6, 3)
        v = native.first_brillouin(k, b, 3, 50)
        w = brute_shortest(k, b, reach=5)
        assert v @ v <= w @ w * (1 + 1e-12) + 1e-14


def test_first_brillouin_edge_cases():
    square = TWO_PI * np.eye(2)
    assert native.first_brillouin(np.array([4.0, 0.0]), square, 2, 5).tolist() == [4 - TWO_PI, 0.0]
    # on the zone boundary: ties keep the vector
    assert native.first_brillouin(np.array([np.pi, 0.0]), square, 2, 5).tolist() == [np.pi, 0.0]
    k = np.array([1.0, 2.0])
    native.first_brillouin(k, square, 2, 5)
    assert k.tolist() == [1.0, 2.0]  # the argument is not written


@pytest.mark.parametrize("k, b, dim, text", [
    (np.zeros(1), np.eye(1), 1, "wavevector and lattice must match dimension"),
    (np.zeros(2), np.eye(2), 3, "wavevector and lattice must match dimension"),
    (np.zeros(3), np.eye(2), 2, "wavevector and lattice must match dimension"),
    (np.zeros(2), np.eye(3)[:2], 2, "wavevector and lattice must match dimension"),
    (np.array([np.nan, 0.0]), np.eye(2), 2, "require finite two- or three-dimensional wavevector"),
    (np.zeros(2), np.array([[1.0, 0.0], [5.0, 1.0]]), 2, "lattice vectors are not of minimal length"),
    (np.zeros(2), np.array([[1.0, np.inf], [0.0, 1.0]]), 2, "require finite lattice vectors in dimension 1, 2 or 3"),
    (np.zeros(2), np.array([[1.0, 2.0], [2.0, 4.0]]), 2, "lattice vectors must be independent"),
    (np.array([1e300, 3e299]), 1e150 * np.eye(2), 2, "wavevector reduction overflow"),
])
def test_first_brillouin_errors(k, b, dim, text):
    with raises_exactly(ValueError, text):
        native.first_brillouin(k, b, dim, 2**64 - 1)


def test_first_brillouin_argument_types():
    with pytest.raises(TypeError):
        native.first_brillouin(np.zeros(2, np.float32), np.eye(2), 2, 5)
    with pytest.raises(TypeError):
        native.first_brillouin(np.zeros((1, 2)), np.eye(2), 2, 5)


# ---- diffraction_orders ---------------------------------------------------------

def brute_orders(b, radius, reach):
    out = [(0, 0)]
    for i in range(reach + 1):
        for j in list(range(reach + 1)) + list(range(-1, -reach - 1, -1)):
            if i == 0 and j <= 0:
                continue
            if np.hypot(b[0, 0] * i + b[1, 0] * j, b[0, 1] * i + b[1, 1] * j) <= radius:
                out += [(i, j), (-i, -j)]
    return out


def test_diffraction_orders_against_brute_force():
    square = TWO_PI * np.eye(2)
    assert native.diffraction_orders(square, TWO_PI).tolist() == [[0, 0], [0, 1], [0, -1], [1, 0], [-1, 0]]
    for _ in range(30):
        b = np.eye(2) + RNG.uniform(-0.4, 0.4, (2, 2))
        radius = RNG.uniform(0.5, 6)
        orders = native.diffraction_orders(b, radius)
        assert orders.dtype == np.int64 and orders.flags.c_contiguous
        assert [tuple(o) for o in orders.tolist()] == brute_orders(b, radius, 80)


def test_diffraction_orders_edges_and_errors():
    empty = native.diffraction_orders(np.eye(2), -1.0)
    assert empty.shape == (0, 2) and empty.dtype == np.int64
    assert native.diffraction_orders(np.eye(2), 0.0).tolist() == [[0, 0]]
    cases = [
        (np.eye(2, 3), 1.0, "reciprocal lattice requires shape (2, 2)"),
        (np.eye(3), 1.0, "reciprocal lattice requires shape (2, 2)"),
        (np.eye(2), np.nan, "diffraction geometry must be finite"),
        (np.array([[1.0, np.inf], [0.0, 1.0]]), 1.0, "diffraction geometry must be finite"),
        (np.array([[1.0, 2.0], [2.0, 4.0]]), 1.0, "lattice vectors must be independent"),
        (np.array([[1e-200, 0.0], [0.0, 1.0]]), 1e100, "diffraction order bounds overflow"),
    ]
    for b, radius, text in cases:
        with raises_exactly(ValueError, text):
            native.diffraction_orders(b, radius)


def test_docstrings():
    assert native.lattice_cube.__doc__ == "All integer points of a cube, or its boundary only: `lattice::cube`."
    assert native.lattice_cube.__text_signature__ == "(dim, n, edge)"
    assert native.first_brillouin.__doc__ == (
        "A wavevector reduced to the first Brillouin zone in 2D or 3D: `lattice::first_brillouin`.")
    assert native.diffraction_orders.__doc__ == (
        "The diffraction orders inside a circle of a 2D lattice: `lattice::diffraction_orders`.")


# ---- firstbrillouin1d -------------------------------------------------------------

def reference_1d(kpar, b):
    x = kpar - np.rint(kpar / b) * b
    x = np.where(0.5 * b < x, x - b, x)
    return np.where(~(x > -0.5 * b), x + b, x)


def test_first_brillouin_1d_ufunc():
    u = native.first_brillouin_1d
    assert isinstance(u, np.ufunc) and u.__name__ == "firstbrillouin1d" and u.types == ["dd->d"]
    assert u.__doc__.split("\n\n")[1:] == [
        "firstbrillouin1d(kpar, b, /, out=None, *, where=True)",
        "``kpar`` reduced to the first Brillouin zone ``(-b/2, b/2]`` of a lattice with reciprocal pitch ``b``.",
        "Mirrors ``quorix.misc.firstbrillouin1d``.",
        "Differences from quorix: broadcasts over arrays, where quorix takes scalars; ``ValueError`` unless "
        "``b > 0`` and both arguments are finite, where quorix raises ``ZeroDivisionError`` for ``b = 0``, "
        "returns NaN for non-finite input and an unreduced value for ``b < 0``.",
    ]
    for kpar, expected in ((0.5, 0.5), (-0.5, 0.5), (1.5, 0.5), (0.75, -0.25)):
        assert u(kpar, 1.0) == expected


@pytest.mark.parametrize("count", [1023, 5000])
@pytest.mark.parametrize("thread_count", [1, 8])
def test_first_brillouin_1d_bit_for_bit(count, thread_count):
    kpar = np.concatenate([RNG.uniform(-50, 50, count - 6), [0.5, -0.5, 1.5, 2.5, -2.5, 1e300]])
    b = np.concatenate([RNG.uniform(0.1, 5, count - 6), [1.0] * 6])
    with threads(thread_count):
        got = native.first_brillouin_1d(kpar, b)
    want = reference_1d(kpar, b)
    assert got.view(np.int64).tolist() == want.view(np.int64).tolist()
    assert (got > -0.5 * b).all() and (got <= 0.5 * b).all()


@pytest.mark.parametrize("kpar, b, text", [
    (1.0, 0.0, "require finite wavevector and positive reciprocal pitch"),
    (1.0, -1.0, "require finite wavevector and positive reciprocal pitch"),
    (1.0, -5e-324, "require finite wavevector and positive reciprocal pitch"),
    (np.inf, 1.0, "require finite wavevector and positive reciprocal pitch"),
    (1.0, np.nan, "require finite wavevector and positive reciprocal pitch"),
    (1e300, 1e-300, "wavevector reduction overflow"),
])
def test_first_brillouin_1d_errors(kpar, b, text):
    with raises_exactly(ValueError, text):
        native.first_brillouin_1d(kpar, b)


@pytest.mark.parametrize("thread_count", [1, 8])
def test_first_brillouin_1d_failure_paths(thread_count):
    kpar = np.linspace(-3, 3, 2000)
    b = np.ones(2000)
    b[1500], b[1700] = 0.0, -1.0
    out = np.full(2000, 7.0)
    with threads(thread_count), raises_exactly(ValueError, "require finite wavevector and positive reciprocal pitch"):
        native.first_brillouin_1d(kpar, b, out=out)
    if thread_count > 1:
        assert (out == 7.0).all()  # parallel: nothing written
    else:
        assert (out[:1500] == reference_1d(kpar[:1500], 1.0)).all() and (out[1500:] == 7.0).all()


# ---- volume and reciprocal ---------------------------------------------------------

@pytest.fixture(scope="module")
def cells(probe):
    probe.ufunc_register(types.ModuleType("scratch"))
    ufuncs = probe.fallback_ufuncs()
    assert probe.fallbacks()[4:6] == ["volume", "reciprocal"]
    assert not isinstance(getattr(native, "volume", None), np.ufunc)
    assert not isinstance(getattr(native, "reciprocal", None), np.ufunc)
    return ufuncs["volume"], ufuncs["reciprocal"]


def float_volume(a):
    """The documented grouping, each product rounded."""
    d = a.shape[-1]
    if d == 1:
        return a[..., 0, 0]
    if d == 2:
        return a[..., 0, 0] * a[..., 1, 1] - a[..., 0, 1] * a[..., 1, 0]
    return ((a[..., 0, 0] * (a[..., 1, 1] * a[..., 2, 2] - a[..., 1, 2] * a[..., 2, 1])
             + a[..., 0, 1] * (a[..., 1, 2] * a[..., 2, 0] - a[..., 1, 0] * a[..., 2, 2]))
            + a[..., 0, 2] * (a[..., 1, 0] * a[..., 2, 1] - a[..., 1, 1] * a[..., 2, 0]))


def test_cell_ufunc_records(cells):
    volume, reciprocal = cells
    assert (volume.signature, volume.types) == ("(i,i)->()", ["l->l", "d->d"])
    assert (reciprocal.signature, reciprocal.types) == ("(i,i)->(i,i)", ["d->d"])


def test_volume_values(cells):
    volume, _ = cells
    assert volume(np.array([[2, 0], [0, 3]])) == 6 and volume(np.array([[2, 0], [0, 3]])).dtype == np.int64
    assert volume(np.array([[0, 1], [1, 0]])) == -1
    assert volume(np.diag([2**32, 2**32])) == 0
    assert volume(np.diag([2**62, 3])) == -2**62
    assert volume(np.array([[-2.5]])) == -2.5
    assert volume(np.array([[0.0, 1.0], [1.0, 0.0]])) == -1.0
    assert np.isnan(volume(np.array([[np.nan, 0.0], [0.0, 1.0]])))
    # int64 3D against exact integers, wrapping modulo 2^64
    for _ in range(20):
        a = RNG.integers(-2**40, 2**40, (3, 3))
        m = [[int(x) for x in row] for row in a]
        det = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) + m[0][1] * (m[1][2] * m[2][0] - m[1][0] * m[2][2])
               + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))
        wrapped = (det + 2**63) % 2**64 - 2**63
        assert volume(a) == wrapped
    # float64 stacks, strided, bit for bit with the documented formula
    for d in (1, 2, 3):
        a = RNG.uniform(-3, 3, (7, d, 2 * d))[:, :, ::2]
        got = volume(a)
        assert got.view(np.int64).tolist() == float_volume(a).view(np.int64).tolist()


def test_reciprocal_values(cells):
    _, reciprocal = cells
    assert reciprocal(np.array([[4.0]])).tolist() == [[1.5707963267948966]]
    assert (reciprocal(np.eye(3)) == TWO_PI * np.eye(3)).all()
    for d in (1, 2, 3):
        a = RNG.uniform(-1, 1, (20, d, d)) + 2 * np.eye(d)
        b = reciprocal(a)
        dots = np.einsum("kic,kjc->kij", a, b)
        scale = np.linalg.norm(a, axis=2)[:, :, None] * np.linalg.norm(b, axis=2)[:, None, :]
        assert (abs(dots - TWO_PI * np.eye(d)) <= 1e-14 * scale).all()
    # d = 2 written out: (a11, -a10) and (-a01, a00) over the determinant, then 2 pi
    a = np.array([[1.5, 0.25], [-0.5, 2.0]])
    det = 1.5 * 2.0 - 0.25 * -0.5
    assert reciprocal(a).tolist() == [[2.0 / det * TWO_PI, 0.5 / det * TWO_PI], [-0.25 / det * TWO_PI, 1.5 / det * TWO_PI]]
    # in place
    c = RNG.uniform(-1, 1, (4, 3, 3)) + 2 * np.eye(3)
    fresh = reciprocal(c)
    reciprocal(c, out=c)
    assert (c == fresh).all()


@pytest.mark.parametrize("cell, text", [
    (np.array([[1.0, 2.0], [2.0, 4.0]]), "lattice vectors must be independent"),
    (np.array([[1.0, np.inf], [0.0, 1.0]]), "require finite lattice vectors in dimension 1, 2 or 3"),
    (np.array([[1.0, 0.0], [0.0, np.nan]]), "require finite lattice vectors in dimension 1, 2 or 3"),
    (np.diag([1e-10, 1e-310]), "lattice is numerically singular"),
])
def test_reciprocal_errors(cells, cell, text):
    _, reciprocal = cells
    with raises_exactly(ValueError, text):
        reciprocal(cell)


def test_cell_dimension_and_partial_output(cells):
    volume, reciprocal = cells
    for f in (volume, reciprocal):
        for shape in ((0, 0), (4, 4)):
            with raises_exactly(ValueError, "cell dimension must be 1, 2 or 3"):
                f(np.zeros(shape))
    with raises_exactly(ValueError, "cell dimension must be 1, 2 or 3"):
        volume(np.zeros((4, 4), np.int64))
    stack = np.array([np.eye(2), [[1.0, 2.0], [2.0, 4.0]], 2 * np.eye(2)])
    out = np.full((3, 2, 2), 7.0)
    with raises_exactly(ValueError, "lattice vectors must be independent"):
        reciprocal(stack, out=out)
    assert (out[0] == TWO_PI * np.eye(2)).all() and (out[1:] == 7.0).all()
