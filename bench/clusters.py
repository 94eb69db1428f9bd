#!/usr/bin/env python3
"""Chains of spheres (radius 0.1, spacing 0.25, eps = 4 + 0.1i, wavelength 1)
under one incident column, on 1 and 8 threads:

- direct: `sphere_cluster_factor` plus one `solve`, and `sphere_cluster` (the
  whole interacting T-matrix);
- iterative: `IterativeSphereCluster(...)` plus one `solve(a)` at the default
  options (rtol 1e-10, restart 30), with the GMRES iteration count;
- miepy in the same run, when a Python with miepy is given (--miepy, default
  /work/venv-miepy/bin/python if present): `miepy.sphere_cluster(...)` with
  `method=miepy.solver.exact` and with its default `miepy.solver.bicgstab`;
  the construction (which solves the cluster) is timed after one small
  warm-up cluster has compiled miepy's kernels.

    .venv/bin/python bench/clusters.py [--cases 10:5 30:5 100:5 10:10 30:8] [--repeat N]
        [--direct-max N] [--miepy PYTHON]

The incident column is all ones (every mode excited). The machine may be
shared: compare figures of one run only.

With --memory, the peak resident size instead: a fresh process per degree and
build constructs `IterativeSphereCluster` for two spheres of the chain and
solves one column, and reports its own peak (ru_maxrss) after the build and
after the solve, with the wall time of each. --peer names the PYTHONPATH of
another build to measure alike (interleaved per degree); --limit caps each
process's address space (a process past it fails with MemoryError, reported
as such). Degrees from about 40 take many GB:

    .venv/bin/python bench/clusters.py --memory 20 30 [40] [--peer PYTHONPATH] [--limit 7e9]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

# quorixfast makes no BLAS call through NumPy; NumPy's idle OpenBLAS threads
# would otherwise spin beside our workers. miepy runs with its defaults.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import quorixfast._native as native  # noqa: E402

RADIUS, SPACING, EPS, WAVELENGTH = 0.1, 0.25, 4 + 0.1j, 1.0
K0 = 2 * np.pi / WAVELENGTH
DEFAULT_MIEPY = "/work/venv-miepy/bin/python"

MIEPY_SCRIPT = r"""
import json, sys, time
import numpy as np
import miepy
n, lmax, repeat = map(int, sys.argv[1:4])
R, S, EPS, WL = 0.1, 0.25, 4 + 0.1j, 1.0
source = miepy.sources.plane_wave([1, 0])
material = miepy.constant_material(eps=EPS)

def build(n, lmax, method):
    pos = np.zeros((n, 3))
    pos[:, 0] = S * np.arange(n)
    return miepy.sphere_cluster(position=pos, radius=R, material=material, source=source,
                                wavelength=WL, lmax=lmax, method=method)

out = {}
for name, method in (("exact", miepy.solver.exact), ("bicgstab", miepy.solver.bicgstab)):
    build(2, lmax, method)  # compile once
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        build(n, lmax, method)
        times.append(time.perf_counter() - t)
    out[name] = min(times)
print(json.dumps(out))
"""


def chain(n):
    pos = np.zeros((n, 3))
    pos[:, 0] = SPACING * np.arange(n)
    return np.full(n, RADIUS), np.full(n, EPS, complex), pos


def best(f, repeat):
    times, value = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t)
    return min(times), value


def direct(n, lmax, threads, repeat):
    radii, eps, pos = chain(n)
    native.set_num_threads(threads)
    e = 2 * lmax * (lmax + 2)
    a = np.ones((n * e, 1), complex)
    f, _ = best(lambda: native.sphere_cluster_factor(lmax, K0, radii, eps, pos).solve(a), repeat)
    s, _ = best(lambda: native.sphere_cluster(lmax, K0, radii, eps, pos), repeat)
    return f, s


def iterative(n, lmax, threads, repeat):
    radii, eps, pos = chain(n)
    native.set_num_threads(threads)
    e = 2 * lmax * (lmax + 2)
    a = np.ones((n * e, 1), complex)
    t, (_, records) = best(lambda: native.IterativeSphereCluster(lmax, K0, radii, eps, pos).solve(a), repeat)
    return t, records[0][0]


def peer(python, n, lmax, repeat):
    if not python or not os.path.exists(python):
        return None
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENBLAS")}
    done = subprocess.run([python, "-c", MIEPY_SCRIPT, str(n), str(lmax), str(repeat)], capture_output=True,
                          text=True, env=env)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


MEMORY_SCRIPT = r"""
import json, os, resource, sys, time
os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np
import quorixfast._native as native
lmax = int(sys.argv[1])
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
pos = np.zeros((2, 3))
pos[1, 0] = 0.25
t = time.perf_counter()
c = native.IterativeSphereCluster(lmax, 2 * np.pi, np.full(2, 0.1), np.full(2, 4 + 0.1j, complex), pos)
built, t_build = peak(), time.perf_counter() - t
t = time.perf_counter()
c.solve(np.ones((4 * lmax * (lmax + 2), 1), complex))
print(json.dumps({"build": built, "solve": peak(), "t_build": t_build, "t_solve": time.perf_counter() - t}))
"""


def memory(pythonpath, lmax, limit):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    def cap():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (int(limit), int(limit)))

    done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(lmax)], capture_output=True, text=True,
                          env=env, preexec_fn=cap)
    if done.returncode != 0:
        return (done.stderr.strip().splitlines() or ["failed"])[-1]
    return json.loads(done.stdout.strip().splitlines()[-1])


def memory_table(degrees, peer, limit):
    builds = [("ours", "")] + ([("peer", peer)] if peer else [])
    print(f"two spheres, one column; peak resident MB (ru_maxrss) after build and after solve; "
          f"load average {os.getloadavg()[0]:.1f}")
    for lmax in degrees:
        for name, path in builds:
            r = memory(path, lmax, limit)
            if isinstance(r, str):
                print(f"lmax {lmax:3d} {name:4s}: {r}", flush=True)
                continue
            print(f"lmax {lmax:3d} {name:4s}: build {r['build']:8.0f} MB ({r['t_build']:.2f} s)   "
                  f"solve {r['solve']:8.0f} MB ({r['t_solve']:.2f} s)", flush=True)


def cell(t):
    return f"{t:9.3f}" if t is not None else "      n/a"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", nargs="+", default=["10:5", "30:5", "100:5", "10:10", "30:8"])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--direct-max", type=int, default=100, help="skip the direct solver above this many spheres")
    parser.add_argument("--miepy", default=DEFAULT_MIEPY if os.path.exists(DEFAULT_MIEPY) else "")
    parser.add_argument("--memory", nargs="+", type=int, metavar="LMAX", help="peak memory of two-sphere clusters")
    parser.add_argument("--peer", default="", help="with --memory: PYTHONPATH of another build")
    parser.add_argument("--limit", type=float, default=0, help="with --memory: address-space cap in bytes")
    args = parser.parse_args()
    if args.memory:
        memory_table(args.memory, args.peer, args.limit)
        return
    print(f"threads available: {os.cpu_count()}; load average {os.getloadavg()[0]:.1f}")
    print(f"{'n':>4} {'lmax':>4} | {'iter 1t':>9} {'8t':>9} {'its':>4} | {'fac+sol 1t':>10} {'8t':>9} "
          f"{'cluster 1t':>10} {'8t':>9} | {'miepy bicg':>10} {'exact':>9} | {'iter8/bicg':>10}")
    for case in args.cases:
        n, lmax = map(int, case.split(":"))
        i1, its = iterative(n, lmax, 1, args.repeat)
        i8, its8 = iterative(n, lmax, 8, args.repeat)
        assert its == its8
        if n <= args.direct_max:
            f1, s1 = direct(n, lmax, 1, args.repeat)
            f8, s8 = direct(n, lmax, 8, args.repeat)
        else:
            f1 = s1 = f8 = s8 = None
        p = peer(args.miepy, n, lmax, args.repeat) or {}
        bicg, exact = p.get("bicgstab"), p.get("exact")
        ratio = f"{i8 / bicg:10.3f}" if bicg else "       n/a"
        print(f"{n:4d} {lmax:4d} | {i1:9.3f} {i8:9.3f} {its:4d} | {cell(f1):>10} {cell(f8)} {cell(s1):>10} "
              f"{cell(s8)} | {cell(bicg):>10} {cell(exact)} | {ratio}", flush=True)
    native.set_num_threads(0)


if __name__ == "__main__":
    main()
