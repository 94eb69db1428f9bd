"""Band diagram of a quarter-wave stack from `layer_stack` and `bands`.

One period of an infinite stack of high- and low-index layers (quarter-wave
thick at the design wavelength), embedded in the low-index medium, at normal
incidence. `bands` diagonalises the transfer matrix of the period: each Bloch
wavenumber K satisfies exp(i K period) = multiplier. In a pass band K is real;
in the gap around the design frequency Im K != 0 and light decays from period
to period. The relative gap width is (4 / pi) asin(|n_H - n_L| / (n_H + n_L)).

Run with `python examples/quarter_wave_bands.py`.
"""
import numpy as np

import quorixfast._native as native

N_HIGH, N_LOW = 2.3, 1.45
DESIGN = 1.0  # design wavelength


def period_smatrix(k0):
    """S-matrix of one period [L | H | L | L] in the low-index medium."""
    indices = [N_LOW, N_HIGH, N_LOW, N_LOW]
    thickness = [DESIGN / (4 * N_HIGH), DESIGN / (4 * N_LOW)]
    ks = [(n * k0, n * k0) for n in indices]
    zs = [1 / n for n in indices]
    s, _ = native.layer_stack(ks, zs, [(0.0, 0.0)], thickness, 2, False)
    return s[0], sum(thickness)


def main():
    centre = 2 * np.pi / DESIGN
    print(" k0/k_design   Re(K p)/pi   |Im(K p)|")
    gap = []
    for x in np.linspace(0.5, 1.5, 41):
        s, period = period_smatrix(x * centre)
        k, _, _ = native.bands(s, period)
        mode = k[np.argmax(k.real)]
        decay = np.abs(k.imag).max() * period
        if decay > 1e-6:
            gap.append(x)
        print(f"  {x:9.3f}   {mode.real * period / np.pi:10.4f}   {decay:9.4f}")
    expected = 4 / np.pi * np.arcsin((N_HIGH - N_LOW) / (N_HIGH + N_LOW))
    print(f"gap on this grid: {gap[0]:.3f} .. {gap[-1]:.3f} (expected width {expected:.3f})")


if __name__ == "__main__":
    main()
