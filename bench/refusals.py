"""How long a refused call takes, and what it raises, for arguments that are
huge broadcast views: the refusal must come from the array headers, before any
copy. Each case runs in its own process.

    .venv/bin/python bench/refusals.py
"""
import subprocess
import sys

CASE = """
import sys, time
import numpy as np
import quorixfast._native as n
b = np.ones((1, 1), complex)
cases = {
    "solve, 2^27 x 1 operator": lambda: n.solve(np.broadcast_to(np.ones((1, 1), complex), (2**27, 1)), b),
    "solve, 2^33 x 1 operator": lambda: n.solve(np.broadcast_to(np.ones((1, 1), complex), (2**33, 1)), b),
    "sphere, 2^33 radii": lambda: n.sphere(1, 1.0, np.broadcast_to(np.ones(1), (2**33,)), np.ones(2, complex),
                                           np.ones(2, complex), np.zeros(2, complex)),
}
name = sys.argv[1]
start = time.perf_counter()
try:
    cases[name]()
    outcome = "returned"
except Exception as e:
    outcome = f"{type(e).__name__}({str(e)!r})"
print(f"{name:28s} {time.perf_counter() - start:8.3f} s  {outcome}")
"""

for name in ["solve, 2^27 x 1 operator", "solve, 2^33 x 1 operator", "sphere, 2^33 radii"]:
    done = subprocess.run([sys.executable, "-c", CASE, name], capture_output=True, text=True)
    print(done.stdout.strip() or done.stderr.strip().splitlines()[-1])
