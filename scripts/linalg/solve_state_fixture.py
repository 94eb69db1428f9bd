#!/usr/bin/env python3
"""Saved solve states written by an earlier build, stored for
tests/python/test_linalg.py: states saved before a change of the LU must keep
loading and solving. Run with an interpreter whose quorixfast is the build to
freeze (the file in tests/data was written by main at 6f67349, whose LU
factored with blocks of 64 and 128-column update panels):

    /path/to/python-with-that-quorixfast scripts/linalg/solve_state_fixture.py

For each case: the right-hand sides b, the solution x and the context's state
bytes, a tangent db (with da = 0) and its pushforward dx, and a cotangent cx
with the second part cb of its pullback (the first is -cb x^H). The operators
themselves are not stored: the state holds their factors.
"""
import os

import numpy as np

import quorixfast._native as native

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "solve_states.npz")


def rand(rng, r, c):
    return rng.uniform(-1, 1, (r, c)) + 1j * rng.uniform(-1, 1, (r, c))


def main():
    rng = np.random.default_rng(57)
    out = {}
    # Plain (unscaled), and rows and columns spread by 10^(+-6) (equilibrated).
    spread = np.where(np.arange(66) % 3 == 0, 1e6, np.where(np.arange(66) % 3 == 1, 1e-6, 1.0))
    cases = {"plain": rand(rng, 70, 70), "scaled": rand(rng, 66, 66) * spread[:, None] * spread[::-1][None, :]}
    for name, a in cases.items():
        n = a.shape[0]
        b = rand(rng, n, 3)
        x, ctx = native.solve(a, b)
        db, cx = rand(rng, n, 3), rand(rng, n, 3)
        _, cb = ctx.pullback(cx)
        out.update({f"{name}_b": b, f"{name}_x": x, f"{name}_state": ctx._state(), f"{name}_db": db,
                    f"{name}_dx": ctx.pushforward(np.zeros((n, n), complex), db), f"{name}_cx": cx,
                    f"{name}_cb": cb})
    np.savez_compressed(OUT, **out)


if __name__ == "__main__":
    main()
