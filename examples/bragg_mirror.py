"""Reflectance spectrum of a Bragg mirror from `layer_stack`.

A quarter-wave stack of N pairs of high- and low-index layers on glass, lit
from the air side at normal incidence. Media are non-magnetic: the wavenumber
of a medium of index n is n k0 for both helicities and its relative impedance
is 1 / n. Medium 0 (the bottom) is the air, so light from below enters block
(1, 0) (reflection) and (0, 0) (transmission); for each incident helicity the
reflected power is the sum over the outgoing helicities.

Run with `python examples/bragg_mirror.py`.
"""
import numpy as np

import quorixfast._native as native

N_AIR, N_HIGH, N_LOW, N_GLASS = 1.0, 2.3, 1.45, 1.52
PAIRS = 8
DESIGN = 600.0  # nm


def bragg_mirror(wavelengths):
    """(reflectance, transmittance) per wavelength for light of helicity 0 from the air."""
    indices = [N_AIR] + [N_HIGH, N_LOW] * PAIRS + [N_GLASS]
    thickness = [DESIGN / (4 * n) for n in indices[1:-1]]
    zs = [1 / n for n in indices]
    refl, trans = [], []
    for lam in wavelengths:
        k0 = 2 * np.pi / lam
        ks = [(n * k0, n * k0) for n in indices]
        s, _ = native.layer_stack(ks, zs, [(0.0, 0.0)], thickness, 2, False)
        refl.append(np.sum(np.abs(s[0, 1, 0, :, 0]) ** 2))
        trans.append(np.sum(np.abs(s[0, 0, 0, :, 0]) ** 2) * N_GLASS / N_AIR)
    return np.array(refl), np.array(trans)


def main():
    wavelengths = np.linspace(450.0, 800.0, 36)
    refl, trans = bragg_mirror(wavelengths)
    print(f"{PAIRS} pairs of n = {N_HIGH} / {N_LOW} on glass, designed for {DESIGN:.0f} nm")
    print(" wavelength   R        T        R + T")
    for lam, r, t in zip(wavelengths, refl, trans):
        bar = "#" * int(round(40 * r))
        print(f" {lam:7.1f}   {r:.5f}  {t:.5f}  {r + t:.12f}  {bar}")
    peak = refl[np.argmin(np.abs(wavelengths - DESIGN))]
    print(f"reflectance at {DESIGN:.0f} nm: {peak:.6f}")


if __name__ == "__main__":
    main()
