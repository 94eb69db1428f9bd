"""Fields of multipole coefficients and the field-sampling operator: against
sums of the module's vector-wave ufuncs, plane waves through their expansion,
operator layout, saved states and thread-count independence."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_close, raises_exactly, threads

SQRT_HALF = 0.7071067811865476


def sph_to_car(d, v):
    r = np.linalg.norm(d)
    theta = np.arccos(d[2] / r) if r > 0 else 0.0
    phi = np.arctan2(d[1], d[0])
    st, ct, sp, cp = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    er = np.array([st * cp, st * sp, ct])
    et = np.array([ct * cp, ct * sp, -st])
    ep = np.array([-sp, cp, 0.0])
    return v[0] * er + v[1] * et + v[2] * ep, (r, theta, phi)


def spherical_reference(modes, positions, coefficients, points, ks, helicity, singular):
    prefix = "vsw_" if singular else "vsw_r"
    chiral = ks[0] != ks[1]
    out = np.zeros((len(points), 3), complex)
    for i, x in enumerate(points):
        for (p, l, m, pol), c in zip(modes, coefficients):
            k = ks[pol] if chiral else ks[0]
            d = np.asarray(x) - np.asarray(positions[p])
            _, (r, theta, phi) = sph_to_car(d, np.zeros(3))
            if helicity:
                v = getattr(native, prefix + "A")(l, m, k * r, theta, phi, pol)
            else:
                v = getattr(native, prefix + ("N" if pol else "M"))(l, m, k * r, theta, phi)
            out[i] += c * sph_to_car(d, v)[0]
    return out


def cylindrical_reference(modes, positions, coefficients, points, ks, helicity, singular):
    prefix = "vcw_" if singular else "vcw_r"
    chiral = ks[0] != ks[1]
    out = np.zeros((len(points), 3), complex)
    for i, x in enumerate(points):
        for (p, kz, m, pol), c in zip(modes, coefficients):
            k = ks[pol] if chiral else ks[0]
            krho = np.sqrt(complex(k) ** 2 - kz ** 2)
            krho = -krho if krho.imag < 0 else krho
            d = np.asarray(x) - np.asarray(positions[p])
            rho, phi = np.hypot(d[0], d[1]), np.arctan2(d[1], d[0])
            if helicity:
                v = getattr(native, prefix + "A")(kz, m, krho * rho, phi, d[2], k, pol)
            else:
                args = (kz, m, krho * rho, phi, d[2]) + ((k,) if pol else ())
                v = getattr(native, prefix + ("N" if pol else "M"))(*args)
            e_rho = np.array([np.cos(phi), np.sin(phi), 0.0])
            e_phi = np.array([-np.sin(phi), np.cos(phi), 0.0])
            out[i] += c * (v[0] * e_rho + v[1] * e_phi + v[2] * np.array([0, 0, 1.0]))
    return out


def full(lmax, positions=1):
    return [(p, l, m, pol) for p in range(positions) for l in range(1, lmax + 1)
            for m in range(-l, l + 1) for pol in (0, 1)]


POINTS = np.array([[0.9, -0.4, 1.3], [-1.7, 0.6, 0.2], [0.35, 2.1, -0.8], [0.0, 0.0, 0.6]])

SPHERICAL_CASES = {
    # contiguous complete bases: solid-harmonic tables, one Hankel sweep per group
    "table-regular": (full(4, 2), [(0, 0, 0), (0.2, -0.1, 0.3)], (1.3, 1.3), False, False),
    "table-outgoing": (full(4, 2), [(0, 0, 0), (0.2, -0.1, 0.3)], (1.3 + 0.1j, 1.3 + 0.1j), False, True),
    # interleaved positions (split runs) and a degree gap: direct harmonics, no range
    "split-gap-chiral": ([(p, l, m, pol) for l in (1, 4, 5) for m in range(-l, l + 1, 2)
                          for p in (0, 1) for pol in (0, 1)],
                         [(0.1, 0, 0), (0, 0.5, -0.2)], (1.1, 1.6 + 0.05j), True, True),
    "helicity-regular": (full(3), [(0.1, 0.1, 0.1)], (0.8, 1.2), True, False),
}


@pytest.mark.parametrize("case", sorted(SPHERICAL_CASES))
def test_spherical_field_is_the_sum_of_vector_waves(case):
    modes, positions, ks, helicity, singular = SPHERICAL_CASES[case]
    c = np.random.default_rng(3).standard_normal((len(modes), 2)) @ np.array([1, 1j])
    values, ctx = native.field(modes, positions, c, POINTS, ks, helicity, singular)
    assert type(ctx).__name__ == "FieldContext"
    assert_close(values, spherical_reference(modes, positions, c, POINTS, ks, helicity, singular), 1e-11, 1e-13)
    op, octx = native.field_operator(modes, positions, POINTS, ks, helicity, singular)
    assert op.shape == (len(POINTS), 3, len(modes))
    assert op.strides == (48, 16, 48 * len(POINTS))
    assert_close(op @ c, values, 1e-12, 1e-14)


CYLINDRICAL_CASES = {
    "parity-regular": ([(p, kz, m, pol) for p in (0, 1) for kz in (0.3, -0.7) for m in range(-3, 4)
                        for pol in (0, 1)], [(0.0, 0.0, 0.0), (0.4, -0.3, 0.0)], (1.2, 1.2), False, False),
    "helicity-outgoing": ([(p, kz, m, pol) for p in (0, 1) for kz in (0.3, 1.5) for m in range(-2, 3)
                           for pol in (0, 1)], [(0.1, 0.2, 0.0), (0.4, -0.3, 0.5)], (1.2 + 0.1j, 0.9 + 0.1j),
                          True, True),
}


@pytest.mark.parametrize("case", sorted(CYLINDRICAL_CASES))
def test_cylindrical_field_is_the_sum_of_vector_waves(case):
    modes, positions, ks, helicity, singular = CYLINDRICAL_CASES[case]
    c = np.random.default_rng(4).standard_normal((len(modes), 2)) @ np.array([1, 1j])
    points = POINTS[:3]
    values, _ = native.cylindrical_field(modes, positions, c, points, ks, helicity, singular)
    assert_close(values, cylindrical_reference(modes, positions, c, points, ks, helicity, singular), 1e-11, 1e-13)
    op, octx = native.cylindrical_field_operator(modes, positions, points, ks, helicity, singular)
    assert type(octx).__name__ == "FieldOperatorContext"
    assert_close(op @ c, values, 1e-12, 1e-14)


def test_regular_cylindrical_waves_on_their_axis():
    modes = [(0, 0.4, m, pol) for m in range(-2, 3) for pol in (0, 1)]
    points = np.array([[0.0, 0.0, 0.3], [1e-9, -2e-9, 0.7]])
    op, _ = native.cylindrical_field_operator(modes, [(0, 0, 0)], points, (1.0, 1.0), False, False)
    assert np.isfinite(op).all()
    for j, (_, _, m, pol) in enumerate(modes):
        if abs(m) > 1:
            assert np.abs(op[0, :, j]).max() == 0.0
    assert_close(op[1].T, np.array([cylindrical_reference([md], [(0, 0, 0)], [1.0], points[1:], (1.0, 1.0),
                                                          False, False)[0] for md in modes]), 1e-9, 1e-12)
    with raises_exactly(ValueError, "outgoing cylindrical wave is singular on the axis"):
        native.cylindrical_field_operator(modes, [(0, 0, 0)], points, (1.0, 1.0), False, True)


def test_plane_wave_through_its_expansion():
    lmax = 22
    modes = full(lmax)
    k = 1.1
    vector = np.array([[k * 0.48, -k * 0.6, k * 0.64]], complex)
    coefficients, _ = native.plane_expansion(modes, [(0, 0, 0)], vector, [1], True, True)
    points = np.array([[0.3, -0.2, 0.5], [-0.7, 0.4, 0.1], [0.2, 0.9, -0.6]])
    values, _ = native.field(modes, [(0, 0, 0)], np.ascontiguousarray(coefficients[:, 0]), points, (k, k),
                             True, False)
    expected, _ = native.plane_field(vector, [1], points, np.array([1.0 + 0j]), True, True)
    assert_close(values, expected, 1e-11, 1e-12)


def test_results_do_not_depend_on_the_thread_count():
    modes = full(5, 2)
    positions = [(0, 0, 0), (0.5, 0, 0.2)]
    points = np.random.default_rng(9).standard_normal((301, 3)) * 2
    c = np.random.default_rng(2).standard_normal(len(modes)) + 0j
    results = []
    for n in (1, 8):
        with threads(n):
            values, _ = native.field(modes, positions, c, points, (1.0, 1.0), False, True)
            op, _ = native.field_operator(modes, positions, points, (1.0, 1.0), False, True)
            results.append((values, op))
    assert np.array_equal(results[0][0], results[1][0])
    assert np.array_equal(results[0][1], results[1][1])


def test_saved_states():
    modes = [(0, 1, 0, 0)]
    one = np.array([[1.0, 0.5, 0.2]])
    _, ctx = native.field(modes, [(0, 0, 0)], np.array([1.0 + 0j]), one, (1.0, 1.0), False, False)
    _, octx = native.field_operator(modes, [(0, 0, 0)], one, (1.0, 1.0), False, False)
    _, cctx = native.cylindrical_field([(0, 0.2, 1, 1)], [(0, 0, 0)], np.array([1.0 + 0j]), one, (1.0, 1.0),
                                       False, False)
    _, coctx = native.cylindrical_field_operator([(0, 0.2, 1, 1)], [(0, 0, 0)], one, (1.0, 1.0), False, False)
    assert [len(x._state()) for x in (octx, coctx, ctx, cctx)] == [124, 128, 140, 144]
    assert native.FieldContext._state_spec(0, 0, 0, False) == 59
    assert native.FieldContext._state_spec(2, 1, 3, False) == 221
    assert native.FieldOperatorContext._state_spec(2, 1, 3, False) == 189
    with raises_exactly(ValueError, "invalid native derivative state"):
        native.FieldContext._state_spec(2**60, 0, 0, False)
    with pytest.raises(OverflowError):
        native.FieldContext._state_spec(-1, 0, 0, False)
    for cls, c in ((native.FieldContext, ctx), (native.FieldContext, cctx),
                   (native.FieldOperatorContext, octx), (native.FieldOperatorContext, coctx)):
        state = c._state()
        back = cls._from_state(state)
        assert type(back) is cls
        assert np.array_equal(back._state(), state)
        for bad in (state[:-1], np.append(state, np.uint8(0)), state[:8]):
            with raises_exactly(ValueError, "invalid native derivative state"):
                cls._from_state(bad)
        with raises_exactly(TypeError, "The given array is not contiguous or is misaligned."):
            cls._from_state(np.repeat(state, 2)[::2])
    state = ctx._state()
    with raises_exactly(ValueError, "invalid native derivative state"):
        native.FieldOperatorContext._from_state(state)
    nan = state.copy()
    nan[124:132] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    with raises_exactly(ValueError, "require one finite field coefficient per mode"):
        native.FieldContext._from_state(nan)
    inf = state.copy()
    inf[-40:-32] = np.frombuffer(np.float64(np.inf).tobytes(), np.uint8)
    with raises_exactly(ValueError, "field points must be finite"):
        native.FieldContext._from_state(inf)
    for offset in (8, 124 - 24 - 2, 124 - 24 - 1):  # kind, helicity and singular bytes
        bad = state.copy()
        bad[offset] = 2
        with raises_exactly(ValueError, "invalid native derivative state"):
            native.FieldContext._from_state(bad)


@pytest.mark.parametrize("call, text", [
    (lambda: native.field([(0, 1, 0, 0)], [(0, 0, 0)], np.array([np.inf * 1j]), POINTS, (1, 1), False, False),
     "require one finite field coefficient per mode"),
    (lambda: native.field([], [(0, 0, 0)], np.zeros(0, complex), POINTS, (1, 1), False, False),
     "basis must be nonempty with finite positions"),
    (lambda: native.field_operator([(0, -1, 0, 0)], [(0, 0, 0)], POINTS, (1, 1), False, False),
     "invalid spherical mode"),
    (lambda: native.field_operator([(1, 1, 0, 0)], [(0, 0, 0)], POINTS, (1, 1), False, False),
     "basis position index outside positions"),
    (lambda: native.field_operator([(0, 1, 0, 0)], [(0, 0, 0)], POINTS * np.nan, (1, 1), False, False),
     "field points must be finite"),
    (lambda: native.field_operator([(0, 1, 0, 0)], [(0, 0, 0)], POINTS, (1, 2), False, False),
     "parity polarization requires equal wavenumbers (an achiral medium)"),
    (lambda: native.field_operator([(0, 1, 0, 0)], [(0, 0, 0)], POINTS, (0, 0), True, False),
     "medium wavenumbers must be finite and nonzero"),
    (lambda: native.cylindrical_field_operator([(0, 0.1, 200, 0)], [(0, 0, 0)], POINTS, (1, 1), False, False),
     "require finite kz, |m| <= 128 and polarization 0 or 1"),
    (lambda: native.field_operator([(0, 1, 0, 0)], [(0, 0, 0)], POINTS[:, :2].copy(), (1, 1), False, False),
     "points must have shape (N, 3)"),
    (lambda: native.field_operator([(0, 1, 0, 0)], [(0, 0, 0)], np.array([[0.0, 0, 0]]), (1, 1), False, True),
     "outgoing spherical waves are singular at zero"),
])
def test_errors(call, text):
    with raises_exactly(ValueError, text):
        call()


def test_empty_point_sets_and_argument_types():
    values, ctx = native.field(full(1), [(0, 0, 0)], np.ones(6, complex), np.zeros((0, 3)), (1, 1), False, False)
    assert values.shape == (0, 3)
    assert len(ctx._state()) == native.FieldContext._state_spec(6, 1, 0, False)
    op, _ = native.field_operator(full(1), [(0, 0, 0)], np.zeros((0, 3)), (1, 1), False, False)
    assert op.shape == (0, 3, 6)
    with pytest.raises(TypeError):
        native.field(full(1), [(0, 0, 0)], np.ones(6), POINTS, (1, 1), False, False)
    with pytest.raises(TypeError):
        native.field_operator([[0, 1, 0, 0]], [(0, 0, 0)], POINTS, (1, 1), False, False)
    with raises_exactly(ValueError, "expected tuple of length 4, but got tuple of length 3"):
        native.field_operator([(0, 1, 0)], [(0, 0, 0)], POINTS, (1, 1), False, False)
    with raises_exactly(ValueError, "expected a sequence of length 2 (got 3)"):
        native.field_operator([(0, 1, 0, 0)], [(0, 0, 0)], POINTS, (1, 1, 1), False, False)
