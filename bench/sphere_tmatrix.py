"""Dense T-matrices of a homogeneous sphere (n = 2, k0 r = 1.05): our `sphere`
against miepy's `tmatrix.tmatrix_sphere` (run by scripts/tmatrix/peer_timing.py
in the interpreter given by --peer-python) and against the NumPy floor: a
`numpy.zeros((N, N), complex)` with its diagonal written, plus the lmax Mie
blocks from `mie`.

    python bench/sphere_tmatrix.py [--peer-python PATH] [--lmax 5 10 20 40]

Figures are medians of repeated calls; the machine may be shared, so compare
figures of one run only.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import quorixfast._native as native

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RADIUS, WAVELENGTH, EPS = 100e-9, 600e-9, 4.0
K0 = 2 * np.pi / WAVELENGTH


def median_ms(call, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - t0)
        del result
    return 1e3 * statistics.median(times)


def layers():
    return (np.array([RADIUS]), np.array([EPS, 1.0], complex), np.ones(2, complex), np.zeros(2, complex))


def ours(lmax):
    radii, eps, mu, kappa = layers()
    return native.sphere(lmax, K0, radii, eps, mu, kappa)


def numpy_floor(lmax):
    n = 2 * lmax * (lmax + 2)
    t = np.zeros((n, n), complex)
    t[np.diag_indices(n)] = 1.0
    return t


def mie_blocks(lmax):
    radii, eps, mu, kappa = layers()
    sizes = K0 * radii
    return [native.mie(l, sizes, eps, mu, kappa) for l in range(1, lmax + 1)]


def peer(python, lmaxes):
    script = os.path.join(ROOT, "scripts", "tmatrix", "peer_timing.py")
    done = subprocess.run([python, script, str(RADIUS), str(WAVELENGTH), str(EPS), *map(str, lmaxes)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        print("miepy: not run (" + (done.stderr.strip().splitlines() or ["failed"])[-1] + ")")
        return {}
    out = {}
    for line in done.stdout.splitlines():
        head, value = line.split(":")
        out[int(head.split()[1])] = float(value.split()[0])
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-python", default=sys.executable)
    parser.add_argument("--lmax", type=int, nargs="+", default=[5, 10, 20, 40])
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs (load average {os.getloadavg()[0]:.1f}); sphere n = 2, k0 r = {K0 * RADIUS:.3f}")
    theirs = peer(args.peer_python, args.lmax)
    print("| lmax | N | sphere ms | miepy ms | miepy / sphere | zeros+diagonal ms | + Mie blocks ms | sphere / floor |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for lmax in args.lmax:
        repeat = 7 if lmax >= 30 else 31
        ours(lmax)  # warm caches
        t_ours = median_ms(lambda: ours(lmax), repeat)
        t_zero = median_ms(lambda: numpy_floor(lmax), repeat)
        t_mie = median_ms(lambda: mie_blocks(lmax), repeat)
        floor = t_zero + t_mie
        peer_ms = theirs.get(lmax)
        ratio = f"{peer_ms / t_ours:.1f}x" if peer_ms else "-"
        peer_text = f"{peer_ms:.3f}" if peer_ms else "-"
        n = 2 * lmax * (lmax + 2)
        print(f"| {lmax} | {n} | {t_ours:.3f} | {peer_text} | {ratio} | {t_zero:.3f} | {floor:.3f} | "
              f"{t_ours / floor:.2f} |")


if __name__ == "__main__":
    main()
