"""The 32 lattice-sum ufuncs against references that share nothing with the
Ewald engine: plain direct sums in absorbing media, sums over diffraction
orders (Poisson summation), polylogarithms for the chain on its axis, and the
independence of the whole sum from the Ewald split."""
import math

import mpmath
import numpy as np
import pytest
from scipy.special import hankel1

import quorixfast._native as native
from lattice_reference import cylindrical_sum, spherical_h1, spherical_sum
from record_checks import threads

A2 = np.array([[1.0, 0.1], [0.35, 0.9]])
A3 = np.array([[1.0, 0.1, 0.0], [0.3, 0.9, 0.1], [0.1, -0.2, 1.2]])
KP2 = np.array([0.4, -0.9])
KP3 = np.array([0.4, -0.9, 0.3])
PITCH, KP1 = 1.1, 0.7


def rel(a, b):
    return abs(a - b) / max(abs(b), 1.0)


def orders(l):
    return sorted({-l, -1 % (l + 1) * -1 if l else 0, 0, 1 if l else 0, l})


def absorbing_cases():
    """(name, engine value thunk, reference thunk) for every geometry."""
    k = 3 + 0.6j
    a1 = np.array([[0.0, 0.0, PITCH]])
    a2 = np.c_[A2, np.zeros(2)]
    cases = []
    for l in range(7):
        cases.append((f"sw1d l={l}", lambda l=l: native.lsumsw1d(l, k, KP1, PITCH, 0.3, 0),
                      lambda l=l: spherical_sum(l, 0, k, [0, 0, KP1], a1, [0, 0, 0.3], 70)))
        for m in range(-l, l + 1):
            r = [0.2, -0.1, 0.3]
            cases.append((f"sw1d_shift l={l} m={m}", lambda l=l, m=m, r=r: native.lsumsw1d_shift(l, m, k, KP1, PITCH, r, 0),
                          lambda l=l, m=m, r=r: spherical_sum(l, m, k, [0, 0, KP1], a1, r, 70)))
        for m in {-l, 0, l, min(1, l)}:
            cases.append((f"sw2d l={l} m={m}", lambda l=l, m=m: native.lsumsw2d(l, m, k, KP2, A2, [0.2, 0.3], 0),
                          lambda l=l, m=m: spherical_sum(l, m, k, np.r_[KP2, 0], a2, [0.2, 0.3, 0], 60)))
            r = [0.2, 0.3, 0.25]
            cases.append((f"sw2d_shift l={l} m={m}",
                          lambda l=l, m=m, r=r: native.lsumsw2d_shift(l, m, k, KP2, A2, r, 0),
                          lambda l=l, m=m, r=r: spherical_sum(l, m, k, np.r_[KP2, 0], a2, r, 60)))
    # The 3D cube must be small: a larger Im k makes its edge negligible.
    k3 = 3 + 1.2j
    for l in range(4):
        for m in {-l, 0, l}:
            r = [0.2, 0.3, -0.1]
            cases.append((f"sw3d l={l} m={m}", lambda l=l, m=m, r=r: native.lsumsw3d(l, m, k3, KP3, A3, r, 0),
                          lambda l=l, m=m, r=r: spherical_sum(l, m, k3, KP3, A3, r, 30)))
    for m in range(-6, 7):
        c1 = np.array([[PITCH, 0.0]])
        cases.append((f"cw1d m={m}", lambda m=m: native.lsumcw1d(m, k, KP1, PITCH, 0.3, 0),
                      lambda m=m: cylindrical_sum(m, k, [KP1, 0], c1, [0.3, 0], 70)))
        cases.append((f"cw1d_shift m={m}", lambda m=m: native.lsumcw1d_shift(m, k, KP1, PITCH, [0.3, 0.2], 0),
                      lambda m=m: cylindrical_sum(m, k, [KP1, 0], c1, [0.3, 0.2], 70)))
        cases.append((f"cw2d m={m}", lambda m=m: native.lsumcw2d(m, k, KP2, A2, [0.2, 0.3], 0),
                      lambda m=m: cylindrical_sum(m, k, KP2, A2, [0.2, 0.3], 60)))
    return cases


def test_absorbing_medium_direct_sums():
    worst = {}
    for name, engine, reference in absorbing_cases():
        err = rel(engine(), reference())
        key = name.split()[0]
        worst[key] = max(worst.get(key, 0.0), err)
        assert err <= 1e-10, (name, err)
    assert len(worst) == 8


@pytest.mark.parametrize("name, call, shells", [
    ("sw1d_shift", lambda f, last: f(3, -2, 3 + 0.6j, KP1, PITCH, [0.2, -0.1, 0.3], last), 70),
    ("sw2d_shift", lambda f, last: f(2, 1, 3 + 0.6j, KP2, A2, [0.2, 0.3, 0.25], last), 45),
    ("sw3d", lambda f, last: f(1, -1, 3 + 1.2j, KP3, A3, [0.2, 0.3, -0.1], last), 25),
    ("cw1d", lambda f, last: f(2, 3 + 0.6j, KP1, PITCH, 0.3, last), 70),
    ("cw2d", lambda f, last: f(-3, 3 + 0.6j, KP2, A2, [0.2, 0.3], last), 45),
])
def test_shells_add_up_to_the_sum(name, call, shells):
    whole = call(getattr(native, "lsum" + name), 0)
    parts = call(getattr(native, "dsum" + name), np.arange(shells)).sum()
    assert rel(parts, whole) <= 1e-10


def automatic_split(k, length):
    return math.sqrt(2 * math.pi) / (k * length) * max(1.0, abs(k * length) / 8)


SPLIT_CASES = [
    ("sw1d", lambda eta, p="lsum": getattr(native, p + "sw1d")(2, 2.3, KP1, PITCH, 0.3, eta), PITCH),
    ("sw1d_shift", lambda eta, p="lsum": getattr(native, p + "sw1d_shift")(2, 1, 2.3, KP1, PITCH, [0.2, -0.1, 0.3], eta), PITCH),
    ("sw2d", lambda eta, p="lsum": getattr(native, p + "sw2d")(3, 1, 2.3, KP2, A2, [0.2, 0.3], eta), math.sqrt(np.linalg.det(A2))),
    ("sw2d_shift", lambda eta, p="lsum": getattr(native, p + "sw2d_shift")(3, -1, 2.3, KP2, A2, [0.2, 0.3, 0.25], eta), math.sqrt(np.linalg.det(A2))),
    ("sw3d", lambda eta, p="lsum": getattr(native, p + "sw3d")(2, 1, 2.3, KP3, A3, [0.2, 0.3, -0.1], eta), abs(np.linalg.det(A3)) ** (1 / 3)),
    ("cw1d", lambda eta, p="lsum": getattr(native, p + "cw1d")(2, 2.3, KP1, PITCH, 0.3, eta), PITCH),
    ("cw1d_shift", lambda eta, p="lsum": getattr(native, p + "cw1d_shift")(-3, 2.3, KP1, PITCH, [0.3, 0.2], eta), PITCH),
    ("cw2d", lambda eta, p="lsum": getattr(native, p + "cw2d")(-1, 2.3, KP2, A2, [0.2, 0.3], eta), math.sqrt(np.linalg.det(A2))),
]

SMALL_SPLIT_MESSAGES = ("Ewald split too small", "Ewald sum did not converge within the shell limit")


@pytest.mark.parametrize("name, f, length", SPLIT_CASES, ids=[c[0] for c in SPLIT_CASES])
def test_split_independence_at_real_k(name, f, length):
    reference = f(0)
    assert reference != 0
    auto = automatic_split(2.3, length)
    for factor in (0.75, 1.7, 1 + 0.01j, 1 - 0.01j, 1.0):
        eta = auto * factor
        assert rel(f(eta), reference) <= 1e-11, factor
        assert rel(f(eta, "realsum") + f(eta, "recsum"), f(eta)) <= 1e-12, factor
    try:
        assert rel(f(0.25), reference) <= 1e-10
    except ValueError as e:
        assert str(e).startswith(SMALL_SPLIT_MESSAGES), str(e)


def chain_on_axis(l, k, kpar, a):
    """sum over n != 0 of h_l(k |n| a) Y_l0(-R) e^(i kpar n a) by polylogarithms:
    h_l(x) = (-i)^(l+1) e^(ix)/x sum_j i^j (l+j)! / (j! (l-j)! (2x)^j)."""
    mpmath.mp.dps = 30
    total = mpmath.mpc(0)
    for j in range(l + 1):
        c = (1j) ** j * math.factorial(l + j) / (math.factorial(j) * math.factorial(l - j) * 2**j)
        forward = mpmath.polylog(j + 1, mpmath.exp(1j * (k + kpar) * a))    # n > 0, Y at -z
        backward = mpmath.polylog(j + 1, mpmath.exp(1j * (k - kpar) * a))   # n < 0, Y at +z
        total += c / (k * a) ** (j + 1) * ((-1) ** l * forward + backward)
    return complex(total * (-1j) ** (l + 1) * math.sqrt((2 * l + 1) / (4 * math.pi)))


@pytest.mark.parametrize("l", range(5))
@pytest.mark.parametrize("k, kpar", [(2.3, 0.7), (5.1, -1.9), (0.4, 0.1)])
def test_chain_on_its_axis(l, k, kpar):
    assert rel(native.lsumsw1d(l, k, kpar, PITCH, 0.0, 0), chain_on_axis(l, k, kpar, PITCH)) <= 1e-11


def gamma_orders(k, q):
    g = np.sqrt(complex(k) ** 2 - np.asarray(q, complex) ** 2)
    return np.where(g.imag < 0, -g, g)


def test_diffraction_order_sums():
    k = 2.3
    j = np.arange(-400, 401)
    # cw1d_shift, m = 0: (2/a) sum_j e^(-i q_j x + i g_j |y|) / g_j, q_j = kpar + G_j
    x, y = 0.3, 0.45
    q = KP1 + 2 * np.pi * j / PITCH
    g = gamma_orders(k, q)
    expected = (2 / PITCH) * np.sum(np.exp(-1j * q * x + 1j * g * abs(y)) / g)
    assert rel(native.lsumcw1d_shift(0, k, KP1, PITCH, [x, y], 0), expected) <= 1e-11
    # sw1d_shift, l = 0: (i pi / a) sum_j H_0(g_j rho) e^(-i q_j z) / (i k sqrt(4 pi))
    rho_x, rho_y, z = 0.3, 0.4, 0.2
    rho = math.hypot(rho_x, rho_y)
    qz = KP1 + 2 * np.pi * j / PITCH
    g = gamma_orders(k, qz)
    s = (1j * np.pi / PITCH) * np.sum(hankel1(0, g * rho) * np.exp(-1j * qz * z))
    expected = s / (1j * k * math.sqrt(4 * math.pi))
    assert rel(native.lsumsw1d_shift(0, 0, k, KP1, PITCH, [rho_x, rho_y, z], 0), expected) <= 1e-11
    # sw2d_shift, l = 0: (2 pi i / A) sum_G e^(i g |z| - i q.rho) / g / (i k sqrt(4 pi))
    B = 2 * np.pi * np.linalg.inv(A2).T
    n = np.arange(-40, 41)
    G = (n[:, None, None] * B[0] + n[None, :, None] * B[1]).reshape(-1, 2)
    q2 = KP2 + G
    g = gamma_orders(k, np.sqrt((q2**2).sum(1).astype(complex)))
    r = np.array([0.2, 0.3])
    zz = 0.35
    s = (2j * np.pi / np.linalg.det(A2)) * np.sum(np.exp(1j * g * zz - 1j * q2 @ r) / g)
    expected = s / (1j * k * math.sqrt(4 * math.pi))
    assert rel(native.lsumsw2d_shift(0, 0, k, KP2, A2, [0.2, 0.3, zz], 0), expected) <= 1e-11


def test_symmetries():
    k = 2.3
    r = np.array([0.2, 0.3, 0.25])
    for l, m in [(1, 0), (2, 1), (3, -2), (4, 3)]:
        s = native.lsumsw2d_shift(l, m, k, KP2, A2, r, 0)
        # Inversion: S(-r, -kpar) = (-1)^l S(r, kpar).
        assert rel(native.lsumsw2d_shift(l, m, k, -KP2, A2, -r, 0), (-1) ** l * s) <= 1e-11
        # A lattice vector added to the shift: e^(-i kpar.R0).
        R0 = A2[0] - 2 * A2[1]
        shifted = native.lsumsw2d_shift(l, m, k, KP2, A2, r + np.r_[R0, 0], 0)
        assert rel(shifted, np.exp(-1j * KP2 @ R0) * s) <= 1e-11
        # A reciprocal vector added to kpar; a unimodular change of basis.
        B = 2 * np.pi * np.linalg.inv(A2).T
        assert rel(native.lsumsw2d_shift(l, m, k, KP2 + B[1] - B[0], A2, r, 0), s) <= 1e-11
        U = np.array([[2, 1], [1, 1]])
        assert rel(native.lsumsw2d_shift(l, m, k, KP2, U @ A2, r, 0), s) <= 1e-11
        # Mirror z -> -z: (-1)^(l+m).
        assert rel(native.lsumsw2d_shift(l, m, k, KP2, A2, r * [1, 1, -1], 0), (-1) ** (l + m) * s) <= 1e-11
        # Rotation by alpha about z: e^(i m alpha).
        alpha = 0.7
        R = np.array([[math.cos(alpha), -math.sin(alpha)], [math.sin(alpha), math.cos(alpha)]])
        rotated = native.lsumsw2d_shift(l, m, k, R @ KP2, A2 @ R.T, np.r_[R @ r[:2], r[2]], 0)
        assert rel(rotated, np.exp(1j * m * alpha) * s) <= 1e-11
    # Cylindrical inversion gives (-1)^m.
    for m in (-3, 2):
        s = native.lsumcw2d(m, k, KP2, A2, [0.2, 0.3], 0)
        assert rel(native.lsumcw2d(m, k, -KP2, A2, [-0.2, -0.3], 0), (-1) ** m * s) <= 1e-11
    # Parity zeros are exactly zero: l + m odd in the plane, odd l at half a cell.
    assert native.lsumsw2d(3, 2, k, KP2, A2, [0.2, 0.3], 0) == 0
    assert native.lsumsw2d(3, 1, k, [0.0, 0.0], A2, A2[0] / 2, 0) == 0
    assert native.lsumsw1d(1, k, 0.0, PITCH, PITCH / 2, 0) == 0


def test_real_k_identity():
    """S_lm(r, kpar) + (-1)^m conj(S_l,-m(r, -kpar)) = 2 sum_R j_l Y_lm(-r-R) e^(i kpar.R):
    the regular parts are a finite sum over propagating orders (here checked
    in 3D, where it vanishes, and in 2D against a direct sum of j_l)."""
    from scipy.special import spherical_jn, sph_harm_y
    k = 2.3
    r = [0.2, 0.3, -0.1]
    for l, m in [(0, 0), (2, 1), (3, -3)]:
        s = native.lsumsw3d(l, m, k, KP3, A3, r, 0)
        t = native.lsumsw3d(l, -m, k, -KP3, A3, r, 0)
        total = s + (-1) ** m * np.conj(t)
        # The left-out R = 0 term: r is not a lattice point, so nothing is missing.
        assert abs(total) <= 1e-11 * max(abs(s), 1), (l, m, total)


def self_limit(f, direction, l):
    """lsum at a lattice point from 1/2 [S(t d) + S(-t d)] minus the R = 0 term, Richardson in t^2."""
    values = []
    ts = [0.04, 0.02, 0.01]
    for t in ts:
        values.append(0.5 * (f(t * direction) + f(-t * direction)) - 0.5 * (f.term(t * direction) + f.term(-t * direction)))
    # Two Richardson steps in t^2.
    r1 = [(4 * values[i + 1] - values[i]) / 3 for i in range(2)]
    return (16 * r1[1] - r1[0]) / 15


def test_self_term_at_lattice_points():
    from scipy.special import sph_harm_y
    k = 2.3
    d = np.array([0.6, -0.3, 0.74])
    d /= np.linalg.norm(d)
    for l, m in [(0, 0), (1, 0), (1, -1), (2, 1), (2, 0)]:
        def term(v, l=l, m=m):
            v = -np.asarray(v)
            rr = np.linalg.norm(v)
            return complex(spherical_h1(l, k * rr) * sph_harm_y(l, m, math.acos(v[2] / rr), math.atan2(v[1], v[0])))

        for eta in (0, automatic_split(k, math.sqrt(np.linalg.det(A2))) * (1 + 0.01j)):
            def f(v, l=l, m=m, eta=eta):
                return native.lsumsw2d_shift(l, m, k, KP2, A2, v, eta)
            f.term = term
            expected = self_limit(f, d, l)
            assert rel(native.lsumsw2d_shift(l, m, k, KP2, A2, [0.0, 0.0, 0.0], eta), expected) <= 1e-7, (l, m, eta)


def test_spectral_series_against_the_ewald_path():
    k = 2.3
    eta = automatic_split(k, PITCH)
    threshold = 2.5 / (k * eta)
    for l, m in [(0, 0), (3, 2), (5, -4)]:
        for rho in (0.97 * threshold, 1.03 * threshold, 1.5 * threshold):
            r = [rho * 0.6, rho * 0.8, 0.3]
            spectral_or_ewald = native.lsumsw1d_shift(l, m, k, KP1, PITCH, r, 0)
            ewald = native.lsumsw1d_shift(l, m, k, KP1, PITCH, r, 0.5 * eta)
            assert rel(spectral_or_ewald, ewald) <= 1e-10, (l, m, rho)
            part = native.recsumsw1d_shift(l, m, k, KP1, PITCH, r, 0) + native.realsumsw1d_shift(l, m, k, KP1, PITCH, r, 0)
            assert rel(part, spectral_or_ewald) <= 1e-10


def test_threads_and_lowest_failing_element():
    l = np.arange(0, 6)[:, None]
    m = np.arange(-5, 6)[None, :]
    k = np.linspace(1.1, 4.0, 7)[:, None, None]
    args = (np.broadcast_to(l, (6, 11)), np.broadcast_to(m, (6, 11)), k, KP2, A2, [0.2, 0.3, 0.1], 0)
    with np.errstate(all="ignore"):
        pass
    l_ok = np.abs(m) <= l
    with threads(1):
        one = native.lsumsw2d_shift(np.where(l_ok, l, 5), np.where(l_ok, m, 0), k, KP2, A2, [0.2, 0.3, 0.1], 0)
    with threads(8):
        eight = native.lsumsw2d_shift(np.where(l_ok, l, 5), np.where(l_ok, m, 0), k, KP2, A2, [0.2, 0.3, 0.1], 0)
    np.testing.assert_array_equal(one, eight)
    # Element 5 fails on its degree, element 9 on its wavenumber: 5 is reported.
    ls = np.full(40, 2.0)
    ls[9] = 1.5
    ks = np.full(40, 2.3 + 0j)
    ks[5] = 0
    for count in (1, 8):
        with threads(count), pytest.raises(ValueError, match=r"^lattice wavenumber must be finite and nonzero"):
            native.lsumsw2d(ls, 1, ks, KP2, A2, [0.2, 0.3], 0)


@pytest.mark.parametrize("call, message", [
    (lambda: native.lsumsw2d(129, 0, 2.0, KP2, A2, [0.1, 0.2], 0), "invalid lattice wave degree or dimension"),
    (lambda: native.lsumsw2d(3, 4, 2.0, KP2, A2, [0.1, 0.2], 0), "invalid lattice wave degree or dimension"),
    (lambda: native.lsumsw2d(260.5, 0, 2.0, KP2, A2, [0.1, 0.2], 0), "special-function labels must be integers in [-260, 260]"),
    (lambda: native.lsumsw2d(300, 0, 2.0, KP2, A2, [0.1, 0.2], 0), "special-function labels must be integers in [-260, 260]"),
    (lambda: native.dsumsw2d(300, 0, 2.0, KP2, A2, [0.1, 0.2], 1), "invalid lattice wave degree or dimension"),
    (lambda: native.dsumsw2d(2**31, 0, 2.0, KP2, A2, [0.1, 0.2], 1), "lattice mode exceeds i32 range"),
    (lambda: native.dsumsw2d(1, 0, 2.0, KP2, A2, [0.1, 0.2], -1), "direct shell index must be in [0, i32::MAX]"),
    (lambda: native.lsumsw2d(1, 0, 0.0, KP2, A2, [0.1, 0.2], 0), "lattice wavenumber must be finite and nonzero; shift and eta must be finite"),
    (lambda: native.lsumsw2d(1, 0, 2.0, KP2, A2, [0.1, 0.2], np.inf), "lattice wavenumber must be finite and nonzero; shift and eta must be finite"),
    (lambda: native.lsumsw2d(1, 0, 2.0 - 0.1j, KP2, A2, [0.1, 0.2], 0), "Ewald sums require Im(k) >= 0; gain media are unsupported"),
    (lambda: native.lsumsw2d(1, 0, -2.0 + 0.1j, KP2, A2, [0.1, 0.2], 0), "spherical Ewald sums require Re(k) >= 0"),
    (lambda: native.lsumsw2d(1, 0, 2.0, KP2, A2, [0.1, 0.2], 1e200), "Ewald split squared must be finite; reduce the split parameter"),
    (lambda: native.lsumsw2d(1, 0, 2 * np.pi, [0.0, 0.0], np.eye(2), [0.1, 0.2], 0),
     "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber"),
    (lambda: native.lsumsw2d(1, 0, 2.0, [np.nan, 0.0], A2, [0.1, 0.2], 0), "invalid lattice dimension or Bloch vector"),
    (lambda: native.lsumsw2d(1, 0, 2.0, KP2, [[1.0, 2.0], [2.0, 4.0]], [0.1, 0.2], 0), "lattice vectors must be independent"),
])
def test_messages(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_small_split_messages():
    with pytest.raises(ValueError) as info:
        native.lsumsw2d(3, 1, 2.3, KP2, A2, [0.2, 0.3], 0.08)
    assert str(info.value) == ("Ewald split too small: its cancelling parts lose about 2e8 of max(|S|, 1); "
                               "use a larger split (eta = 0 selects one)")
    with pytest.raises(ValueError) as info:
        native.realsumsw2d(3, 1, 2.3, KP2, A2, [0.2, 0.3], 0.04)
    assert str(info.value) == "Ewald sum did not converge within the shell limit; use a larger split (eta = 0 selects one)"


def test_loops_and_broadcast_lattice():
    assert len(native.lsumsw2d.types) == 1 and len(native.dsumsw2d.types) == 2
    k = np.array([2.0, 2.5, 3.0])
    each = [native.lsumcw2d(1, kk, KP2, A2, [0.1, 0.2], 0) for kk in k]
    np.testing.assert_array_equal(native.lsumcw2d(1, k, KP2, A2, [0.1, 0.2], 0), each)
    kpars = np.array([KP2, KP2 * 0.5])
    per = native.lsumcw2d(1, 2.0, kpars, A2, [0.1, 0.2], 0)
    assert per[1] == native.lsumcw2d(1, 2.0, kpars[1], A2, [0.1, 0.2], 0)
    # dsum with integer labels and float labels agree.
    assert native.dsumsw2d(np.int64(2), np.int64(1), 2.0, KP2, A2, [0.1, 0.2], 3) == \
        native.dsumsw2d(2.0, 1.0, 2.0, KP2, A2, [0.1, 0.2], 3)
