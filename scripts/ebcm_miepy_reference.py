#!/usr/bin/env python3
"""Reference eigenvalues of an EBCM spheroid T-matrix from miepy's compiled
module (a = 1, c = 1.2, k = 1.5, eps = 2, lmax 8, 100 nodes), stored for
tests/python/test_ebcm.py. Run with an interpreter that has miepy installed:

    /path/to/python-with-miepy scripts/ebcm_miepy_reference.py

miepy's T is +a for a sphere, ours -a: the test compares ours with minus these.
Eigenvalues are invariant under the change of mode basis and normalisation.
"""
import os

import numpy as np
from miepy.cpp import tmatrix

LMAX = 8
t = np.asarray(tmatrix.compute_spheroid(1.2, 1.0, 1.5, np.sqrt(2.0), LMAX, 100))
n = 2 * LMAX * (LMAX + 2)
eig = np.linalg.eigvals(t.reshape(n, n))
eig = eig[np.argsort(-np.abs(eig))]
out = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "ebcm_miepy_spheroid.npz")
np.savez(out, eigenvalues=eig, a=1.0, c=1.2, k=1.5, eps=2.0, lmax=LMAX, nodes=100)
print(eig[:12])
