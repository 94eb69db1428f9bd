"""Vector harmonics and vector waves assembled in NumPy from SciPy primitives:
the reference of the wave ufunc tests and of bench/waves.py. Real polar
angles strictly inside (0, pi), where the division by sin(theta) is safe."""
import numpy as np
import scipy.special as sp


def harmonic_parts(l, m, theta, phi):
    """(Y, a, b): Y_lm, m Y / (sin(theta) nl) and (dY/dtheta) / nl."""
    y, jac = sp.sph_harm_y(l, m, theta, phi, diff_n=1)
    nl = np.sqrt(l * (l + 1.0))
    with np.errstate(invalid="ignore", divide="ignore"):
        a = np.where(l > 0, m * y / (np.sin(theta) * nl), 0)
        b = np.where(l > 0, jac[..., 0] / nl, 0)
    return y, a, b


def vsh(kind, l, m, theta, phi):
    y, a, b = harmonic_parts(l, m, theta, phi)
    zero = np.zeros_like(y)
    return {"X": np.stack([zero, -a, -1j * b], -1), "Y": np.stack([zero, 1j * b, -a], -1),
            "Z": np.stack([1j * y, zero, zero], -1)}[kind]


def spherical_radial(l, x, singular):
    j, jp = sp.spherical_jn(l, x), sp.spherical_jn(l, x, derivative=True)
    if not singular:
        return j, jp
    return j + 1j * sp.spherical_yn(l, x), jp + 1j * sp.spherical_yn(l, x, derivative=True)


def vsw(kind, l, m, x, theta, phi, singular, p=None):
    y, a, b = harmonic_parts(l, m, theta, phi)
    z, zp = spherical_radial(l, x, singular)
    zero = np.zeros_like(y * z)
    mw = np.stack([zero, -z * a, -1j * z * b], -1)
    q = z / x
    r = zp + q
    nl = np.sqrt(l * (l + 1.0))
    nw = np.stack([1j * nl * q * y, 1j * r * b, -r * a], -1)
    if kind == "M":
        return mw
    if kind == "N":
        return nw
    s = (2 * np.asarray(p) - 1)[..., None]
    return (nw + s * mw) / np.sqrt(2)


def vcw(kind, kz, m, xrho, phi, z, singular, k=None, p=None):
    if singular:
        zf, zp = sp.hankel1(m, xrho), sp.h1vp(m, xrho)
    else:
        zf, zp = sp.jv(m, xrho), sp.jvp(m, xrho)
    e = np.exp(1j * (kz * z + m * phi))
    zero = np.zeros_like(zf * e)
    mw = np.stack([1j * m * zf / xrho * e, -zp * e, zero], -1)
    if kind == "M":
        return mw
    krho = np.sqrt(k * k - kz * kz + 0j)
    nw = np.stack([1j * kz * zp * e / k, -kz * m * zf / xrho * e / k, krho * zf * e / k], -1)
    if kind == "N":
        return nw
    s = (2 * np.asarray(p) - 1)[..., None]
    return (nw + s * mw) / np.sqrt(2)
