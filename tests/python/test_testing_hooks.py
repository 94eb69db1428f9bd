"""The testing hooks: kernel jets, the build profile, flush-to-zero and the pool probe."""
import subprocess
import sys

import numpy as np
import pytest
from scipy.special import h1vp, hankel1, jv, jvp

import quorixfast._native as native
from record_checks import raises_exactly

H = 1e-6


def central(f, x, d):
    return (np.asarray(f(x + H * d)) - np.asarray(f(x - H * d))) / (2 * H)


def close(a, b, tol):
    a, b = np.asarray(a, complex), np.asarray(b, complex)
    assert np.all(np.abs(a - b) <= tol * max(np.abs(b).max(), 1e-300)), (a, b)


def test_build_profile():
    assert native.build_profile() == "release"


@pytest.mark.parametrize("dest, src, helicity, singular", [
    ((2, 1, 0), (3, -1, 0), False, False),
    ((2, 1, 1), (3, -1, 0), False, True),
    ((4, 0, 1), (1, 1, 1), True, True),
    ((3, -2, 0), (3, 2, 0), True, False),
])
def test_cartesian_translation_jet(dest, src, helicity, singular):
    k = 1.3 + 0.05j
    pos = np.array([0.7, -0.4, 1.1])
    value, grad, dk = native.cartesian_translation_jet(dest, src, k, list(pos), helicity, singular)
    r = np.linalg.norm(pos)
    ufunc = getattr(native, f"sw_translate_{'s' if singular else 'r'}{'h' if helicity else 'p'}")
    polar = ufunc(*dest, *src, k * r, np.arccos(pos[2] / r), np.arctan2(pos[1], pos[0]))
    close(value, polar, 1e-12)
    jet = lambda p, kk=k: native.cartesian_translation_jet(dest, src, kk, list(p), helicity, singular)[0]
    for j in range(3):
        close(grad[j], central(jet, pos, np.eye(3)[j]), 1e-7)
    close(dk, (jet(pos, k + H) - jet(pos, k - H)) / (2 * H), 1e-7)


def test_translation_jet_zeros_and_errors():
    zero = native.cartesian_translation_jet((1, 0, 0), (1, 0, 0), 1.0, [0, 0, 0], False, True)
    assert zero == (0j, [0j, 0j, 0j], 0j)
    assert native.cartesian_translation_jet((1, 0, 0), (1, 0, 0), -1, [1e-310, 0, 0], False, True)[0] == 0
    cyl = native.cylindrical_cartesian_translation_jet
    assert cyl((0.5, 1, 0), (0.25, 1, 0), 1.0, (1, 2, 3), True) == (0j, [0j, 0j, 0j], 0j, 0j)
    assert cyl((0.5, 1, 0), (0.5, 1, 1), 1.0, (1, 2, 3), True) == (0j, [0j, 0j, 0j], 0j, 0j)
    assert cyl((0.5, 1, 0), (0.5, 1, 0), 1.0, (0, 0, 0), True) == (0j, [0j, 0j, 0j], 0j, 0j)
    for call, exc, text in [
        (lambda: native.cartesian_translation_jet((0, 0, 0), (1, 0, 0), 1.0, (1, 0, 0), False, False), ValueError,
         "invalid spherical mode"),
        (lambda: native.cartesian_translation_jet((1, 0, 0), (1, 0, 0), np.nan, (1, 0, 0), False, False), ValueError,
         "wavenumber and displacement must be finite"),
        (lambda: native.cartesian_translation_jet((1, 0), (1, 0, 0), 1.0, (1, 0, 0), False, False), ValueError,
         "expected tuple of length 3, but got tuple of length 2"),
        (lambda: native.cartesian_translation_jet((1, 0, 0), (1, 0, 0), 1.0, (1, 0), False, False), ValueError,
         "expected a sequence of length 3 (got 2)"),
        (lambda: cyl((np.inf, 0, 0), (0.0, 0, 0), 1.0, (1, 0, 0), False), ValueError,
         "require finite kz, |m| <= 128 and polarization 0 or 1"),
        (lambda: cyl((0.0, 0, 0), (0.0, 0, 0), 0.0, (1, 0, 0), False), ValueError,
         "require a finite nonzero wavenumber and finite displacement"),
        (lambda: cyl((1.0, 0, 0), (1.0, 0, 0), 1.0, (1, 0, 0), False), ValueError,
         "cylindrical cutoff requires a limiting formulation"),
        (lambda: native.cylindrical_radial_jet(257, 1.0, False), ValueError, "require finite argument and |m| <= 256"),
        (lambda: native.cylindrical_radial_jet(0, 0, True), ValueError, "outgoing cylindrical waves are singular at zero"),
        (lambda: native.spherical_wave_jet((1, 0, 1), 1.0, [0, 0, 0], False, True), ValueError,
         "outgoing spherical waves are singular at zero"),
        (lambda: native.spherical_wave_jet((0, 0, 1), 1.0, [1, 0, 0], False, False), ValueError,
         "invalid spherical mode"),
        (lambda: native.spherical_wave_jet((1, 2, 1), 1.0, [1, 0, 0], False, False), ValueError,
         "invalid spherical mode"),
        (lambda: native.spherical_wave_jet((1, 0, 1), 1.0, [1, 0, 0], 1, False), TypeError, None),
    ]:
        with pytest.raises(exc) as info:
            call()
        if text is not None:
            assert str(info.value) == text


def test_cylindrical_translation_jet_derivatives():
    dest, src, k = (0.4, 2, 1), (0.4, -1, 1), 1.2 + 0.1j
    pos = np.array([0.3, -0.8, 0.6])
    value, grad, dk, dkz = native.cylindrical_cartesian_translation_jet(dest, src, k, pos, False)
    rho = np.hypot(pos[0], pos[1])
    krho = np.sqrt(k * k - 0.16)
    close(value, native.cw_translate_r(0.4, 2, 1, 0.4, -1, 1, krho * rho, np.arctan2(pos[1], pos[0]), pos[2]), 1e-12)
    jet = lambda p, kk=k, kz=0.4: native.cylindrical_cartesian_translation_jet((kz, 2, 1), (kz, -1, 1), kk, p, False)[0]
    for j in range(3):
        close(grad[j], central(jet, pos, np.eye(3)[j]), 1e-7)
    close(dk, (jet(pos, k + H) - jet(pos, k - H)) / (2 * H), 1e-7)
    close(dkz, (jet(pos, k, 0.4 + H) - jet(pos, k, 0.4 - H)) / (2 * H), 1e-7)


@pytest.mark.parametrize("m, z", [(0, 1.5), (3, 0.2 + 0.4j), (-7, 12.0 - 1j), (40, 30 + 2j)])
def test_cylindrical_radial_jet(m, z):
    for singular, (f, fp) in ((True, (hankel1, h1vp)), (False, (jv, jvp))):
        got = native.cylindrical_radial_jet(m, z, singular)
        close(got, [f(m, z), fp(m, z), fp(m, z, 2)], 1e-12)
    assert native.cylindrical_radial_jet(0, 0, False) == (1 + 0j, 0j, -0.5 + 0j)
    assert native.cylindrical_radial_jet(m=1, z=-1, singular=np.bool_(False))[0] == native.cylindrical_radial_jet(
        1, -1.0, False)[0]


def _to_cartesian(v, theta, phi):
    st, ct, sp, cp = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    er = np.array([st * cp, st * sp, ct])
    et = np.array([ct * cp, ct * sp, -st])
    ep = np.array([-sp, cp, 0.0])
    return v[0] * er + v[1] * et + v[2] * ep


@pytest.mark.parametrize("mode, helicity, singular", [
    ((1, 0, 1), False, False), ((3, -2, 0), False, True), ((2, 1, 1), True, True), ((5, 5, 0), True, False),
])
def test_spherical_wave_jet(mode, helicity, singular, ):
    k, pos = 1.4 + 0.02j, np.array([0.5, -0.9, 0.7])
    values, grad, dk = native.spherical_wave_jet(mode, k, pos, helicity, singular)
    r = np.linalg.norm(pos)
    theta, phi = np.arccos(pos[2] / r), np.arctan2(pos[1], pos[0])
    l, m, p = mode
    if helicity:
        f = native.vsw_A if singular else native.vsw_rA
        sph = f(l, m, k * r, theta, phi, p)
    else:
        f = {(True, 1): native.vsw_N, (True, 0): native.vsw_M, (False, 1): native.vsw_rN, (False, 0): native.vsw_rM}
        sph = f[singular, p](l, m, k * r, theta, phi)
    close(values, _to_cartesian(sph, theta, phi), 1e-12)
    jet = lambda q, kk=k: native.spherical_wave_jet(mode, kk, list(q), helicity, singular)[0]
    for j in range(3):
        close(np.array(grad)[:, j], central(jet, pos, np.eye(3)[j]), 1e-7)
    close(dk, (np.array(jet(pos, k + H)) - np.array(jet(pos, k - H))) / (2 * H), 1e-7)
    assert np.all(np.isfinite(native.spherical_wave_jet((1, 0, 1), 1.0, [0, 0, 0], False, False)[0]))


def test_run_flushing_for_tests():
    tiny = np.float64(5e-324)

    def work():
        return float(tiny) * 1.0, native.jv(1, 1e-310)

    flushed, inside = native._run_flushing_for_tests(work)
    assert flushed == 0.0 and float(tiny) * 1.0 == 5e-324
    outside = native.jv(1, 1e-310)
    assert inside == outside and 0 < abs(outside) < 2.2250738585072014e-308

    class Boom(Exception):
        pass

    def fail():
        raise Boom("inside")

    with pytest.raises(Boom):
        native._run_flushing_for_tests(fail)
    assert float(tiny) * 1.0 == 5e-324
    assert native._run_flushing_for_tests(lambda: 42) == 42


def test_global_pool_unused_in_a_fresh_process():
    code = (
        "import numpy as np, quorixfast._native as n\n"
        "n.set_num_threads(8)\n"
        "x = np.linspace(0.1, 9, 20000)\n"
        "n.tl_vsw_rA(3, 1, 2, 0, x, 0.3, 0.1); n.tl_vcw_r(0.0, 1, 0.0, 2, x, 0.1, 0.2)\n"
        "print(n.global_pool_unused(), n.global_pool_unused())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["True", "False"]
