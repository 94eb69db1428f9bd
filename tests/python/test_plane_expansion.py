"""Plane waves expanded in spherical and cylindrical multipole bases.

The normalisation is pinned by rebuilding the plane wave from its expansion
with the module's own regular vector waves (vsw_r*, vcw_r*) around a shifted
position; derivatives by fourth-order central differences of the record and
the dot-product identity between pullback and pushforward."""
import struct

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_close, raises_exactly, threads

AXIS_MESSAGE = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors"
INPUTS_MESSAGE = (
    "require nonempty plane vectors and matching polarizations 0/1; cylindrical axial labels must be real"
)
INVALID_STATE = "invalid native derivative state"


def spherical_modes(lmax, position=0):
    return [(position, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def spherical_to_cartesian(v, theta, phi):
    st, ct, sf, cf = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    rhat = np.array([st * cf, st * sf, ct])
    that = np.array([ct * cf, ct * sf, -st])
    fhat = np.array([-sf, cf, 0.0])
    return v[..., 0, None] * rhat + v[..., 1, None] * that + v[..., 2, None] * fhat


def cylindrical_to_cartesian(v, phi):
    sf, cf = np.sin(phi), np.cos(phi)
    return np.stack([v[..., 0] * cf - v[..., 1] * sf, v[..., 0] * sf + v[..., 1] * cf, v[..., 2]], -1)


def regular_spherical_waves(ls, ms, ps, x, theta, phi, helicity):
    """vsw_rA in the helicity basis, vsw_rM (pol 0) or vsw_rN (pol 1) in the parity basis."""
    if helicity:
        return native.vsw_rA(ls, ms, x, theta, phi, ps)
    return np.where((ps == 0)[:, None], native.vsw_rM(ls, ms, x, theta, phi), native.vsw_rN(ls, ms, x, theta, phi))


def plane_wave(k, pol, helicity, r):
    return np.array(native.plane_polarization(list(k), pol, helicity)) * np.exp(1j * np.dot(k, r))


# ---- values --------------------------------------------------------------------

WAVES = [
    (0.3, 0.4, 1.2),
    (0.3 + 0.01j, -0.5, 0.8 + 0.02j),  # absorbing medium
    (0.0, 0.0, 1.5),  # polar axis, forward
    (0.0, 0.0, -0.9 + 0.05j),  # polar axis, backward
    (-1.1, 0.2, -0.4),
]


@pytest.mark.parametrize("k", WAVES)
@pytest.mark.parametrize("helicity", [True, False])
def test_plane_wave_rebuilt_from_spherical_expansion(k, helicity):
    r, rq = np.array([0.7, -0.4, 0.9]), np.array([0.1, 0.2, -0.3])
    d = r - rq
    knorm = np.sqrt(np.sum(np.asarray(k) ** 2))
    rad = np.linalg.norm(d)
    theta, phi = np.arccos(d[2] / rad), np.arctan2(d[1], d[0])
    modes = spherical_modes(int(abs(knorm) * rad) + 25)
    ls, ms, ps = (np.array([m[i] for m in modes]) for i in (1, 2, 3))
    waves = regular_spherical_waves(ls, ms, ps, knorm * rad, theta, phi, helicity)
    for pol in (0, 1):
        c, _ = native.plane_expansion(modes, [tuple(rq)], [k], [pol], helicity, False)
        assert c.shape == (len(modes), 1) and c.flags.f_contiguous
        rebuilt = spherical_to_cartesian(np.sum(c[:, 0, None] * waves, 0), theta, phi)
        assert_close(rebuilt, plane_wave(k, pol, helicity, r), 0, 2e-14)


@pytest.mark.parametrize("k", [(0.3, 0.4, 1.2), (0.3 + 0.01j, -0.5 + 0.02j, 0.8), (1.1, 0.0, -0.5)])
@pytest.mark.parametrize("helicity", [True, False])
def test_plane_wave_rebuilt_from_cylindrical_expansion(k, helicity):
    r, rq = np.array([0.7, -0.4, 0.9]), np.array([0.1, 0.2, -0.3])
    d = r - rq
    kz = k[2].real if isinstance(k[2], complex) else k[2]
    knorm = np.sqrt(np.sum(np.asarray(k) ** 2))
    krho = np.sqrt(knorm * knorm - kz * kz)
    rho, phi = np.hypot(d[0], d[1]), np.arctan2(d[1], d[0])
    mmax = int(abs(krho) * rho) + 25
    modes = [(0, kz, m, p) for m in range(-mmax, mmax + 1) for p in (1, 0)]
    ms, ps = (np.array([m[i] for m in modes]) for i in (2, 3))
    if helicity:
        waves = native.vcw_rA(kz, ms, krho * rho, phi, d[2], knorm, ps)
    else:
        waves = np.where((ps == 0)[:, None], native.vcw_rM(kz, ms, krho * rho, phi, d[2]),
                         native.vcw_rN(kz, ms, krho * rho, phi, d[2], knorm))
    for pol in (0, 1):
        c, _ = native.cylindrical_plane_expansion(modes, [tuple(rq)], [k], [pol], helicity, False)
        rebuilt = cylindrical_to_cartesian(np.sum(c[:, 0, None] * waves, 0), phi)
        assert_close(rebuilt, plane_wave(k, pol, helicity, r), 0, 2e-14)


def test_axis_couples_only_first_orders_and_helicity_mismatch_is_zero():
    modes = spherical_modes(4)
    c, _ = native.plane_expansion(modes, [(0, 0, 0)], [(0, 0, 2.0), (0, 0, -2.0)], [1, 0], True, False)
    for i, (_, l, m, p) in enumerate(modes):
        if abs(m) != 1:
            assert np.all(c[i] == 0)
    pols = np.array([m[3] for m in modes])
    assert np.all(c[pols == 0, 0] == 0) and np.all(c[pols == 1, 1] == 0)
    # the parity basis couples both polarizations (tau and pi)
    cp, _ = native.plane_expansion(modes, [(0, 0, 0)], [(0.3, 0.1, 2.0)], [1], False, False)
    assert np.count_nonzero(cp[pols == 0]) > 0 and np.count_nonzero(cp[pols == 1]) > 0


def test_shared_labels_differ_only_by_phase():
    rng = np.random.default_rng(3)
    positions = [tuple(p) for p in rng.standard_normal((1000, 3))]
    modes = [(q, 2, -1, 1) for q in range(1000)]
    k = (0.3 + 0.1j, -0.2, 0.7)
    c, _ = native.plane_expansion(modes, positions, [k], [1], False, False)
    angular = c[:, 0] / np.exp(1j * np.asarray(positions) @ np.asarray(k))
    assert_close(angular, np.full(1000, angular[0]), 1e-13)


def test_cylindrical_axial_match_is_relative():
    kz = 0.75
    near = kz * (1 + 2.0**-50)
    far = kz * (1 + 2.0**-46)
    modes = [(0, kz, 1, 0), (0, near, 1, 0), (0, far, 1, 0), (0, kz, 1, 1)]
    c, _ = native.cylindrical_plane_expansion(modes, [(0, 0, 0)], [(0.3, 0.4, kz)], [0], False, False)
    assert c[0, 0] != 0 and c[1, 0] == c[0, 0] and c[2, 0] == 0 and c[3, 0] == 0


def test_polarizations_fixed_vectors_and_bytes():
    modes, k = spherical_modes(2), [(0.3, 0.4, 1.2), (-0.2, 0.1, 0.9)]
    a, _ = native.plane_expansion(modes, [(0, 0, 0)], k, [0, 1], True, False)
    b, _ = native.plane_expansion(modes, [(0, 0, 0)], k, b"\x00\x01", True, True)
    c, _ = native.plane_expansion(modes, [(0, 0, 0)], k, bytearray([0, 1]), True, False)
    assert np.array_equal(a, b) and np.array_equal(a, c)
    # a complex kz is fine in a spherical basis
    native.plane_expansion(modes, [(0, 0, 0)], [(0.3, 0.4, 1 + 0.5j)], [0], True, False)


@pytest.mark.parametrize(
    "call, exception, text",
    [
        (lambda: native.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [], [], True, False), ValueError,
         INPUTS_MESSAGE),
        (lambda: native.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 1)], [2], True, False), ValueError,
         INPUTS_MESSAGE),
        (lambda: native.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 1), (1, 0, 0)], [1], True, False),
         ValueError, INPUTS_MESSAGE),
        (lambda: native.cylindrical_plane_expansion([(0, 1.0, 0, 0)], [(0, 0, 0)], [(0, 0, 1 + 0.5j)], [0], True,
                                                    False), ValueError, INPUTS_MESSAGE),
        (lambda: native.plane_expansion([(0, 1, 2, 0)], [(0, 0, 0)], [(0, 0, 1)], [0], True, False), ValueError,
         "invalid spherical mode"),
        (lambda: native.plane_expansion([(1, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 1)], [0], True, False), ValueError,
         "basis position index outside positions"),
        (lambda: native.plane_expansion([], [(0, 0, 0)], [(0, 0, 1)], [0], True, False), ValueError,
         "basis must be nonempty with finite positions"),
        (lambda: native.cylindrical_plane_expansion([(0, 1.0, 129, 0)], [(0, 0, 0)], [(0, 0, 1)], [0], True, False),
         ValueError, "require finite kz, |m| <= 128 and polarization 0 or 1"),
        (lambda: native.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 1), (np.nan, 0, 1)], [0, 0], True,
                                        False), ValueError, "wavevector must be finite"),
        (lambda: native.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [(1, 0, 1j)], [0], True, False), ValueError,
         "wavevector must have nonzero algebraic norm"),
        (lambda: native.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [(1, 1j, 0)], [0], True, False), ValueError,
         "undefined polarization for a null transverse vector"),
        (lambda: native.plane_expansion([(0, 1, 0)], [(0, 0, 0)], [(0, 0, 1)], [0], True, False), ValueError,
         "expected tuple of length 4, but got tuple of length 3"),
        (lambda: native.plane_expansion([(0, 1, 0, 0)], [(0, 0)], [(0, 0, 1)], [0], True, False), ValueError,
         "expected a sequence of length 3 (got 2)"),
    ],
)
def test_expansion_errors(call, exception, text):
    with raises_exactly(exception, text):
        call()


@pytest.mark.parametrize(
    "call, exception",
    [
        (lambda: native.plane_expansion([[0, 1, 0, 0]], [(0, 0, 0)], [(0, 0, 1)], [0], True, False), TypeError),
        (lambda: native.plane_expansion("abcd", [(0, 0, 0)], [(0, 0, 1)], [0], True, False), TypeError),
        (lambda: native.plane_expansion([(-1, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 1)], [0], True, False),
         OverflowError),
        (lambda: native.plane_expansion([(0, 1, 0, 256)], [(0, 0, 0)], [(0, 0, 1)], [0], True, False),
         OverflowError),
        (lambda: native.plane_expansion([(0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 1)], [0], 1, False), TypeError),
    ],
)
def test_expansion_argument_errors(call, exception):
    with pytest.raises(exception):
        call()


# ---- derivatives ---------------------------------------------------------------

POSITIONS = [(0.1, 0.2, -0.3), (-0.5, 0.4, 0.6)]
SPHERICAL = [(q, l, m, p) for q in (0, 1) for l in (1, 2, 3) for m in range(-l, l + 1) for p in (0, 1)]
CYLINDRICAL = [(q, kz, m, p) for q in (0, 1) for kz in (0.8, -0.3) for m in range(-3, 4) for p in (0, 1)]


def record(cylindrical, positions, vectors, pols, helicity, fixed=False):
    f = native.cylindrical_plane_expansion if cylindrical else native.plane_expansion
    modes = CYLINDRICAL if cylindrical else SPHERICAL
    return f(modes, [tuple(p) for p in positions], [tuple(v) for v in vectors], pols, helicity, fixed)


def wave_vectors(cylindrical):
    k = np.array([[0.3 + 0.05j, 0.4 - 0.02j, 0.8], [-0.6 + 0.1j, 0.2, -0.3]])
    if not cylindrical:
        k[:, 2] += 0.03j
    return k


def fourth_order(f, h):
    return (8 * (f(h) - f(-h)) - (f(2 * h) - f(-2 * h))) / (12 * h)


@pytest.mark.parametrize("cylindrical", [False, True])
@pytest.mark.parametrize("helicity", [False, True])
def test_pushforward_matches_central_differences(cylindrical, helicity):
    rng = np.random.default_rng(11)
    r0, k0, pols = np.array(POSITIONS), wave_vectors(cylindrical), [1, 0]
    dr = rng.standard_normal(r0.shape)
    dk = rng.standard_normal(k0.shape) + 1j * rng.standard_normal(k0.shape)
    if cylindrical:
        dk[:, 2] = 0  # kz is a label of the cylindrical modes
    _, ctx = record(cylindrical, r0, k0, pols, helicity)
    t = ctx.pushforward(dr, dk)
    assert t.flags.f_contiguous
    fd = fourth_order(lambda h: record(cylindrical, r0 + h * dr, k0 + h * dk, pols, helicity)[0], 1e-4)
    assert_close(t, fd, 0, 1e-9 * np.abs(fd).max())
    if cylindrical:  # a kz tangent changes nothing
        dk2 = dk.copy()
        dk2[:, 2] = 1.7
        assert np.array_equal(ctx.pushforward(dr, dk2), t)


@pytest.mark.parametrize("cylindrical", [False, True])
@pytest.mark.parametrize("fixed", [False, True])
def test_pullback_is_adjoint_of_pushforward(cylindrical, fixed):
    rng = np.random.default_rng(12)
    r0, k0 = np.array(POSITIONS), wave_vectors(cylindrical)
    c, ctx = record(cylindrical, r0, k0, [0, 1], True, fixed)
    dr = rng.standard_normal(r0.shape)
    dk = rng.standard_normal(k0.shape) + 1j * rng.standard_normal(k0.shape)
    g = rng.standard_normal(c.shape) + 1j * rng.standard_normal(c.shape)
    t = ctx.pushforward(dr, dk)
    gr, gk = ctx.pullback(g)
    assert gr.shape == (2, 3) and gr.dtype == np.float64 and gk.shape == (2, 3) and gk.dtype == np.complex128
    lhs = np.real(np.vdot(g, t))
    rhs = np.sum(gr * dr) + np.real(np.vdot(gk, dk))
    assert abs(lhs - rhs) <= 1e-12 * abs(lhs)
    if fixed:
        assert np.all(gk == 0)
        assert np.array_equal(t, ctx.pushforward(dr, np.zeros_like(dk)))
    if cylindrical:
        assert np.all(gk[:, 2] == 0)


def test_polar_axis_derivatives():
    modes, pos = SPHERICAL, [tuple(p) for p in POSITIONS]
    k = [(0, 0, 1.2), (0.3, 0.1, 0.5)]
    _, ctx = native.plane_expansion(modes, pos, k, [0, 1], True, False)
    dr = np.ones((2, 3))
    dk = np.array([[0, 0, 0], [1, 1, 1]], complex)
    ctx.pushforward(dr, dk)  # the axis wave does not move: values form
    with raises_exactly(ValueError, AXIS_MESSAGE):
        ctx.pushforward(dr, np.ones((2, 3)))
    g = np.ones((len(modes), 2), complex)
    with raises_exactly(ValueError, AXIS_MESSAGE):
        ctx.pullback(g)
    _, fixed = native.plane_expansion(modes, pos, k, [0, 1], True, True)
    fixed.pushforward(dr, np.ones((2, 3)))
    assert np.all(fixed.pullback(g)[1] == 0)
    # cylindrical basis: a wave on the axis moved only along kz takes the values form
    _, cyl = native.cylindrical_plane_expansion([(0, 1.2, 1, 0)], [(0, 0, 0)], [(0, 0, 1.2)], [0], True, False)
    cyl.pushforward([[0.1, 0, 0]], [[0, 0, 1]])


def test_tangent_and_cotangent_errors():
    c, ctx = record(False, np.array(POSITIONS), wave_vectors(False), [0, 1], True)
    n_modes = c.shape[0]
    with raises_exactly(ValueError, "invalid plane-expansion tangents"):
        ctx.pushforward(np.zeros((3, 3)), np.zeros((2, 3)))
    with raises_exactly(ValueError, "invalid plane-expansion tangents"):
        ctx.pushforward(np.zeros((2, 3)), np.full((2, 3), np.nan))
    with raises_exactly(ValueError, "position tangent must have shape (N, 3)"):
        ctx.pushforward(np.zeros((2, 2)), np.zeros((2, 3)))
    with raises_exactly(ValueError, "wavevector tangent must have shape (N, 3)"):
        ctx.pushforward(np.zeros((2, 3)), np.zeros((2, 4)))
    with raises_exactly(ValueError, "tangent of a real input must be real"):
        ctx.pushforward(np.full((2, 3), 1j), np.zeros((2, 3)))
    with raises_exactly(ValueError, f"cotangent must be finite with shape ({n_modes}, 2)"):
        ctx.pullback(np.zeros((2, n_modes)))
    bad = np.zeros((n_modes, 2), complex)
    bad[3, 1] = np.nan
    with raises_exactly(ValueError, f"cotangent must be finite with shape ({n_modes}, 2)"):
        ctx.pullback(bad)


def test_results_do_not_depend_on_threads():
    rng = np.random.default_rng(4)
    k = rng.standard_normal((64, 3)) + 0.05j * rng.standard_normal((64, 3))
    pols = list(rng.integers(0, 2, 64))
    dr = rng.standard_normal((2, 3))
    dk = rng.standard_normal((64, 3)) + 0j
    results = []
    for count in (1, 8):
        with threads(count):
            c, ctx = record(False, np.array(POSITIONS), k, pols, False)
            g = np.conj(c)
            results.append((c, ctx.pushforward(dr, dk), *ctx.pullback(g)))
    for a, b in zip(*results):
        assert np.array_equal(a, b)
    # the lowest failing wave is reported
    bad = k.copy()
    bad[40] = (1, 1j, 0)
    bad[10] = (np.inf, 0, 0)
    with threads(8), raises_exactly(ValueError, "wavevector must be finite"):
        record(False, np.array(POSITIONS), bad, pols, False)


# ---- saved state ---------------------------------------------------------------


def test_state_sizes_and_round_trip():
    state_size = native.PlaneExpansionContext._state_spec
    assert state_size(2, 1, 3) == 232 and state_size(2, 1, 3, True) == 240 and state_size(2, 1, 3, cylindrical=False) == 232
    _, s = native.plane_expansion([(0, 1, 0, 0), (0, 2, 1, 1)], [(0.5, 0, 0)], [(0, 0, 1)] * 3, [0, 1, 1], True,
                                  False)
    _, c = native.cylindrical_plane_expansion([(0, 1.0, 0, 0), (0, 1.0, 1, 1)], [(0.5, 0, 0)],
                                              [(0.2, 0, 1.0 - 0j)] * 3, [0, 1, 1], False, True)
    for ctx, size in ((s, 232), (c, 240)):
        state = ctx._state()
        assert state.dtype == np.uint8 and state.ndim == 1 and len(state) == size
        again = native.PlaneExpansionContext._from_state(state)
        assert np.array_equal(again._state(), state)
    with raises_exactly(ValueError, INVALID_STATE):
        state_size(2**60, 0, 0)
    with raises_exactly(ValueError, INVALID_STATE):
        state_size(0, 0, 2**60)


def expansion_state(n=2, kz_imag=0.0, cylindrical=True):
    """Saved bytes of an expansion with one mode at one position."""
    out = struct.pack("<QBBB", n, 1, 0, 1 if cylindrical else 0)
    if cylindrical:
        out += struct.pack("<QQdiB", 1, 0, 0.5, 1, 0)
    else:
        out += struct.pack("<QQIiB", 1, 0, 1, 0, 0)
    out += struct.pack("<Q3d", 1, 0.0, 0.0, 0.0)
    for _ in range(n):
        out += struct.pack("<6d", 0.3, 0.0, 0.4, 0.0, 0.5, kz_imag)
    return out + bytes(n)


def from_bytes(data):
    return native.PlaneExpansionContext._from_state(np.frombuffer(data, np.uint8).copy())


def test_reader_accepts_own_layout_and_signed_zero():
    for data in (expansion_state(), expansion_state(kz_imag=-0.0), expansion_state(cylindrical=False, kz_imag=0.3)):
        assert bytes(from_bytes(data)._state()) == data


@pytest.mark.parametrize(
    "mutate",
    [
        lambda b: b"",
        lambda b: b[:7],
        lambda b: struct.pack("<Q", 10**6) + b[8:],  # n larger than the bytes allow
        lambda b: b[:8],
        lambda b: b[:8] + b"\x02" + b[9:],  # helicity flag
        lambda b: b[:9],
        lambda b: b[:9] + b"\x02" + b[10:],  # fixed_vectors flag
        lambda b: b[:10] + b"\x02" + b[11:],  # basis kind
        lambda b: struct.pack("<Q", 0) + b[8:],  # no plane wave
        lambda b: b + b"\x00",
        lambda b: b[:-1],
        lambda b: b[:-1] + b"\x02",  # polarization
        lambda b: expansion_state(kz_imag=1e-300),  # complex kz with a cylindrical basis
        lambda b: expansion_state(kz_imag=np.nan, cylindrical=False),
    ],
)
def test_reader_refuses_malformed_states(mutate):
    with raises_exactly(ValueError, INVALID_STATE):
        from_bytes(mutate(expansion_state()))


def test_reader_reports_basis_validation_and_layout():
    data = bytearray(expansion_state())
    struct.pack_into("<i", data, 11 + 8 + 8 + 8, 200)  # |m| > 128
    basis_message = "require finite kz, |m| <= 128 and polarization 0 or 1"
    # the basis is read after the count bound and the flags, before the wave count and the length
    for mutate, text in [
        (lambda b: b, basis_message),
        (lambda b: struct.pack("<Q", 0) + b[8:], basis_message),
        (lambda b: b + b"\x00", basis_message),
        (lambda b: struct.pack("<Q", 10**6) + b[8:], INVALID_STATE),
        (lambda b: b[:8] + b"\x02" + b[9:], INVALID_STATE),
    ]:
        with raises_exactly(ValueError, text):
            from_bytes(mutate(bytes(data)))
    strided = np.zeros(2 * len(expansion_state()), np.uint8)[::2]
    with raises_exactly(TypeError, "The given array is not contiguous or is misaligned."):
        native.PlaneExpansionContext._from_state(strided)
