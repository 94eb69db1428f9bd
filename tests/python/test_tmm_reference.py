"""Powers of `layer_stack` S-matrices by `smatrix_tr` against tmm's `coh_tmm`
(stored by scripts/tmm_reference.py), and the conservation and reciprocity
of the powers of whole stacks."""
import os

import numpy as np
import pytest

import quorixfast._native as native

DATA = np.load(os.path.join(os.path.dirname(__file__), "..", "data", "tmm_reference.npz"))
# Helicity amplitudes from parity ones (mode 0 is s, mode 1 is p); C = C^-1.
C = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2)
MODES = [(0, 0), (0, 1)]


def parity(s):
    return np.einsum("ab,ijbc,cd->ijad", C, s, C)


def stack(indices, thickness, q, k0, axis=2):
    """One S-matrix per transverse channel of a non-magnetic stack (bottom first)."""
    ks = [(n * k0, n * k0) for n in indices]
    s, _ = native.layer_stack(ks, [1 / n for n in indices], q, list(thickness), axis, False)
    return s


def ports(indices, k0):
    """ks and zs of the ports, (above, below)."""
    top, bottom = indices[-1], indices[0]
    return [(top * k0, top * k0), (bottom * k0, bottom * k0)], [1 / top, 1 / bottom]


@pytest.mark.parametrize("k", range(int(DATA["stacks"])))
def test_powers_match_tmm(k):
    indices, thickness, reference = DATA[f"indices{k}"], DATA[f"thickness{k}"], DATA[f"powers{k}"]
    eye = np.eye(2, dtype=complex)
    for i, lam in enumerate(DATA["wavelengths"]):
        k0 = 2 * np.pi / lam
        ks, zs = ports(indices, k0)
        for d in (0, 1):
            n_in = (indices[0] if d == 0 else indices[-1]).real
            q = [(n_in * k0 * np.sin(a), 0.0) for a in DATA["angles"]]
            s = stack(indices, thickness, q, k0)
            for j in range(len(q)):
                expected = reference[d, i, j].T  # (T, R) x (s, p)
                p, _ = native.smatrix_tr(parity(s[j]), eye, ks, zs, [q[j]], MODES, 2, False, d, False)
                np.testing.assert_allclose(p, expected, rtol=0, atol=1e-12)
                mean = native.smatrix_tr_value(np.ascontiguousarray(s[j]), eye, ks, zs, [q[j]], MODES, 2, True, d)
                np.testing.assert_allclose(mean, np.repeat(expected.mean(axis=1, keepdims=True), 2, axis=1),
                                           rtol=0, atol=1e-12)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_lossless_chiral_stacks_conserve_power(axis):
    rng = np.random.default_rng(axis)
    k0 = 2 * np.pi / 500
    # Helicity wavenumbers differ inside and outside; impedances 1 / n.
    media = [(1.0, 1.0), (1.5, 1.6), (2.1, 1.95), (1.4, 1.45), (1.52, 1.52)]
    ks = [(a * k0, b * k0) for a, b in media]
    zs = [2 / (a + b) for a, b in media]
    q = [(0.3 * k0, -0.4 * k0), (0.0, 0.9 * k0)]
    s, _ = native.layer_stack(ks, zs, q, [70.0, 120.0, 95.0], axis, False)
    incident = rng.normal(size=(2, 3)) + 1j * rng.normal(size=(2, 3))
    for c in range(len(q)):
        for d in (0, 1):
            p = native.smatrix_tr_value(np.ascontiguousarray(s[c]), incident, [ks[-1], ks[0]], [zs[-1], zs[0]],
                                        [q[c]], MODES, axis, True, d)
            np.testing.assert_allclose(p.sum(axis=0), 1.0, rtol=0, atol=1e-12)


def test_lossy_stacks_absorb_and_are_reciprocal():
    k0 = 2 * np.pi / 600
    indices = [1.0, 0.15 + 3.5j, 2.0 + 0.3j, 1.52]
    q = [(0.0, 0.0), (0.5 * k0, 0.2 * k0), (0.95 * k0, 0.0)]
    s = stack(indices, [20.0, 80.0], q, k0)
    ks, zs = ports(indices, k0)
    eye = np.eye(2, dtype=complex)
    for c in range(len(q)):
        up, down = (native.smatrix_tr_value(parity(s[c]), eye, ks, zs, [q[c]], MODES, 2, False, d) for d in (0, 1))
        assert (up.sum(axis=0) < 1 - 1e-3).all() and (down.sum(axis=0) < 1 - 1e-3).all()
        np.testing.assert_allclose(up[0], down[0], rtol=1e-12, atol=0)
