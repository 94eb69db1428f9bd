"""Times miepy's dense sphere T-matrix `tmatrix.tmatrix_sphere` for the sphere
of bench/sphere_tmatrix.py.

    python scripts/tmatrix/peer_timing.py RADIUS WAVELENGTH EPS LMAX...

The first call at each lmax (compilation, caches) is not timed; the figure is
the median of the timed calls. Prints one line per lmax: "lmax <l>: <ms> ms".
"""
import statistics
import sys
import time


def main():
    import miepy

    radius, wavelength, eps = float(sys.argv[1]), float(sys.argv[2]), complex(sys.argv[3])
    for lmax in map(int, sys.argv[4:]):
        miepy.tmatrix.tmatrix_sphere(radius, wavelength, eps, 1.0, lmax)
        times = []
        for _ in range(3 if lmax >= 30 else 7):
            t0 = time.perf_counter()
            miepy.tmatrix.tmatrix_sphere(radius, wavelength, eps, 1.0, lmax)
            times.append(time.perf_counter() - t0)
        print(f"lmax {lmax}: {1e3 * statistics.median(times):.3f} ms", flush=True)


if __name__ == "__main__":
    main()
