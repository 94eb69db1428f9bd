"""Reference derivatives of the spherical Bessel function y_{-1} near the
origin, stored as tests/data/spherical_y_minus_one_reference.npz.

    python scripts/special/make_spherical_y_minus_one_reference.py

y_nu(z) = sqrt(pi / (2z)) Y_{nu + 1/2}(z) from mpmath's Bessel function of the
second kind at order -1/2, differentiated numerically by mpmath at 60 digits
(no closed form of y_{-1} is assumed); on the negative real axis from just
above it, as the kernel's spherical factor is continuous from above. Arguments: real ones from 4e-8 to 2,
on both sides of 0.5 (where the small-argument series ends), and complex
ones in several directions; first and second derivatives.
"""
import os

import mpmath as mp
import numpy as np

mp.mp.dps = 60
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data",
                   "spherical_y_minus_one_reference.npz")
RADII = [4e-8, 1e-6, 1e-5, 1e-3, 0.03, 0.0625, 0.2, 0.4999, 0.5, 0.7, 2.0]
DIRECTIONS = [0.0, np.pi, 0.4, -1.3, 2.6]


def y_minus_one(z):
    return mp.sqrt(mp.pi / (2 * z)) * mp.bessely(mp.mpf(-1) / 2, z)


def main():
    z = np.array([complex(r * np.exp(1j * a)) if a else complex(r) for r in RADII for a in DIRECTIONS])
    z[np.array([a == np.pi for r in RADII for a in DIRECTIONS])] = -np.array(RADII) + 0j  # exactly real, negative
    first, second = [], []
    for w in z:
        # on the negative real axis the kernel's spherical factor is the limit from above
        w_mp = mp.mpc(w.real, w.imag if w.imag or w.real > 0 else mp.mpf("1e-50"))
        first.append(complex(mp.diff(y_minus_one, w_mp, 1)))
        second.append(complex(mp.diff(y_minus_one, w_mp, 2)))
    np.savez_compressed(OUT, z=z, first=np.array(first), second=np.array(second))


if __name__ == "__main__":
    main()
