#!/usr/bin/env python3
"""Transmittance and reflectance of a few planar stacks from tmm's `coh_tmm`
(s and p, light from below and from above, lossy layers, angles to 80 deg),
stored for tests/python/test_tmm_reference.py. tmm is a test-only reference:
run once with an interpreter that has it, e.g.

    .venv/bin/python scripts/tmm_reference.py

Stacks are listed from the bottom (where up-going light enters) to the top;
the outer media are lossless. Light from above sees the reversed lists, at
the same angles measured in the top medium.
"""
import os

import numpy as np
import tmm

STACKS = [
    ([1.0, 1.52], []),
    ([1.0, 1.45, 2.1, 1.45, 1.52], [90.0, 110.0, 80.0]),
    ([1.0, 2.0 + 0.3j, 1.45, 1.52], [60.0, 100.0]),
    ([1.0, 0.15 + 3.5j, 1.45 + 0.01j, 1.52], [25.0, 120.0]),
]
WAVELENGTHS = np.array([450.0, 633.0])
ANGLES = np.deg2rad([0.0, 15.0, 35.0, 55.0, 70.0, 80.0])


def powers(indices, thickness, direction):
    """[wavelength, angle, polarisation (s, p), (T, R)]."""
    if direction == 1:
        indices, thickness = indices[::-1], thickness[::-1]
    d = [np.inf, *thickness, np.inf]
    out = np.empty((len(WAVELENGTHS), len(ANGLES), 2, 2))
    for i, lam in enumerate(WAVELENGTHS):
        for j, th in enumerate(ANGLES):
            for p, pol in enumerate("sp"):
                r = tmm.coh_tmm(pol, indices, d, th, lam)
                out[i, j, p] = r["T"], r["R"]
    return out


def main():
    data = {"wavelengths": WAVELENGTHS, "angles": ANGLES}
    for k, (indices, thickness) in enumerate(STACKS):
        data[f"indices{k}"] = np.array(indices, dtype=complex)
        data[f"thickness{k}"] = np.array(thickness, dtype=float)
        data[f"powers{k}"] = np.stack([powers(indices, thickness, d) for d in (0, 1)])
    out = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "tmm_reference.npz")
    np.savez(out, stacks=len(STACKS), **data)
    print({k: v.shape for k, v in data.items()})


if __name__ == "__main__":
    main()
