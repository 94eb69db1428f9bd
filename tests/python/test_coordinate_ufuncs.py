"""The sixteen coordinate gufuncs of the fast paths' fallback table, made as the
registration makes them: signatures, loops and docstrings, point and vector
transforms against plain NumPy formulas, the edge cases of the axis, the origin
and signed zeros, and the checks with what is written before a failure."""
import types

import numpy as np
import pytest

KINDS = {  # kind: (from, to, n)
    "car2cyl": ("Cartesian", "cylindrical", 3), "car2sph": ("Cartesian", "spherical", 3),
    "cyl2car": ("Cylindrical", "Cartesian", 3), "cyl2sph": ("Cylindrical", "spherical", 3),
    "sph2car": ("Spherical", "Cartesian", 3), "sph2cyl": ("Spherical", "cylindrical", 3),
    "car2pol": ("Cartesian", "polar", 2), "pol2car": ("Polar", "Cartesian", 2),
}
RNG = np.random.default_rng(5)
NOT_FINITE = "coordinates must be finite"
VECTOR_NOT_FINITE = "vector components must be finite"


@pytest.fixture(scope="module")
def uf(probe):
    # the probe links its own copy of the frame: its registration loads
    # NumPy's ufunc API for it
    probe.ufunc_register(types.ModuleType("scratch"))
    ufuncs = probe.coordinate_ufuncs()
    assert sorted(ufuncs) == sorted(list(KINDS) + ["v" + k for k in KINDS])
    return ufuncs


def test_fallback_table_holds_the_pairs_in_transform_order(uf, probe):
    order = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]
    pairs = [name for kind in order for name in (kind, "v" + kind)]
    # every array-input ufunc has its loops
    assert probe.fallbacks()[6:] == pairs
    assert probe.fallbacks()[:6] == ["translate", "vpw_M", "vpw_N", "vpw_A", "volume", "reciprocal"]


def test_not_module_attributes(uf):
    import quorixfast._native as native

    for name in uf:
        assert not isinstance(getattr(native, name, None), np.ufunc)


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_signatures_loops_and_docstrings(uf, kind):
    source, target, n = KINDS[kind]
    point, vector = uf[kind], uf["v" + kind]
    assert (point.nin, point.nout, point.signature, point.types) == (1, 1, f"({n})->({n})", ["d->d"])
    assert (vector.nin, vector.nout, vector.signature, vector.types) == (
        2, 1, f"({n}),({n})->({n})", ["dd->d", "Dd->D"])
    assert point.__doc__.split("\n\n")[1:] == [
        f"{kind}(r, /, out=None)",
        f"{source} points ``r`` in {target} coordinates; the last axis holds the components.",
        f"Mirrors ``quorix.special.{kind}``.",
        "Differences from quorix: ``ValueError`` for non-finite input.",
    ]
    assert vector.__doc__.split("\n\n")[1:] == [
        f"v{kind}(v, r, /, out=None)",
        f"{source} vector components ``v`` at the {source if source == 'Cartesian' else source.lower()} points "
        f"``r`` in the {target} basis; "
        "the last axis holds the components.",
        f"Mirrors ``quorix.special.v{kind}``.",
        "Differences from quorix: ``ValueError`` for non-finite input.",
    ]


def _cartesian_points(count):
    p = RNG.normal(size=(count, 3)) * 10.0 ** RNG.uniform(-3, 3, (count, 1))
    p[:5] = [[0, 0, 5], [0, 0, -2], [0, 0, 0], [-1, 0, 0], [3, 4, 0]]
    return p


def _bases(theta, phi):
    """Unit vectors of the spherical and cylindrical bases in Cartesian components."""
    st, ct, sf, cf = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    zero = np.zeros_like(theta)
    r_hat = np.stack([st * cf, st * sf, ct], -1)
    theta_hat = np.stack([ct * cf, ct * sf, -st], -1)
    phi_hat = np.stack([-sf, cf, zero], -1)
    rho_hat = np.stack([cf, sf, zero], -1)
    z_hat = np.stack([zero, zero, zero + 1], -1)
    return r_hat, theta_hat, phi_hat, rho_hat, z_hat


def test_points_against_numpy(uf):
    car = _cartesian_points(300)
    x, y, z = car.T
    rho, phi = np.hypot(x, y), np.arctan2(y, x)
    r, theta = np.hypot(rho, z), np.arctan2(rho, z)
    cyl = np.stack([rho, phi, z], -1)
    sph = np.stack([r, theta, phi], -1)
    np.testing.assert_allclose(uf["car2cyl"](car), cyl, rtol=4e-16, atol=0)
    np.testing.assert_allclose(uf["car2sph"](car), sph, rtol=4e-16, atol=0)
    np.testing.assert_allclose(uf["car2pol"](car[:, :2]), cyl[:, :2], rtol=4e-16, atol=0)
    # back from angles: errors of a few ulps of the point's size
    size = np.abs(car).max(axis=1, keepdims=True)
    close = lambda a, b: np.all(np.abs(a - b) <= 2e-15 * size)
    assert close(uf["cyl2car"](cyl), car)
    assert close(uf["sph2car"](sph), car)
    assert close(uf["pol2car"](cyl[:, :2]), car[:, :2])
    sph2cyl = uf["sph2cyl"](sph)
    assert close(sph2cyl[:, [0, 2]], cyl[:, [0, 2]]) and np.array_equal(sph2cyl[:, 1], cyl[:, 1])
    np.testing.assert_allclose(uf["cyl2sph"](cyl), sph, rtol=4e-16, atol=0)


def test_vectors_against_basis_projections(uf):
    car = _cartesian_points(300)
    sph = uf["car2sph"](car)
    cyl = uf["car2cyl"](car)
    r_hat, theta_hat, phi_hat, rho_hat, z_hat = _bases(sph[:, 1], sph[:, 2])
    v = RNG.normal(size=(300, 3)) + 1j * RNG.normal(size=(300, 3))
    dot = lambda a, b: np.sum(a * b, -1)
    v_sph = np.stack([dot(v, r_hat), dot(v, theta_hat), dot(v, phi_hat)], -1)
    v_cyl = np.stack([dot(v, rho_hat), dot(v, phi_hat), v[:, 2]], -1)
    tol = dict(rtol=0, atol=1e-14)
    np.testing.assert_allclose(uf["vcar2sph"](v, car), v_sph, **tol)
    np.testing.assert_allclose(uf["vcar2cyl"](v, car), v_cyl, **tol)
    np.testing.assert_allclose(uf["vcar2pol"](v[:, :2], car[:, :2]), v_cyl[:, :2], **tol)
    np.testing.assert_allclose(uf["vsph2car"](v_sph, sph), v, **tol)
    np.testing.assert_allclose(uf["vcyl2car"](v_cyl, cyl), v, **tol)
    np.testing.assert_allclose(uf["vpol2car"](v_cyl[:, :2], cyl[:, :2]), v[:, :2], **tol)
    np.testing.assert_allclose(uf["vsph2cyl"](v_sph, sph), v_cyl, **tol)
    np.testing.assert_allclose(uf["vcyl2sph"](v_cyl, cyl), v_sph, **tol)
    # complex components: the real and the imaginary part by the same coefficients
    for kind in KINDS:
        n = KINDS[kind][2]
        p = {"car": car, "cyl": cyl, "sph": sph, "pol": cyl}[kind[:3]][:, :n]
        w = v[:, :n]
        f = uf["v" + kind]
        real = f(w.real, p)
        assert real.dtype == np.float64
        assert np.array_equal(f(w, p), real + 1j * f(w.imag, p))


def test_edge_cases(uf):
    assert uf["car2cyl"]([0.0, 0.0, 5.0]).tolist() == [0.0, 0.0, 5.0]
    assert uf["car2cyl"]([-1.0, 0.0, 0.0])[1] == np.pi
    assert uf["car2cyl"]([-1.0, -0.0, 0.0])[1] == -np.pi
    assert uf["car2sph"]([0.0, 0.0, 2.0]).tolist() == [2.0, 0.0, 0.0]
    assert uf["car2sph"]([0.0, 0.0, -2.0]).tolist() == [2.0, np.pi, 0.0]
    assert uf["car2sph"]([0.0, 0.0, 0.0]).tolist() == [0.0, 0.0, 0.0]
    assert uf["cyl2sph"]([-1.0, 0.3, 0.0]).tolist() == [1.0, -np.pi / 2, 0.3]
    assert uf["cyl2car"]([-2.0, 0.0, 1.0]).tolist() == [-2.0, -0.0, 1.0]
    big, small = uf["car2pol"]([1e200, 1e200]), uf["car2pol"]([1e-200, 1e-200])
    assert big[0] == pytest.approx(1.4142135623730951e200, rel=1e-15)
    assert small[0] == pytest.approx(1.4142135623730951e-200, rel=1e-15)
    # a length beyond the largest double overflows to infinity without an error
    # (1e308 * sqrt(2) is still finite)
    with np.errstate(over="ignore"):
        assert uf["car2pol"]([1.5e308, 1.5e308])[0] == np.inf
    v = np.array([1.0, 2.0, 3.0])
    assert uf["vcar2cyl"](v, [0.0, 0.0, 0.0]).tolist() == [1.0, 2.0, 3.0]
    assert uf["vcar2sph"](v, [0.0, 0.0, 0.0]).tolist() == [3.0, 1.0, 2.0]
    for r in (1.0, 7.5, -3.0):
        assert uf["vsph2car"]([1.0, 0.0, 0.0], [r, np.pi / 2, 0.0]).tolist() == [1.0, 0.0, 6.123233995736766e-17]


def test_failures_and_partial_writes(uf):
    with pytest.raises(ValueError) as info:
        uf["car2cyl"]([1.0, 2.0, np.nan])  # z only passes through, and is still tested
    assert str(info.value) == NOT_FINITE
    with pytest.raises(ValueError) as info:
        uf["vcar2cyl"]([1.0, np.inf, 0.0], [np.nan, 0.0, 0.0])  # the point first
    assert str(info.value) == NOT_FINITE
    with pytest.raises(ValueError) as info:
        uf["vsph2car"]([1.0, complex(0, np.nan), 0.0], [1.0, 2.0, 3.0])
    assert str(info.value) == VECTOR_NOT_FINITE
    with pytest.raises(ValueError) as info:
        uf["vcyl2car"]([1.0, 0.0, 0.0], [1.0, 2.0, np.inf])  # an unused component is still tested
    assert str(info.value) == NOT_FINITE
    points = RNG.normal(size=(5, 3))
    points[2, 0] = np.inf
    out = np.full((5, 3), 9.0)
    with pytest.raises(ValueError) as info:
        uf["car2sph"](points, out=out)
    assert str(info.value) == NOT_FINITE
    assert np.array_equal(out[:2], uf["car2sph"](points[:2])) and (out[2:] == 9.0).all()
    assert uf["car2cyl"](np.zeros((0, 3))).shape == (0, 3)


def test_in_place_strided_and_broadcast(uf):
    car = _cartesian_points(50)
    expected = uf["car2sph"](car)
    work = car.copy()
    assert uf["car2sph"](work, out=work) is work
    assert np.array_equal(work, expected)
    # components along the first axis: the core stride is not the item size
    assert np.array_equal(uf["car2sph"](car.T.copy(), axes=[0, 0]), expected.T)
    assert np.array_equal(uf["car2sph"](car[::-1]), expected[::-1])
    # one point for many vectors
    v = RNG.normal(size=(20, 3))
    point = np.array([0.3, -1.2, 2.0])
    assert np.array_equal(uf["vcar2sph"](v, point), np.array([uf["vcar2sph"](w, point) for w in v]))
    with pytest.raises(ValueError):
        uf["car2sph"](np.zeros((4, 2)))  # NumPy's core-dimension check


def test_overflow_is_left_to_numpy_error_state(uf):
    # unlike the special-function loops, a successful pass keeps the flags its
    # arithmetic raised
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError):
            uf["car2pol"]([1.5e308, 1.5e308])
