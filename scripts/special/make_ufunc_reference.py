#!/usr/bin/env python3
"""Reference values for the ufunc tests of the integrals and the Wigner functions.

Computed once and stored in tests/data/special_ufunc_reference.npz:
  gamma_l, gamma_z, gamma              Gamma(l, z): mpmath.gammainc at 40 digits (principal branch)
  kambe_n, kambe_z, kambe_eta, kambe   I_n(z, eta) = int_eta^inf t^n exp(-z^2 t^2/2 + 1/(2 t^2)) dt by
                                       mpmath quadrature along a ray from eta, at 40 and
                                       50 digits that must agree
  smalld_lmk, smalld_theta, smalld     d^l_mk(theta) by Wigner's explicit sum, exact factorials, at
                                       600 digits (the alternating sum cancels heavily for large l)
  threej_labels, threej                3j symbols from sympy's exact wigner_3j
  angular_lm, angular_x,               P_l^m(x), pi_lm(x) = m P_l^m(x) / sqrt(1 - x^2) and
  legendre, pi, tau                    tau_lm(x) = -sqrt(1 - x^2) dP_l^m/dx (principal roots) from
                                       the explicit Legendre polynomial at 250 digits
Inputs are exact doubles; values are rounded to double once.

Run:  .venv/bin/python scripts/special/make_ufunc_reference.py [processes]   (a few minutes)
"""
import multiprocessing
import pathlib
import sys

import mpmath as mp
import numpy as np

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "special_ufunc_reference.npz"
RNG = np.random.default_rng(20261213)


def gamma_inputs():
    degrees = np.concatenate([RNG.integers(-256, 257, 150) / 2.0, [0.5, -0.5, 1.0, 0.0, -128.0, 128.0, 127.5, -127.5]])
    n = degrees.size
    # moduli from 1e-6 to 1e3, all arguments, with a share on and next to the negative real axis
    r = 10.0 ** RNG.uniform(-6, 3, n)
    a = RNG.uniform(-np.pi, np.pi, n)
    a[::5] = np.pi
    a[1::5] = np.pi - 1e-9
    z = r * np.exp(1j * a)
    z[::5] = -r[::5] + 0j  # on the cut: the value from above
    return degrees, z


def gamma_value(args):
    l, z = args
    mp.mp.dps = 40
    v = mp.gammainc(mp.mpf(l), mp.mpc(z.real, z.imag))
    return complex(v)


def kambe_inputs():
    n = np.concatenate([RNG.integers(-12, 13, 120), RNG.integers(-260, 261, 20)]).astype(float)
    m = n.size
    # Re z^2 > 0 keeps the integral convergent on the real path: |arg z| < pi/4.
    zr = 10.0 ** RNG.uniform(-1, 1, m)
    za = RNG.uniform(-0.6, 0.6, m)
    z = zr * np.exp(1j * za)
    er = 10.0 ** RNG.uniform(-0.5, 0.5, m)
    ea = RNG.uniform(-0.3, 0.3, m)
    ea[::2] = 0.0
    eta = er * np.exp(1j * ea)
    return n, z, eta


def kambe_value(args):
    """The quadrature at 40 and at 50 digits; they must agree to 25 digits."""
    low, high = kambe_quadrature(args, 40), kambe_quadrature(args, 50)
    if abs(low - high) > 1e-25 * abs(high):
        raise RuntimeError(f"Kambe quadrature did not settle at {args}")
    return complex(high)


def kambe_quadrature(args, dps):
    n, z, eta = args
    mp.mp.dps = dps
    z = mp.mpc(z.real, z.imag)
    eta = mp.mpc(eta.real, eta.imag)
    # The integrand is analytic off t = 0 and decays in the sector where
    # Re(z^2 t^2) > 0, so the path may run from eta along the ray of direction
    # w = e^(-i arg z), on which z^2 t^2 = z^2 eta^2 + 2 z^2 eta w s + |z|^2 s^2
    # hardly oscillates. Breakpoints on the decay lengths 1 / (|z|^2 |eta|)
    # and 1 / |z|, doubling to where the Gaussian has fallen by e^-200.
    w = mp.exp(-1j * mp.arg(z))
    g = lambda s: w * (eta + s * w) ** int(n) * mp.exp(-z ** 2 * (eta + s * w) ** 2 / 2 + 1 / (2 * (eta + s * w) ** 2))
    # mpmath's quadrature stops on an absolute tolerance: scale to order one
    scale = abs(g(mp.mpf(0)))
    f = lambda s: g(s) / scale
    first = min(1 / abs(z), 1 / (abs(z) ** 2 * abs(eta))) / 8
    last = 20 / abs(z) + abs(eta)
    points = [mp.mpf(0)]
    while points[-1] < last:
        points.append(first if points[-1] == 0 else 2 * points[-1])
    return mp.quad(f, points + [mp.inf]) * scale


def smalld_inputs():
    l = np.concatenate([RNG.integers(0, 12, 150), RNG.integers(12, 129, 100), [128, 128, 100]])
    m = np.array([RNG.integers(-x, x + 1) for x in l])
    k = np.array([RNG.integers(-x, x + 1) for x in l])
    theta = RNG.uniform(-4, 4, l.size) + 1j * np.where(RNG.random(l.size) < 0.3, RNG.uniform(-1, 1, l.size), 0.0)
    theta[:10] = [0, np.pi, np.pi / 2, 1e-8, np.pi - 1e-8, 2 * np.pi, -np.pi / 3, 0.3, 1.1j, 2 + 0.5j]
    return np.stack([l, m, k], axis=1).astype(float), theta


def smalld_value(args):
    (l, m, k), theta = args
    l, m, k = int(l), int(m), int(k)
    mp.mp.dps = 600
    th = mp.mpc(theta.real, theta.imag)
    c, s = mp.cos(th / 2), mp.sin(th / 2)
    f = mp.factorial
    total = mp.mpc(0)
    for q in range(max(0, k - m), min(l + k, l - m) + 1):
        num = (-1) ** (m - k + q)
        den = f(l + k - q) * f(q) * f(m - k + q) * f(l - m - q)
        total += num / den * c ** (2 * l + k - m - 2 * q) * s ** (m - k + 2 * q)
    v = mp.sqrt(f(l + m) * f(l - m) * f(l + k) * f(l - k)) * total
    return complex(v)


def threej_inputs():
    rows = []
    while len(rows) < 200:
        j1, j2 = RNG.integers(0, 40, 2)
        j3 = RNG.integers(abs(j1 - j2), j1 + j2 + 1)
        m1 = RNG.integers(-j1, j1 + 1)
        m2 = RNG.integers(-j2, j2 + 1)
        if abs(m1 + m2) <= j3:
            rows.append((j1, j2, j3, m1, m2, -m1 - m2))
    rows += [(100, 100, 100, 0, 0, 0), (150, 90, 200, -40, 30, 10), (120, 120, 2, 119, -120, 1),
             (80, 80, 160, 80, -80, 0), (60, 70, 50, -60, 20, 40)]
    return np.array(rows, dtype=float)


def threej_value(row):
    from sympy.physics.wigner import wigner_3j
    return float(wigner_3j(*[int(x) for x in row]).evalf(30))


def angular_inputs():
    l = np.concatenate([RNG.integers(0, 20, 120), RNG.integers(20, 129, 80)])
    m = np.array([RNG.integers(-x, x + 1) for x in l])
    x = RNG.uniform(-1.5, 1.5, l.size) + 1j * RNG.uniform(-1, 1, l.size)
    x[::4] = RNG.uniform(-0.999, 0.999, l.size)[::4] + 0j
    x[1::8] = RNG.uniform(-0.5, 0.5, l.size)[1::8] + 1j * 10.0 ** RNG.uniform(-12, -3, l.size)[1::8]
    return np.stack([l, m], axis=1).astype(float), x


def angular_value(args):
    """P, pi and tau from the explicit Legendre polynomial: with s = (1 - x^2)^(1/2)
    (principal root) and Q = d^m P_l / dx^m (exact rational coefficients),
    P_l^m = (-1)^m s^m Q, dP_l^m/dx = (-1)^m s^(m-2) ((1 - x^2) Q' - m x Q), and
    P_l^-m = (-1)^m (l-m)!/(l+m)! P_l^m (Condon-Shortley phase)."""
    (l, m), x = args
    l, m = int(l), int(m)
    a = abs(m)
    mp.mp.dps = 250  # the polynomial's terms cancel heavily for |x| < 1
    x = mp.mpc(x.real, x.imag)
    # P_l(x) = 2^-l sum_k (-1)^k C(l, k) C(2l - 2k, l) x^(l - 2k) (DLMF 18.5.8)
    coefficients = {}
    for k in range(l // 2 + 1):
        coefficients[l - 2 * k] = mp.mpf((-1) ** k * mp.binomial(l, k) * mp.binomial(2 * l - 2 * k, l)) / 2 ** l

    def derivative(order):
        total = mp.mpc(0)
        for power, c in coefficients.items():
            if power >= order:
                total += c * mp.ff(power, order) * x ** (power - order)
        return total

    q, q1 = derivative(a), derivative(a + 1)
    root = mp.sqrt(1 - x ** 2)
    sign = (-1) ** a
    value = sign * root ** a * q
    slope = sign * root ** (a - 2) * ((1 - x ** 2) * q1 - a * x * q)
    if m < 0:
        factor = sign * mp.factorial(l - a) / mp.factorial(l + a)
        value, slope = factor * value, factor * slope
    return complex(value), complex(m * value / root), complex(-root * slope)


def main():
    procs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    gl, gz = gamma_inputs()
    kn, kz, ke = kambe_inputs()
    dl, dt = smalld_inputs()
    tj = threej_inputs()
    def run(f, items):
        with multiprocessing.Pool(procs) as pool:  # a fresh pool per family
            return pool.map(f, items)

    gamma = run(gamma_value, list(zip(gl, gz)))
    kambe = run(kambe_value, list(zip(kn, kz, ke)))
    smalld = run(smalld_value, list(zip(dl, dt)))
    threej = run(threej_value, list(tj))
    al, ax = angular_inputs()
    angular = np.array(run(angular_value, list(zip(al, ax))))
    np.savez_compressed(
        OUT,
        gamma_l=gl, gamma_z=gz, gamma=np.array(gamma),
        kambe_n=kn, kambe_z=kz, kambe_eta=ke, kambe=np.array(kambe),
        smalld_lmk=dl, smalld_theta=dt, smalld=np.array(smalld),
        threej_labels=tj, threej=np.array(threej),
        angular_lm=al, angular_x=ax, legendre=angular[:, 0], pi=angular[:, 1], tau=angular[:, 2],
    )
    print("wrote", OUT)


if __name__ == "__main__":
    main()
