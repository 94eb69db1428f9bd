#!/usr/bin/env python3
"""Reference values where a factor of a product leaves the double range while
the product stays inside it: angular functions of integer degree near
x = +-1 at high orders and at negative orders for large |x|, Wigner d near
theta = 0 and pi, spherical vector waves and harmonics with a radial value
or a sine power past the range, plane-wave amplitudes of spherical waves near
the axis, and spherical translations near the axis or with Hankel functions
below the range.

Written to tests/data/scaled_product_reference.npz:
  angular_lm, angular_x          labels (l, m) and arguments (exact doubles)
  angular                        columns P_l^m, pi_lm, tau_lm and their x-derivatives
                                 (the explicit Legendre polynomial d^a P_l/dx^a with
                                 exact rational coefficients at 300 digits, the
                                 principal root of 1 - x^2, the Condon-Shortley
                                 phase, P_l^-a = (-1)^a (l-a)!/(l+a)! P_l^a)
  angular_group                  0 reproducer, 1 seeded table, 2 threshold sweep
  wigner_lmk, wigner_theta       labels and angles
  wigner                         columns d^l_mk(theta) and its theta derivative, from
                                 Wigner's explicit sum with exact factorials at 700
                                 digits
  wigner_group                   as angular_group
  wave_kind, wave_labels,        vector waves and harmonics: kind 0..8 (vsh_X, vsh_Y,
  wave_args, wave                vsh_Z, vsw_M, vsw_N, vsw_A, vsw_rM, vsw_rN, vsw_rA),
                                 labels (l, m, pol), arguments (x, theta, phi; x unused
                                 by the harmonics) and the three components, from
                                 Y_l^m of the polynomial above, j_l from mpmath's
                                 Bessel J of half-integer order and h_l from its
                                 finite closed form (DLMF 10.49.6), at 300 digits
  plane_lm, plane_k, plane        pw_to_sw_p amplitudes of the spherical wave (l, m) in the
                                 plane wave k, columns for equal (tau) and unequal (pi)
                                 polarisations, from the polynomial above
  tl_kind, tl_labels, tl_args,   translations: kind 0..3 (tl_vsw_A, tl_vsw_B,
  tl                             tl_vsw_rA, tl_vsw_rB), labels (lambda, mu, l, m),
                                 arguments (k r, theta, phi), the coefficient, from
                                 the coupling sum of scripts/translations/
                                 make_reference.py at 60 digits (h_p from the closed
                                 form above)
Values are rounded to double once.

Run:  .venv/bin/python scripts/special/make_scaled_product_reference.py [processes]   (a few minutes)
"""
import importlib.util
import multiprocessing
import pathlib
import sys

import mpmath as mp
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "tests" / "data" / "scaled_product_reference.npz"
RNG = np.random.default_rng(20260215)


def translation_module():
    module_spec = importlib.util.spec_from_file_location("translation_reference",
                                                         ROOT / "scripts" / "translations" / "make_reference.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


# ---- angular functions ---------------------------------------------------------------------------

def legendre_coefficients(l):
    """P_l(x) = 2^-l sum_k (-1)^k C(l, k) C(2l - 2k, l) x^(l - 2k) (DLMF 18.5.8)."""
    return {l - 2 * k: mp.mpf((-1) ** k * mp.binomial(l, k) * mp.binomial(2 * l - 2 * k, l)) / 2 ** l
            for k in range(l // 2 + 1)}


def legendre_derivative(l, order, x):
    return mp.fsum(c * mp.ff(p, order) * x ** (p - order) for p, c in legendre_coefficients(l).items()
                   if p >= order)


def angular_value(args):
    """P, pi = m P / root, tau = -root dP/dx and their x-derivatives, root = sqrt(1 - x^2)."""
    (l, m), x = args
    mp.mp.dps = 300
    l, m = int(l), int(m)
    a = abs(m)
    x = mp.mpc(x.real, x.imag)
    q = [legendre_derivative(l, a + j, x) for j in range(3)]
    root = mp.sqrt(1 - x ** 2)
    sign = (-1) ** a

    def rp(k):  # root^k
        return root ** k

    value = sign * rp(a) * q[0]
    slope = sign * (rp(a) * q[1] - a * x * rp(a - 2) * q[0])
    pi = m * sign * rp(a - 1) * q[0]
    pi_slope = m * sign * (rp(a - 1) * q[1] - (a - 1) * x * rp(a - 3) * q[0])
    tau = -sign * (rp(a + 1) * q[1] - a * x * rp(a - 1) * q[0])
    tau_slope = -sign * (rp(a + 1) * q[2] - (a + 1) * x * rp(a - 1) * q[1] - a * rp(a - 1) * q[0]
                         - a * x * (rp(a - 1) * q[1] - (a - 1) * x * rp(a - 3) * q[0]))
    out = [value, pi, tau, slope, pi_slope, tau_slope]
    if m < 0:
        f = sign * mp.factorial(l - a) / mp.factorial(l + a)
        out = [f * v for v in out]
    return [complex(v) for v in out]


def exact_square_near_one(k):
    """1 - k 2^-26: at most 26 significant bits, so x^2 and 1 - x^2 are exact doubles."""
    return 1.0 - k * 2.0 ** -26


def angular_inputs():
    """Near x = +-1 the sine power (1 - x^2)^(a/2) is drawn between 1e-330 and 1e-295 at orders
    84..128, where p_l^a(1) = (l+a)!/(2^a a! (l-a)!) keeps P_l^a in range; x = +-(1 - k 2^-26),
    some with Im x = j 2^-26, so that 1 - x^2 has no rounding. At negative orders
    |x| runs from where (x^2 - 1)^(a/2) passes 1e308 to where P_l^-a does."""
    rows, groups = [], []

    def add(l, m, x, group):
        rows.append(((l, m), complex(x)))
        groups.append(group)

    # the reproducers: lpmv(66, 88, x), lpmv(64, 64, x), pi_fun(64, 63, x), lpmv(-120, 120, 1000j)
    add(88, 66, 0.9999999999257908, 0)
    add(64, 64, -0.9999999999811742, 0)
    add(64, 63, -0.9999999999811742, 0)
    add(120, -120, 1000j, 0)
    for _ in range(120):
        a = int(RNG.integers(84, 129))
        l = int(RNG.integers(a, 129))
        side = RNG.choice([-1.0, 1.0])
        w = 10 ** (RNG.uniform(-330, -295) / (a / 2))
        k = max(1, int(round(w * 2.0 ** 25)))
        x = side * exact_square_near_one(k)
        if RNG.random() < 0.3:
            x = complex(x, RNG.choice([-1, 1]) * int(RNG.integers(1, 2 ** 8)) * 2.0 ** -26)
        add(l, a, x, 1)
    for _ in range(40):
        a = int(RNG.integers(90, 129))
        l = int(RNG.integers(a, min(a + 6, 128) + 1))
        top = (308 + float(mp.log10(2 ** a * mp.factorial(a))) - 10) / l
        r = 10 ** RNG.uniform(308 / a + 0.05, top)
        add(l, -a, r * RNG.choice([1, -1, 1j, -1j, np.exp(1j * RNG.uniform(-np.pi, np.pi))]), 1)
    # a sweep across the switch: (1 - x^2)^60 (lpmv) and ^59.5 (pi, tau) pass 2^-1022
    for k in range(200, 291):
        add(128, 120, exact_square_near_one(k), 2)
    return rows, np.array(groups)


# ---- Wigner d --------------------------------------------------------------------------------------

def wigner_value(args):
    """d^l_mk and its theta derivative by Wigner's explicit sum (each term c^A s^B, c = cos(t/2),
    s = sin(t/2), differentiated term by term)."""
    (l, m, k), theta = args
    l, m, k = int(l), int(m), int(k)
    mp.mp.dps = 700
    th = mp.mpc(theta.real, theta.imag)
    c, s = mp.cos(th / 2), mp.sin(th / 2)
    f = mp.factorial
    total = slope = mp.mpc(0)
    for q in range(max(0, k - m), min(l + k, l - m) + 1):
        w = mp.mpf((-1) ** (m - k + q)) / (f(l + k - q) * f(q) * f(m - k + q) * f(l - m - q))
        A, B = 2 * l + k - m - 2 * q, m - k + 2 * q
        total += w * c ** A * s ** B
        slope += w * (B * c ** (A + 1) * s ** (B - 1) - A * c ** (A - 1) * s ** (B + 1)) / 2
    norm = mp.sqrt(f(l + m) * f(l - m) * f(l + k) * f(l - k))
    return [complex(norm * total), complex(norm * slope)]


def wigner_inputs():
    rows, groups = [((128, 128, 0), 0.006)], [0]
    for _ in range(80):
        l = int(RNG.integers(50, 129))
        m, k = (int(v) for v in RNG.integers(-l, l + 1, 2))
        if RNG.random() < 0.5:
            m = int(np.sign(m) or 1) * int(RNG.integers(3 * l // 4, l + 1))
        t = 10 ** RNG.uniform(-5, -1.3)
        theta = [t, np.pi - t, -t, t + 1j * t * RNG.uniform(-1, 1)][int(RNG.integers(0, 4))]
        rows.append(((l, m, k), complex(theta)))
        groups.append(1)
    # sin(theta/2)^256 ~ 2^-1022 near theta = 0.0079
    for j in range(-30, 31):
        rows.append(((128, 128, 0), 0.0079 * (1 + j * 1e-3)))
        groups.append(2)
    return rows, np.array(groups)


# ---- vector waves and harmonics --------------------------------------------------------------------

WAVES = ["vsh_X", "vsh_Y", "vsh_Z", "vsw_M", "vsw_N", "vsw_A", "vsw_rM", "vsw_rN", "vsw_rA"]


def spherical_bessel(l, x, singular):
    if not singular:
        return mp.sqrt(mp.pi / (2 * x)) * mp.besselj(l + mp.mpf(1) / 2, x)
    # h_l(x) = e^(ix) sum_k i^(k-l-1) (l+k)! / (2^k k! (l-k)!) / x^(k+1)
    return mp.exp(1j * x) * mp.fsum(mp.mpc(0, 1) ** (k - l - 1) * mp.factorial(l + k)
                                    / (2 ** k * mp.factorial(k) * mp.factorial(l - k)) / x ** (k + 1)
                                    for k in range(l + 1))


def wave_value(args):
    kind, (l, m, pol), (x, theta, phi) = args
    mp.mp.dps = 300
    name = WAVES[kind]
    th, ph, x = mp.mpc(theta.real, theta.imag), mp.mpc(phi.real, phi.imag), mp.mpc(x.real, x.imag)
    c, s = mp.cos(th), mp.sin(th)
    if s.real < 0:
        s = -s
    a = abs(m)
    q0, q1 = legendre_derivative(l, a, c), legendre_derivative(l, a + 1, c)
    factor = (-1) ** a * (1 if m >= 0 else (-1) ** a * mp.factorial(l - a) / mp.factorial(l + a))
    norm = mp.sqrt((2 * l + 1) / (4 * mp.pi) * mp.factorial(l - m) / mp.factorial(l + m))
    e = mp.exp(1j * m * ph)
    nl = mp.sqrt(l * (l + 1))
    y = norm * factor * s ** a * q0 * e
    # dP/dtheta = (-1)^a (a s^(a-1) c Q - s^(a+1) Q'), and m Y / sin theta without dividing
    dy = norm * factor * ((a * s ** (a - 1) * c * q0 if a else 0) - s ** (a + 1) * q1) * e
    av = (m * norm * factor * s ** (a - 1) * q0 * e / nl) if a else mp.mpc(0)
    bv = dy / nl
    if name == "vsh_X":
        return [0, complex(-av), complex(-1j * bv)]
    if name == "vsh_Y":
        return [0, complex(1j * bv), complex(-av)]
    if name == "vsh_Z":
        return [complex(1j * y), 0, 0]
    singular = not name.startswith("vsw_r")
    z = spherical_bessel(l, x, singular)
    zp = l / x * z - spherical_bessel(l + 1, x, singular)
    mw = [mp.mpc(0), -z * av, -1j * z * bv]
    r = zp + z / x
    nw = [1j * nl * z / x * y, 1j * r * bv, -r * av]
    if name.endswith("M"):
        out = mw
    elif name.endswith("N"):
        out = nw
    else:
        out = [(n + (2 * pol - 1) * mm) / mp.sqrt(2) for n, mm in zip(nw, mw)]
    return [complex(v) for v in out]


def log10_double_factorial(n):
    """log10 n!! for odd n."""
    return float(mp.log10(mp.fac2(n)))


def log10_pole_factor(l, a):
    """log10 of |Y_l^a| / sin^a(theta) at a pole: sqrt((2l+1)/(4 pi) (l+a)!/(l-a)!) / (2^a a!)."""
    return float(mp.log10(mp.sqrt((2 * l + 1) / (4 * mp.pi) * mp.factorial(l + a) / mp.factorial(l - a))
                          / (2 ** a * mp.factorial(a))))


def wave_inputs():
    """Regions where a factor is past the range and the wave is not: harmonics near a pole
    (the sine power below 1e-308, Y near 1e-280); j_l near 1e-320 at a small x beside the
    harmonic of a complex angle; h_l near 1e-315 at Im x ~ 720 beside a complex angle; h_l
    near 1e320 at a small x beside a sine power near 1e-330 close to the axis."""
    rows = [(6, (100, 5, 0), (0.05, 0.5 + 3j, 0.3)), (4, (40, 2, 1), (730j, 0.7 + 2.5j, 0.1))]
    for _ in range(40):
        kind = int(RNG.integers(0, 9))
        name = WAVES[kind]
        l = int(RNG.integers(40, 129))
        a = int(RNG.integers(l // 3, 2 * l // 3 + 1))
        m = a if RNG.random() < 0.5 else -a
        pol = int(RNG.integers(0, 2)) if name.endswith("A") else 0
        phi = RNG.uniform(-3, 3)
        pole = np.pi if RNG.random() < 0.3 else 0.0
        if kind < 3:
            t = 10 ** ((RNG.uniform(-300, -270) - log10_pole_factor(l, a)) / a)
            x, theta = 1.0, np.pi - t if t > 1e-12 and pole else t
        elif name.startswith("vsw_r"):
            x = 10 ** ((RNG.uniform(-325, -312) + log10_double_factorial(2 * l + 1)) / l)
            theta = RNG.uniform(0.3, 2.8) + 1j * RNG.uniform(2, 4)
        elif RNG.random() < 0.5:
            x, theta = RNG.uniform(-5, 5) + 1j * RNG.uniform(712, 735), RNG.uniform(0.3, 2.8) + 1j * RNG.uniform(1.5, 3)
        else:
            big = RNG.uniform(310, 330)
            x = 10 ** ((log10_double_factorial(2 * l - 1) - big) / (l + 1))
            t = 10 ** ((RNG.uniform(-60, 60) - big - log10_pole_factor(l, a)) / a)
            theta = np.pi - t if t > 1e-12 and pole else t  # pi - t must not round to pi
        rows.append((kind, (l, m, pol), (complex(x), complex(theta), complex(phi))))
    return rows


# ---- plane-wave amplitudes of spherical waves -------------------------------------------------------

def plane_value(args):
    """The parity amplitudes of pw_to_sw_p for equal (tau) and unequal (pi) polarisations:
    i^l 2 sqrt(pi (2l+1) / (l (l+1))) sqrt((l-m)!/(l+m)!) e^(-i m phi) tau_lm or pi_lm, at
    cos theta = kz / |k|, sin theta = k_rho / |k| from the exact wave vector."""
    (l, m), k = args
    mp.mp.dps = 300
    kx, ky, kz = (mp.mpf(float(v)) for v in k)
    norm = mp.sqrt(kx ** 2 + ky ** 2 + kz ** 2)
    c, s = kz / norm, mp.sqrt(kx ** 2 + ky ** 2) / norm
    a = abs(m)
    q0, q1 = legendre_derivative(l, a, c), legendre_derivative(l, a + 1, c)
    factor = (-1) ** a * (1 if m >= 0 else (-1) ** a * mp.factorial(l - a) / mp.factorial(l + a))
    pi = m * factor * s ** (a - 1) * q0
    tau = -factor * (s ** (a + 1) * q1 - a * c * s ** (a - 1) * q0)
    front = (mp.mpc(0, 1) ** l * 2 * mp.sqrt(mp.pi * (2 * l + 1) / (l * (l + 1)))
             * mp.sqrt(mp.factorial(l - m) / mp.factorial(l + m)) * mp.exp(-1j * m * mp.atan2(ky, kx)))
    return [complex(front * tau), complex(front * pi)]


def plane_inputs():
    """Directions near the axis at high orders, where sin^(a-1)(theta) or its product with
    the small p_l^-a of a negative order leaves the range while the amplitude, about
    C s^(a-1) with the pole factor C, lies between 1e-300 and 1e-150."""
    rows = []
    for _ in range(40):
        l = int(RNG.integers(60, 129))
        a = int(RNG.integers(l // 2, l + 1))
        m = a if RNG.random() < 0.5 else -a
        s = 10 ** ((RNG.uniform(-300, -150) - log10_pole_factor(l, a)) / (a - 1))
        phi = RNG.uniform(-np.pi, np.pi)
        kz = np.sqrt(1 - s * s) * (1 if RNG.random() < 0.6 else -1)
        rows.append(((l, m), 1.7 * np.array([s * np.cos(phi), s * np.sin(phi), kz])))
    return rows


# ---- translations ----------------------------------------------------------------------------------

def translation_value(args):
    kind, (lam, mu, l, m), (x, theta, phi) = args
    module = translation_module()
    # h_p at Im(k r) ~ 700 from J + iY would cancel some 600 digits: the closed form instead
    module.radial = lambda p, x, singular: spherical_bessel(p, x, singular)
    mp.mp.dps = 60
    sigma, singular = [(0, True), (1, True), (0, False), (1, False)][kind]
    value, _ = module.coefficient(lam, mu, l, m, sigma, mp.mpc(x.real, x.imag), mp.mpc(theta.real, theta.imag),
                                  mp.mpf(phi.real), singular)
    return complex(value)


def translation_inputs():
    """Near the axis beside Hankel functions near 1e300 at a small k r; Hankel functions below
    the range at Im(k r) ~ 720 beside a complex angle; small regular functions beside a
    complex angle."""
    rows = [(1, (5, 2, 72, 37), (0.0006869578620431215 + 0.005307718118395853j, 3.14159265316241, 3.0993030713446412)),
            (0, (40, 1, 20, 2), (730j, 0.5 + 2.5j, 0.2))]
    for _ in range(10):
        kind = int(RNG.integers(0, 4))
        lam, l = int(RNG.integers(3, 9)), int(RNG.integers(30, 70))
        mu = int(RNG.integers(-lam, lam + 1))
        m = int(RNG.choice([-1, 1])) * int(RNG.integers(l // 2, l + 1))
        phi = RNG.uniform(-3, 3)
        region = int(RNG.integers(0, 2))
        if kind < 2 and region == 0:
            p = lam + l
            x = complex(10 ** ((log10_double_factorial(2 * p - 1) - RNG.uniform(290, 306)) / (p + 1)), 0.0)
            t = 10 ** RNG.uniform(-9.5, -8)
            theta = np.pi - t if RNG.random() < 0.5 else t
        elif kind < 2:
            x, theta = 1j * RNG.uniform(712, 735), RNG.uniform(0.3, 2.8) + 1j * RNG.uniform(1.5, 2.5)
        else:
            x = 10 ** ((RNG.uniform(-330, -310) + log10_double_factorial(2 * (l + lam) + 1)) / (l + lam))
            theta = RNG.uniform(0.3, 2.8) + 1j * RNG.uniform(2, 3.5)
        rows.append((kind, (lam, mu, l, m), (complex(x), complex(theta), complex(phi))))
    return rows


def main():
    procs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    ang_rows, ang_groups = angular_inputs()
    wig_rows, wig_groups = wigner_inputs()
    wave_rows = wave_inputs()
    tl_rows = translation_inputs()
    plane_rows = plane_inputs()

    def run(f, items):
        with multiprocessing.Pool(procs) as pool:
            return pool.map(f, items)

    angular = np.array(run(angular_value, ang_rows))
    wigner = np.array(run(wigner_value, wig_rows))
    waves = np.array(run(wave_value, wave_rows), dtype=complex)
    tl = np.array(run(translation_value, tl_rows))
    plane = np.array(run(plane_value, plane_rows))
    np.savez_compressed(
        OUT,
        angular_lm=np.array([r[0] for r in ang_rows], dtype=float), angular_x=np.array([r[1] for r in ang_rows]),
        angular=angular, angular_group=ang_groups,
        wigner_lmk=np.array([r[0] for r in wig_rows], dtype=float), wigner_theta=np.array([r[1] for r in wig_rows]),
        wigner=wigner, wigner_group=wig_groups,
        wave_kind=np.array([r[0] for r in wave_rows]), wave_labels=np.array([r[1] for r in wave_rows]),
        wave_args=np.array([r[2] for r in wave_rows]), wave=waves,
        tl_kind=np.array([r[0] for r in tl_rows]), tl_labels=np.array([r[1] for r in tl_rows]),
        tl_args=np.array([r[2] for r in tl_rows]), tl=tl,
        plane_lm=np.array([r[0] for r in plane_rows]), plane_k=np.array([r[1] for r in plane_rows]), plane=plane,
    )
    print("wrote", OUT)


if __name__ == "__main__":
    main()
