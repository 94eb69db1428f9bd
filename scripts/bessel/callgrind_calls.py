#!/usr/bin/env python3
"""Instructions per call of the one-element Bessel-based functions and of the Bessel ufunc rows.

Each case runs under callgrind twice (N and 2N calls) in a fresh interpreter; the difference over
N removes start-up and import. The ufunc rows are the inputs of bench/special.py (1e4 points per
call, one thread), given per element. Load-independent, so usable on a busy machine.

Run:  .venv/bin/python scripts/bessel/callgrind_calls.py [PYTHONPATH-for-another-build]
"""
import os
import re
import subprocess
import sys
import tempfile

SETUP = """
import numpy as np
import quorixfast._native as n
n.set_num_threads(1)
CELL, KPAR, SHIFT = np.array([[1.0, 0.2], [-0.3, 1.4]]), np.array([0.1, 0.2]), np.array([0.05, 0.1])
R2 = np.array([0.1, 0.2])
rng = np.random.default_rng(0)
orders = rng.integers(0, 31, 10000).astype(float)
z = rng.uniform(0.1, 50, 10000) + 1j * rng.uniform(0, 2, 10000)
"""
CASES = [
    ("hankel_scalar(2.5, 1.3+0.2j)", "n.hankel_scalar(2.5, 1.3 + 0.2j, True)", 20000, 1),
    ("hankel_scalar(1.0, 2+0.5j)", "n.hankel_scalar(1.0, 2 + 0.5j, True)", 20000, 1),
    ("hankel1 ufunc (1.0, 2+0.5j)", "n.hankel1(1.0, 2 + 0.5j)", 20000, 1),
    ("dsumcw1d_scalar", "n.dsumcw1d_scalar(2, 1.3 + 0.01j, 0.3, 1.5, 0.1, 2)", 2000, 1),
    ("dsumcw2d_scalar", "n.dsumcw2d_scalar(1, 1.3 + 0.01j, KPAR, CELL, SHIFT, 2)", 400, 1),
    ("dsumcw2d ufunc", "n.dsumcw2d(1, 1.3 + 0.01j, KPAR, CELL, SHIFT, 2)", 400, 1),
    ("jv integer (per element)", "n.jv(orders, z)", 5, 10000),
    ("hankel1 (per element)", "n.hankel1(orders, z)", 5, 10000),
    ("hankel1_d (per element)", "n.hankel1_d(orders, z)", 5, 10000),
]


def count(stmt, calls, pythonpath):
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "run.py")
        with open(script, "w") as f:
            f.write(SETUP + f"\nfor _ in range({calls}):\n    {stmt}\n")
        env = dict(os.environ)
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        # No spinning BLAS threads and a fixed hash seed: the two runs differ only in the calls.
        env.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", PYTHONHASHSEED="0")
        r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/cg", sys.executable, script],
                           capture_output=True, text=True, env=env)
        return int(re.search(r"Collected : (\d+)", r.stderr).group(1))


def main():
    pythonpath = sys.argv[1] if len(sys.argv) > 1 else None
    for name, stmt, calls, per in CASES:
        a, b = count(stmt, calls, pythonpath), count(stmt, 2 * calls, pythonpath)
        print(f"{name:32s} {(b - a) / (calls * per):10.0f}", flush=True)


if __name__ == "__main__":
    main()
