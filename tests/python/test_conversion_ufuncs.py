"""Element-wise conversion and rotation ufuncs.

What users need of them is that the conventions of all kernels fit together,
so the values are checked by composition: plane waves rebuilt from the
module's regular vector waves, the channel blocks of periodic arrays, the
cylindrical wave as an average of plane waves, the Wigner D function and the
rotation group."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import raises_exactly, threads
from test_plane_expansion import regular_spherical_waves, spherical_to_cartesian

PW_TO_SW = {True: native.pw_to_sw_h, False: native.pw_to_sw_p}

E_LABELS = "invalid integer wave labels"
E_MODE = "invalid spherical mode"
E_POL = "polarization must be 0 or 1"
E_ORDER = "invalid order"
E_CW_MODE = "require finite kz, |m| <= 128 and polarization 0 or 1"
E_FINITE_K = "wavevector must be finite"
E_NULL = "undefined polarization for a null transverse vector"
E_NORM = "wavevector must have nonzero algebraic norm"
E_CW_WAVE = "finite wavevector, real axial component and polarization 0/1 required"


@pytest.fixture(autouse=True)
def default_threads():
    native.set_num_threads(None)
    yield
    native.set_num_threads(None)


def spherical_modes(lmax):
    ls, ms, ps = zip(*[(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (0, 1)])
    return np.array(ls), np.array(ms), np.array(ps)


# ---- plane waves -----------------------------------------------------------------

@pytest.mark.parametrize("k", [
    (0.3, 0.4, 1.2),
    (-1.1, 0.2, -0.4),
    (0.3 + 0.01j, -0.5 + 0.02j, 0.8 + 0.03j),  # lossy medium
    (0.0, 0.0, 1.5),                           # along +z
    (0.0, 0.0, -0.9 + 0.05j),                  # along -z, lossy
])
@pytest.mark.parametrize("helicity", [True, False])
def test_plane_wave_rebuilt_from_regular_spherical_waves(k, helicity):
    r = np.array([0.7, -0.4, 0.9])
    rad = np.linalg.norm(r)
    theta, phi = np.arccos(r[2] / rad), np.arctan2(r[1], r[0])
    kvec = np.asarray(k)
    knorm = np.sqrt(np.sum(kvec * kvec))
    ls, ms, ps = spherical_modes(int(abs(knorm) * rad) + 25)
    waves = regular_spherical_waves(ls, ms, ps, knorm * rad, theta, phi, helicity)
    for pol in (0, 1):
        c = PW_TO_SW[helicity](ls, ms, ps, *k, pol)
        rebuilt = spherical_to_cartesian(np.sum(c[:, None] * waves, 0), theta, phi)
        expected = np.array(native.plane_polarization(list(k), pol, helicity)) * np.exp(1j * kvec @ r)
        assert np.abs(rebuilt - expected).max() <= 1e-10, (pol, np.abs(rebuilt - expected).max())
        if helicity:
            assert np.all(c[ps != pol] == 0)


def test_plane_loops_agree_and_the_helicity_zero_comes_last():
    rng = np.random.default_rng(1)
    n = 400
    l = rng.integers(1, 12, n)
    m, ps, pol = rng.integers(-l, l + 1), rng.integers(0, 2, n), rng.integers(0, 2, n)
    k = rng.normal(size=(3, n))
    for f in PW_TO_SW.values():
        assert np.array_equal(f(l, m, ps, *k, pol), f(l, m, ps, *(k + 0j), pol))
    kzcw = np.where(rng.random(n) < 0.5, k[2], 0.3)
    assert np.array_equal(native.pw_to_cw(kzcw, m, ps, *k, pol), native.pw_to_cw(kzcw, m, ps, k[0], k[1] + 0j, k[2], pol))
    assert native.pw_to_sw_p(2, 1, 0, 0.3, 0.2, 1.0, 1) != 0
    assert native.pw_to_sw_h(2, 1, 0, 0.3, 0.2, 1.0, 1) == 0
    with raises_exactly(ValueError, E_NORM):
        native.pw_to_sw_h(2, 1, 0, 0.0, 0.0, 0.0, 1)


def test_to_cw_is_the_jacobi_anger_factor():
    rng = np.random.default_rng(2)
    n = 200
    m, pol = rng.integers(-128, 129, n), rng.integers(0, 2, n)
    kx, ky, kz = rng.normal(size=(3, n))
    got = native.pw_to_cw(kz, m, pol, kx, ky, kz, pol)
    want = 1j ** (m % 4) * np.exp(-1j * m * np.arctan2(ky, kx))
    assert np.abs(got - want).max() <= 1e-12
    assert native.pw_to_cw(-0.0, 3, 1, 0.3, 0.4, 0.0, 1) == pytest.approx(-1j * np.exp(-3j * np.arctan2(0.4, 0.3)))
    # Exact zeros: another axial wavenumber (one ulp), another polarisation,
    # also for a wave vector that would fail were it evaluated.
    assert native.pw_to_cw(1.0, 2, 0, 0.3, 0.4, np.nextafter(1.0, 2.0), 0) == 0
    assert native.pw_to_cw(1.0, 2, 0, 0.3, 0.4, 1.0, 1) == 0
    assert native.pw_to_cw(1.0, 2, 0, 0.0, 0.0, 0.0, 0) == 0


@pytest.mark.parametrize("call, text", [
    # pw_to_sw_h / pw_to_sw_p: labels, plane-wave polarisation, mode, wave vector
    (lambda: native.pw_to_sw_h(2**31, 0, 0, 0.3, 0.4, 1.0, 2), E_LABELS),
    (lambda: native.pw_to_sw_p(1, -2**31 - 1, 0, 0.3, 0.4, 1.0, 0), E_LABELS),
    (lambda: native.pw_to_sw_h(1, 0, 256, 0.3, 0.4, 1.0, 0), E_LABELS),
    (lambda: native.pw_to_sw_p(1, 0, -1, 0.3, 0.4, 1.0, 0), E_LABELS),
    (lambda: native.pw_to_sw_h(0, 0, 0, 0.3, 0.4, 1.0, 2), E_POL),
    (lambda: native.pw_to_sw_p(1, 0, 0, 0.3, 0.4, 1.0, -1), E_POL),
    (lambda: native.pw_to_sw_h(0, 0, 0, 0.3, 0.4, 1.0, 1), E_MODE),
    (lambda: native.pw_to_sw_p(-1, 0, 0, 0.3, 0.4, 1.0, 1), E_MODE),
    (lambda: native.pw_to_sw_h(129, 0, 0, 0.3, 0.4, 1.0, 1), E_MODE),
    (lambda: native.pw_to_sw_p(1, 2, 0, 0.3, 0.4, 1.0, 1), E_MODE),
    (lambda: native.pw_to_sw_h(1, 0, 2, np.nan, 0.4, 1.0, 1), E_MODE),
    (lambda: native.pw_to_sw_h(1, 0, 0, np.nan, 0.4, 1.0, 1), E_FINITE_K),
    (lambda: native.pw_to_sw_p(1, 0, 0, 0.3, np.inf, 1.0, 1), E_FINITE_K),
    (lambda: native.pw_to_sw_h(1, 0, 0, 0.3, 0.4, complex(1, np.nan), 1), E_FINITE_K),
    (lambda: native.pw_to_sw_p(1, 0, 0, 1.0 + 0j, 1j, 1.0, 1), E_NULL),
    (lambda: native.pw_to_sw_h(1, 0, 0, 0.0, 0.0, 0.0, 1), E_NORM),
    (lambda: native.pw_to_sw_p(1, 0, 0, 1.0 + 0j, 0j, 1j, 1), E_NORM),
    # to_cw: order, polarisations, cylindrical mode, wave vector, then the zero rule
    (lambda: native.pw_to_cw(0.5, 2**31, 2, 0.3, 0.4, 0.5, 2), E_ORDER),
    (lambda: native.pw_to_cw(0.5, 129, 2, 0.3, 0.4, 0.5, 0), E_POL),
    (lambda: native.pw_to_cw(0.5, 129, 0, 0.3, 0.4, 0.5, -1), E_POL),
    (lambda: native.pw_to_cw(0.5, 129, 0, 0.3, 0.4, 0.5, 0), E_CW_MODE),
    (lambda: native.pw_to_cw(np.nan, 1, 0, np.nan, 0.4, 0.5, 0), E_CW_MODE),
    (lambda: native.pw_to_cw(0.5, 1, 0, np.nan, 0.4, 0.7, 1), E_CW_WAVE),
    (lambda: native.pw_to_cw(0.5, 1, 0, 0.3, complex(0.4, np.inf), 0.7, 0), E_CW_WAVE),
    (lambda: native.pw_to_cw(0.5, 1, 0, 1.0, 1j, 0.5, 0), E_NULL),
    (lambda: native.pw_to_cw(0.0, 1, 0, 0.0, 0.0, 0.0, 0), E_NORM),
])
def test_plane_wave_errors(call, text):
    with raises_exactly(ValueError, text):
        call()


def test_plane_wave_types():
    # A complex kx or kzpw of to_cw, or a float label, matches no loop.
    with pytest.raises(TypeError):
        native.pw_to_cw(0.5, 1, 0, 0.3 + 0j, 0.4, 0.5, 0)
    with pytest.raises(TypeError):
        native.pw_to_cw(0.5, 1, 0, 0.3, 0.4, 0.5 + 0j, 0)
    with pytest.raises(TypeError):
        native.pw_to_sw_h(1, 1.0, 0, 0.3, 0.4, 0.5, 0)
    # integer wave-vector components reach the float64 loop
    assert native.pw_to_sw_p(1, 1, 0, 1, 0, 1, 0) == native.pw_to_sw_p(1, 1, 0, 1.0, 0.0, 1.0, 0)


# ---- the channels of periodic arrays -------------------------------------------

def channel_axial(k, q2):
    kz = np.sqrt(k * k - q2 + 0j)
    return -kz if (kz.imag < 0 or (kz.imag == 0 and kz.real < 0)) else kz


@pytest.mark.parametrize("helicity, ks, q", [
    (True, (3.0, 3.0), (0.7, -1.1)),               # propagating
    (True, (3.0 + 0.4j, 2.5 + 0.3j), (1.2, 0.5)),  # lossy, chiral
    (True, (2.0, 2.0), (2.2, 1.4)),                # evanescent
    (False, (3.0 + 0.4j, 3.0 + 0.4j), (-2.9, 1.9)),
    (False, (2.0, 2.0), (0.0, 0.0)),               # normal incidence
])
def test_spherical_channel_blocks(helicity, ks, q):
    ls, ms, ps = spherical_modes(6)
    modes = [(0, int(l), int(m), int(p)) for l, m, p in zip(ls, ms, ps)]
    r, area = np.array([0.3, -0.2, 0.1]), 1.3
    expand, _ = native.spherical_channels(modes, [tuple(r)], ks, [q, q], [0, 1], area, helicity, False)
    radiate, _ = native.spherical_channels(modes, [(0, 0, 0)], ks, [q, q], [0, 1], area, helicity, False)
    to_pw = native.sw_periodic_to_pw_h if helicity else native.sw_periodic_to_pw_p
    for c, pol in enumerate((0, 1)):
        kz = channel_axial(ks[pol], q[0] ** 2 + q[1] ** 2)
        for d, s in enumerate((kz, -kz)):
            kvec = np.array([q[0], q[1], s])
            got = PW_TO_SW[helicity](ls, ms, ps, *kvec, pol) * np.exp(1j * kvec @ r)
            want = expand[0, d, :, c]
            assert np.abs(got - want).max() <= 1e-12 * max(1, np.abs(want).max())
            # The lattice's sign of the area does not matter.
            got = to_pw(q[0], q[1], s, pol, ls, ms, ps, -area)
            want = radiate[1, d, :, c]
            assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max()


@pytest.mark.parametrize("helicity, k, kz, kx", [
    (True, 3.0, 0.7, 1.1),
    (True, 3.0 + 0.4j, -0.5, 2.2),  # lossy
    (False, 2.0, 0.3, 2.5),         # evanescent along y
    (False, 2.0 + 0.1j, 1.2, -0.4),
])
def test_cylindrical_channel_blocks(helicity, k, kz, kx):
    modes = [(0, kz, m, p) for m in range(-6, 7) for p in (0, 1)]
    ms, ps = (np.array([mode[i] for mode in modes]) for i in (2, 3))
    r, period = np.array([0.2, 0.1, -0.3]), 0.9
    expand, _ = native.cylindrical_channels(modes, [tuple(r)], (k, k), [(kz, kx)] * 2, [0, 1], period, helicity,
                                            False)
    radiate, _ = native.cylindrical_channels(modes, [(0, 0, 0)], (k, k), [(kz, kx)] * 2, [0, 1], period, helicity,
                                             False)
    ky = channel_axial(np.sqrt(k * k - kz * kz + 0j), kx * kx)
    for c, pol in enumerate((0, 1)):
        for d, s in enumerate((ky, -ky)):
            kvec = np.array([kx, s, kz])
            got = native.pw_to_cw(kz, ms, ps, kx, s, kz, pol) * np.exp(1j * kvec @ r)
            assert np.abs(got - expand[0, d, :, c]).max() <= 1e-12
            got = native.cw_periodic_to_pw(kx, s, kz, pol, kz, ms, ps, -period)
            want = radiate[1, d, :, c]
            assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max()
            assert np.all(got[ps != pol] == 0)


# ---- cylindrical and periodic conversions ----------------------------------------

CW_TO_SW = {True: native.cw_to_sw_h, False: native.cw_to_sw_p}
SW_PERIODIC_TO_CW = {True: native.sw_periodic_to_cw_h, False: native.sw_periodic_to_cw_p}


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("k, kz", [(2.0, 0.7), (2.0, -1.3), (2.0 + 0.3j, 0.4), (1.5 + 0.2j, 2.5)])
def test_cylindrical_wave_is_an_average_of_plane_waves(helicity, k, kz):
    ls, ms, ps = spherical_modes(8)
    krho = np.sqrt(k * k - kz * kz + 0j)
    for pc in (0, 1):
        got = CW_TO_SW[helicity](ls, ms, ps, kz, ms, pc, k)
        want = (-1j) ** (ms % 4) * PW_TO_SW[helicity](ls, ms, ps, krho, 0j, kz + 0j, pc)
        assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max()
        assert np.all(CW_TO_SW[helicity](ls, ms, ps, kz, ms + 1, pc, k) == 0)
        # A chain of spheres along z radiates into the cylindrical wave of its
        # axial wavenumber; the sign of the period does not matter.
        for area in (1.7, -1.7):
            periodic = SW_PERIODIC_TO_CW[helicity](kz, ms, pc, ls, ms, ps, k, area)
            assert np.abs(periodic - (-1.0) ** (ls - ms) * got / (4 * 1.7 * k)).max() <= 1e-14 * np.abs(got).max()
        assert np.all(SW_PERIODIC_TO_CW[helicity](kz, ms + 1, pc, ls, ms, ps, k, 1.7) == 0)


def test_polarisation_rules_of_the_two_bases():
    # In the helicity basis unequal polarisations never couple; the parity
    # basis couples them.
    assert native.cw_to_sw_h(3, 1, 0, 0.4, 1, 1, 2.0) == 0 and native.cw_to_sw_p(3, 1, 0, 0.4, 1, 1, 2.0) != 0
    assert native.sw_periodic_to_cw_h(0.4, 1, 0, 3, 1, 1, 2.0, 1.0) == 0
    assert native.sw_periodic_to_cw_p(0.4, 1, 0, 3, 1, 1, 2.0, 1.0) != 0
    assert native.sw_periodic_to_pw_h(0.3, 0.4, 1.0, 0, 2, 1, 1, 1.2) == 0
    assert native.sw_periodic_to_pw_p(0.3, 0.4, 1.0, 0, 2, 1, 1, 1.2) != 0
    # The chain's cylindrical wave: only kz equal to the wave's own couples, to the last bit.
    assert native.cw_periodic_to_pw(0.3, 0.5, np.nextafter(1.0, 2.0), 0, 1.0, 1, 0, 1.5) == 0
    assert native.cw_periodic_to_pw(0.3, 0.5, -0.0, 0, 0.0, 1, 0, 1.5) != 0
    # A complex kz selects the second loop, which agrees with the first at zero imaginary part.
    for f in (native.sw_periodic_to_pw_h, native.sw_periodic_to_pw_p):
        assert f(0.3, 0.4, 1.0, 1, 2, 1, 1, 1.2) == f(0.3, 0.4, 1.0 + 0j, 1, 2, 1, 1, 1.2)
    assert native.cw_periodic_to_pw(0.3, 0.5, 0.2, 0, 0.2, 1, 0, 1.5) == native.cw_periodic_to_pw(
        0.3, 0.5 + 0j, 0.2, 0, 0.2, 1, 0, 1.5)
    # A real k reaches the one complex loop of the cylindrical conversions.
    assert native.cw_to_sw_p(3, 1, 0, 0.4, 1, 1, 2) == native.cw_to_sw_p(3, 1, 0, 0.4, 1, 1, 2.0 + 0j)
    for call in (lambda: native.sw_periodic_to_pw_h(0.3 + 0j, 0.4, 1.0, 1, 2, 1, 1, 1.2),
                 lambda: native.cw_periodic_to_pw(0.3, 0.5, 0.2 + 0j, 0, 0.2, 1, 0, 1.5),
                 lambda: native.cw_to_sw_h(3, 1, 0, 0.4, 1.0, 1, 2.0)):
        with pytest.raises(TypeError):
            call()


E_WAVENUMBER = "finite nonzero wavenumber required"
E_CW_PW_ARGS = "finite vector with real kx/kz, polarization 0/1 and nonzero period required"
E_THRESHOLD_CW = "plane channel is at a diffraction threshold"
E_SW_CW_ARGS = "finite nonzero wavenumber and period required"
E_SW_PW_ARGS = "real transverse wavevector, finite axial component, polarization 0/1 and nonzero area required"
E_THRESHOLD_SW = "plane-wave channel is at a diffraction threshold"


@pytest.mark.parametrize("call, text", [
    # cw_to_sw_h / cw_to_sw_p
    (lambda: native.cw_to_sw_h(2**31, 1, 0, 0.4, 2**31, 2, 0j), E_LABELS),
    (lambda: native.cw_to_sw_p(3, 1, 256, 0.4, 1, 0, 2.0), E_LABELS),
    (lambda: native.cw_to_sw_h(0, 1, 0, 0.4, 2**31, 2, 0j), E_ORDER),
    (lambda: native.cw_to_sw_p(0, 1, 0, np.nan, 1, 2, 0j), E_POL),
    (lambda: native.cw_to_sw_h(3, 1, 0, 0.4, 1, -1, 2.0), E_POL),
    (lambda: native.cw_to_sw_h(0, 1, 0, np.nan, 1, 0, 0j), E_MODE),
    (lambda: native.cw_to_sw_p(3, 4, 0, 0.4, 1, 0, 2.0), E_MODE),
    (lambda: native.cw_to_sw_h(3, 1, 0, np.inf, 1, 0, 0j), E_CW_MODE),
    (lambda: native.cw_to_sw_p(3, 1, 0, 0.4, 129, 0, 0j), E_CW_MODE),
    (lambda: native.cw_to_sw_h(3, 1, 0, 0.4, 2, 1, 0j), E_WAVENUMBER),
    (lambda: native.cw_to_sw_p(3, 1, 0, 0.4, 1, 0, complex(2, np.nan)), E_WAVENUMBER),
    # periodic_to_pw (cylinder chain)
    (lambda: native.cw_periodic_to_pw(0.3, 0.5, 0.2, 2, 0.2, 2**31, -1, 1.5), E_ORDER),
    (lambda: native.cw_periodic_to_pw(0.3, 0.5, 0.2, 2, 0.2, 129, -1, 1.5), E_POL),
    (lambda: native.cw_periodic_to_pw(0.3, 0.5, 0.2, 2, 0.2, 129, 0, 1.5), E_POL),
    (lambda: native.cw_periodic_to_pw(0.3, 0.5, 0.2, 0, 0.2, 129, 0, 0.0), E_CW_MODE),
    (lambda: native.cw_periodic_to_pw(np.nan, 0.5, 0.2, 0, np.inf, 1, 0, 1.5), E_CW_MODE),
    (lambda: native.cw_periodic_to_pw(0.3, 0.5, 0.2, 1, 0.2, 1, 0, 0.0), E_CW_PW_ARGS),
    (lambda: native.cw_periodic_to_pw(0.3, complex(0.5, np.nan), 0.2, 0, 0.7, 1, 0, 1.5), E_CW_PW_ARGS),
    (lambda: native.cw_periodic_to_pw(0.3, 0.0, 0.2, 0, 0.2, 1, 0, 1.5), E_THRESHOLD_CW),
    # sw_periodic_to_cw_h / sw_periodic_to_cw_p
    (lambda: native.sw_periodic_to_cw_h(0.4, 2**31, 2, 2**31, 1, 0, 2.0, 1.0), E_ORDER),
    (lambda: native.sw_periodic_to_cw_p(0.4, 1, 2, 0, 1, 0, 2.0, 1.0), E_POL),
    (lambda: native.sw_periodic_to_cw_h(0.4, 1, -1, 3, 1, 0, 2.0, 1.0), E_POL),
    (lambda: native.sw_periodic_to_cw_p(np.nan, 1, 0, 2**31, 1, 0, 2.0, 1.0), E_LABELS),
    (lambda: native.sw_periodic_to_cw_h(0.4, 1, 0, 3, 1, 256, 2.0, 1.0), E_LABELS),
    (lambda: native.sw_periodic_to_cw_p(0.4, 1, 0, 3, 1, -1, 2.0, 1.0), E_LABELS),
    (lambda: native.sw_periodic_to_cw_h(np.inf, 1, 0, 0, 1, 0, 2.0, 1.0), E_CW_MODE),
    (lambda: native.sw_periodic_to_cw_p(0.4, 129, 0, 0, 1, 0, 2.0, 1.0), E_CW_MODE),
    (lambda: native.sw_periodic_to_cw_h(0.4, 1, 0, 0, 1, 0, 0j, 0.0), E_MODE),
    (lambda: native.sw_periodic_to_cw_p(0.4, 1, 0, 3, 1, 2, 2.0, 1.0), E_MODE),
    (lambda: native.sw_periodic_to_cw_p(0.4, 1, 0, 3, 0, 0, 0j, 1.0), E_SW_CW_ARGS),
    (lambda: native.sw_periodic_to_cw_h(0.4, 1, 0, 3, 1, 1, 2.0, 0.0), E_SW_CW_ARGS),
    (lambda: native.sw_periodic_to_cw_p(0.4, 1, 0, 3, 1, 0, 2.0, -0.0), E_SW_CW_ARGS),
    (lambda: native.sw_periodic_to_cw_h(0.4, 1, 0, 3, 1, 0, 2.0, np.nan), E_SW_CW_ARGS),
    (lambda: native.sw_periodic_to_cw_p(0.4, 1, 0, 3, 1, 0, 2.0, np.inf), E_SW_CW_ARGS),
    # sw_periodic_to_pw_h / sw_periodic_to_pw_p
    (lambda: native.sw_periodic_to_pw_h(0.3, 0.4, 1.0, 2, 2**31, 1, 1, 1.2), E_LABELS),
    (lambda: native.sw_periodic_to_pw_p(0.3, 0.4, 1.0, 1, 2, 1, -1, 1.2), E_LABELS),
    (lambda: native.sw_periodic_to_pw_h(0.3, 0.4, 1.0, 2, 0, 1, 1, 1.2), E_POL),
    (lambda: native.sw_periodic_to_pw_p(0.3, 0.4, 1.0, 1, 0, 1, 1, 0.0), E_MODE),
    (lambda: native.sw_periodic_to_pw_h(0.3, 0.4, 1.0, 1, 2, 1, 2, 1.2), E_MODE),
    (lambda: native.sw_periodic_to_pw_p(0.3, 0.4, 1.0, 1, 2, 1, 1, 0.0), E_SW_PW_ARGS),
    (lambda: native.sw_periodic_to_pw_h(np.nan, 0.4, 1.0, 1, 2, 1, 1, 1.2), E_SW_PW_ARGS),
    (lambda: native.sw_periodic_to_pw_p(0.3, 0.4, complex(1, np.nan), 1, 2, 1, 1, 1.2), E_SW_PW_ARGS),
    (lambda: native.sw_periodic_to_pw_h(0.0, 0.0, 0.0, 0, 2, 1, 1, 1.2), E_THRESHOLD_SW),
    (lambda: native.sw_periodic_to_pw_p(1.0, 0.0, 1e-9, 0, 2, 1, 1, 1.2), E_THRESHOLD_SW),
])
def test_cylindrical_and_periodic_errors(call, text):
    with raises_exactly(ValueError, text):
        call()


@pytest.mark.parametrize("call", [
    lambda: native.pw_to_sw_p(128, 0, 0, 1 + 0j, 0j, 1j * (1 + 1e-15), 0),  # nearly null wave vector
    lambda: native.pw_to_sw_h(128, 128, 1, 1 + 0j, 1j * (1 - 1e-15), 0j, 1),
    lambda: native.pw_to_cw(0.0, 128, 0, 1.0, 1j * (1 - 1e-15), 0.0, 0),
    lambda: native.cw_to_sw_p(3, 1, 0, 1e300, 1, 0, 1e-300 + 0j),          # far evanescent
    lambda: native.sw_periodic_to_cw_p(0.4, 1, 0, 3, 1, 0, 2.0, 5e-324),  # subnormal period
])
def test_non_finite_amplitudes_are_errors(call):
    with raises_exactly(ValueError, "non-finite conversion coefficient"):
        call()


# ---- rotations --------------------------------------------------------------------

def rotation_block(l, angles):
    mu, m = np.meshgrid(np.arange(-l, l + 1), np.arange(-l, l + 1), indexing="ij")
    return native.sw_rotate(l, mu, 1, l, m, 1, *angles)


def test_sw_rotate_is_the_wigner_d_function():
    rng = np.random.default_rng(4)
    n = 500
    l = rng.integers(1, 40, n)
    mu, m, pol = rng.integers(-l, l + 1), rng.integers(-l, l + 1), rng.integers(0, 2, n)
    phi, theta, psi = rng.uniform(-7, 7, (3, n))
    got = native.sw_rotate(l, mu, pol, l, m, pol, phi, theta, psi)
    assert np.array_equal(got, native.wignerd(l, mu, m, phi, theta, psi))
    # Off the diagonal labels the answer is 0 whatever the angles.
    assert np.all(native.sw_rotate(l, mu, pol, l + 1, np.minimum(m, l), pol, np.nan, theta, psi) == 0)
    assert np.all(native.sw_rotate(l, mu, pol, l, m, 1 - pol, phi, np.inf, psi) == 0)


def test_rotation_blocks_are_unitary_and_compose():
    from scipy.spatial.transform import Rotation

    a1, a2 = np.array([0.4, 1.1, -2.3]), np.array([-1.7, 2.6, 0.8])
    r12 = Rotation.from_euler("ZYZ", a1) * Rotation.from_euler("ZYZ", a2)
    a12 = r12.as_euler("ZYZ")
    for l in (1, 2, 5, 13, 40):
        d1, d2, d12 = rotation_block(l, a1), rotation_block(l, a2), rotation_block(l, a12)
        assert np.abs(d1 @ d1.conj().T - np.eye(2 * l + 1)).max() <= 1e-13
        assert np.abs(d1 @ d2 - d12).max() <= 1e-12


def test_cw_rotate():
    rng = np.random.default_rng(6)
    n = 300
    m, pol = rng.integers(-128, 129, n), rng.integers(0, 2, n)
    kz, phi = rng.normal(size=n), rng.uniform(-50, 50, n)
    assert np.abs(native.cw_rotate(kz, m, pol, kz, m, pol, phi) - np.exp(-1j * m * phi)).max() <= 1e-13
    assert np.all(native.cw_rotate(kz, 0, pol, kz, 0, pol, phi) == 1)
    assert native.cw_rotate(-0.0, 3, 1, 0.0, 3, 1, 0.5) == np.exp(-1.5j)
    # Any differing label gives an exact 0: kz one ulp apart, order, polarisation.
    assert native.cw_rotate(1.0, 3, 1, np.nextafter(1.0, 2.0), 3, 1, 0.5) == 0
    assert native.cw_rotate(1.0, 3, 1, 1.0, 2, 1, 0.5) == 0
    assert native.cw_rotate(1.0, 3, 1, 1.0, 3, 0, 0.5) == 0


E_ANGLES = "Wigner angles must be finite"
E_CW_ROTATE = "finite axial/angle arguments and |orders| <= 128 required"


@pytest.mark.parametrize("call, text", [
    (lambda: native.sw_rotate(2**31, 0, 2, 0, 0, 0, np.nan, 0, 0), E_LABELS),
    (lambda: native.sw_rotate(2, 0, 256, 2, 0, 0, 0, 0, 0), E_LABELS),
    (lambda: native.sw_rotate(2, 0, -1, 2, 0, 0, 0, 0, 0), E_LABELS),
    (lambda: native.sw_rotate(0, 0, 0, 2, 2**31, 0, 0, 0, 0), E_LABELS),
    (lambda: native.sw_rotate(0, 0, 0, 2, 0, 0, 0, 0, 0), E_MODE),
    (lambda: native.sw_rotate(2, 0, 2, 2, 0, 2, 0, 0, 0), E_MODE),
    (lambda: native.sw_rotate(2, 3, 0, 2, 0, 0, 0, 0, 0), E_MODE),
    (lambda: native.sw_rotate(2, 0, 0, 129, 0, 0, 0, 0, 0), E_MODE),
    (lambda: native.sw_rotate(3, 0, 0, 3, 1, 0, np.nan, 0, 0), E_ANGLES),
    (lambda: native.sw_rotate(3, 0, 1, 3, 1, 1, 0, 0, -np.inf), E_ANGLES),
    (lambda: native.cw_rotate(0.1, 1000, 2, 0.1, 1000, 0, 0.5), E_POL),
    (lambda: native.cw_rotate(0.1, 1, 0, 0.1, 1, -1, 0.5), E_POL),
    (lambda: native.cw_rotate(0.1, 1, 0, 0.2, 129, 1, 0.5), E_CW_ROTATE),
    (lambda: native.cw_rotate(0.1, -2**63, 0, 0.1, 1, 0, 0.5), E_CW_ROTATE),
    (lambda: native.cw_rotate(np.inf, 1, 0, 0.1, 1, 0, 0.5), E_CW_ROTATE),
    (lambda: native.cw_rotate(0.1, 1, 0, 0.2, 2, 1, np.inf), E_CW_ROTATE),
])
def test_rotation_errors(call, text):
    with raises_exactly(ValueError, text):
        call()


# ---- the loop frame ---------------------------------------------------------------

N = 3000
RNG = np.random.default_rng(11)
L = RNG.integers(1, 20, N)
M = RNG.integers(-L, L + 1)
P1, P2 = RNG.integers(0, 2, N), RNG.integers(0, 2, N)
KX, KY, KZ = RNG.normal(size=(3, N))
LARGE_CALLS = [
    (native.pw_to_sw_h, (L, M, P1, KX, KY, KZ + 0.1j, P2)),
    (native.pw_to_sw_p, (L, M, P1, KX, KY, KZ, P2)),
    (native.pw_to_cw, (KZ, M, P1, KX, KY, KZ, P2)),
    (native.cw_to_sw_h, (L, M, P1, KZ, M, P1, 2.0 + 0.1j)),
    (native.cw_to_sw_p, (L, M, P1, KZ, M, P2, 2.0 + KX * 0j)),
    (native.cw_periodic_to_pw, (KX, KY + 0.1j, KZ, P1, KZ, M, P1, 1.3)),
    (native.sw_periodic_to_cw_h, (KZ, M, P1, L, M, P1, 2.0 + 0.1j, 1.3)),
    (native.sw_periodic_to_cw_p, (KZ, M, P1, L, M, P2, 2.0 + 0j, KY + 3)),
    (native.sw_periodic_to_pw_h, (KX, KY, KZ + 0.1j, P1, L, M, P1, 1.3)),
    (native.sw_periodic_to_pw_p, (KX, KY, KZ, P1, L, M, P2, 1.3)),
    (native.sw_rotate, (L, M, P1, L, np.flip(M) % (L + 1), P1, KX, KY, KZ)),
    (native.cw_rotate, (KZ, M, P1, KZ, M, P1, 10 * KX)),
]


@pytest.mark.parametrize("f, args", LARGE_CALLS, ids=lambda v: getattr(v, "__name__", ""))
def test_large_calls_do_not_depend_on_threads(f, args):
    with threads(1):
        one = f(*args)
    with threads(8):
        eight = f(*args)
    assert np.array_equal(one, eight) and np.count_nonzero(one) > N // 4
    # Every input broadcast: one evaluation fills every slot, strided output included.
    scalars = [a if np.ndim(a) == 0 else a[17] for a in args]
    out = np.zeros(20, complex)[::2]
    f(*(np.broadcast_to(s, (10,)) for s in scalars), out=out)
    assert np.all(out == one[17])
    assert f(*(a if np.ndim(a) == 0 else a[:0] for a in args)).shape == (0,)


def test_failures_report_the_lowest_index():
    sentinel = 7 + 7j
    l = L.copy()
    l[5], l[2000] = 0, 2**40
    for count in (1, 8):
        with threads(count):
            out = np.full(N, sentinel)
            with raises_exactly(ValueError, E_MODE):
                native.pw_to_sw_p(l, M, P1, KX, KY, KZ, P2, out=out)
            # serial: the first five written; parallel: nothing written
            assert np.all(out[5:] == sentinel)
            assert np.all(out[:5] == sentinel) == (count == 8)
