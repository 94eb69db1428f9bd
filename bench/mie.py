"""Mie blocks of 1e5 seeded homogeneous spheres, all degrees 1 ... floor(x + 4 x^(1/3) + 2):
miepython's `coefficients` (default and JIT paths, each in its own process,
run by scripts/mie/peer_timing.py), our `mie` in a Python loop, and the core's
`coeffs::mie::mie` on 1 and 8 threads (bench/mie_bench.cpp, one sphere per task).

    python bench/mie.py [--count N] [--peer-python PATH]

x is log-uniform in [0.1, 10], n uniform in [1.1, 2.5], k uniform in [0, 0.1]
(m = n + ik in vacuum). PATH is an interpreter that has miepython (default:
this one). The machine may be shared: compare figures of one run only.
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import quorixfast._native as native

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def spheres(count, seed=39):
    rng = np.random.default_rng(seed)
    x = np.exp(rng.uniform(np.log(0.1), np.log(10.0), count))
    n = rng.uniform(1.1, 2.5, count)
    k = rng.uniform(0.0, 0.1, count)
    return np.stack([x, n, k], axis=1)


def python_loop(table):
    one = np.ones(2, complex)
    zero = np.zeros(2, complex)
    t0 = time.perf_counter()
    for x, n, k in table:
        m = complex(n, k)
        sizes = np.array([x])
        eps = np.array([m * m, 1.0 + 0j])
        for l in range(1, int(np.floor(x + 4 * x ** (1 / 3) + 2)) + 1):
            native.mie(l, sizes, eps, one, zero)
    return 1e6 * (time.perf_counter() - t0) / len(table)


def run(command, env=None):
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        return None, (done.stderr.strip().splitlines() or ["failed"])[-1]
    return done.stdout.strip(), None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--peer-python", default=sys.executable)
    args = parser.parse_args()
    table = spheres(args.count)
    print(f"{args.count} spheres, {os.cpu_count()} CPUs (load average {os.getloadavg()[0]:.1f})")
    results = {}
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        table.astype("<f8").tofile(f.name)
        peer = os.path.join(ROOT, "scripts", "mie", "peer_timing.py")
        for path, extra in (("default", {}), ("jit", {"MIEPYTHON_USE_JIT": "1"})):
            out, err = run([args.peer_python, peer, f.name], env={**os.environ, **extra})
            print(out if out else f"miepython {path}: not run ({err})")
            if out:
                results[path] = float(out.split(":")[1].split()[0])
        ours = python_loop(table)
        print(f"quorixfast mie, Python loop: {ours:.2f} us per sphere")
        binaries = glob.glob(os.path.join(ROOT, "build", "*", "bench", "mie_bench"))
        core = {}
        if binaries:
            out, err = run([binaries[0], f.name, "1", "8"])
            print(out if out else f"core: not run ({err})")
            for line in (out or "").splitlines():
                threads, value = line.split(":")
                core[int(threads.split()[1])] = float(value.split()[0])
        else:
            print("core: mie_bench not built (QUORIX_BUILD_BENCH=ON)")
    if "default" in results:
        print(f"Python loop vs miepython default: {results['default'] / ours:.2f}x (goal >= 2)")
        if 8 in core:
            print(f"core, 8 threads vs miepython default: {results['default'] / core[8]:.2f}x (goal >= 10)")
    if "jit" in results and 8 in core:
        print(f"core, 8 threads vs miepython JIT: {results['jit'] / core[8]:.2f}x (goal >= 2)")


if __name__ == "__main__":
    main()
