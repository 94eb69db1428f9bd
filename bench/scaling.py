#!/usr/bin/env python3
"""Thread scaling of one element-wise workload: spherical y_7 at z = 3.7 + 0.2i
over n elements (every element costs the same), through

- raw:    a plain C++ loop on t raw std::threads, one contiguous block each
          (build/dev/bench/scaling_bench; the machine's ceiling),
- ufunc:  the ufunc `spherical_yn` on order and argument arrays,
- record: `bessel_record` (the broadcast map of the array records),

at each thread count of --threads, each count in a fresh process. Prints the
best time per element and the scaling against 1 thread; the last column gives
each path's scaling at the highest count as a share of the raw loop's.
The load average is printed with the table: on a loaded machine the
multi-thread figures say little.

Run:  .venv/bin/python bench/scaling.py [--n 2000000] [--threads 1,2,4,8] [--repeats 5]
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ORDER, Z = 7.0, 3.7 + 0.2j


def python_paths(n, threads, repeats):
    """Runs in a child process: best seconds per call of the ufunc and the record."""
    import numpy as np

    import quorixfast._native as native

    native.set_num_threads(threads)
    orders = np.full(n, ORDER)
    z = np.full(n, Z, dtype=complex)
    calls = {
        "ufunc": lambda: native.spherical_yn(orders, z),
        "record": lambda: native.bessel_record(orders, z, "y", True, 0, (n,), (n,)),
    }
    out = {}
    for name, call in calls.items():
        call()
        best = float("inf")
        for _ in range(repeats):
            t0 = time.perf_counter()
            r = call()
            best = min(best, time.perf_counter() - t0)
            del r
        out[name] = best
    return out


def raw_loop(binary, n, threads, repeats):
    """Best seconds per call of the plain loop, from the C++ benchmark's 'raw' line."""
    text = subprocess.run([binary, str(threads), str(n), str(repeats)], capture_output=True, text=True,
                          check=True).stdout
    for line in text.splitlines():
        if line.startswith("raw "):
            return float(line.split("(best")[1].split(")")[0]) * 1e-9 * n
    raise RuntimeError("no raw line in the C++ benchmark's output:\n" + text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=2_000_000)
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--binary", default=str(ROOT / "build/dev/bench/scaling_bench"))
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child is not None:
        r = python_paths(a.n, a.child, a.repeats)
        print(r["ufunc"], r["record"])
        return

    counts = [int(s) for s in a.threads.split(",")]
    times = {"raw": {}, "ufunc": {}, "record": {}}
    load_before = os.getloadavg()
    for t in counts:
        times["raw"][t] = raw_loop(a.binary, a.n, t, a.repeats)
        text = subprocess.run([sys.executable, __file__, "--n", str(a.n), "--repeats", str(a.repeats), "--child",
                               str(t)], capture_output=True, text=True, check=True).stdout
        ufunc, record = map(float, text.split())
        times["ufunc"][t], times["record"][t] = ufunc, record
    load_after = os.getloadavg()

    print(f"spherical y_7(3.7+0.2i), n = {a.n}, every element alike; best of {a.repeats}")
    print(f"load average (1 min) {load_before[0]:.2f} before, {load_after[0]:.2f} after; "
          f"{os.cpu_count()} processors")
    base, top = counts[0], counts[-1]
    head = "".join(f"{f'{t} thr ns/el':>14}" for t in counts)
    print(f"{'path':8}{head}{f'scaling {top}/{base}':>16}{'of raw':>9}")
    raw_scaling = times["raw"][base] / times["raw"][top]
    for name in ("raw", "ufunc", "record"):
        row = "".join(f"{times[name][t] / a.n * 1e9:14.2f}" for t in counts)
        scaling = times[name][base] / times[name][top]
        print(f"{name:8}{row}{scaling:16.2f}{scaling / raw_scaling:9.0%}")


if __name__ == "__main__":
    main()
