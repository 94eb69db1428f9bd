"""Reference Mie blocks of layered cylinders whose core or shell is at or next
to its cutoff (kz = +-k of the layer, k_rho -> 0), stored as
tests/data/mie_cyl_cutoff_reference.npz.

    .venv/bin/python scripts/mie/make_cutoff_reference.py

Needs numpy and mpmath only (the data in the repository: mpmath 1.4); about a
minute on three processes.

Method: one linear system for all interfaces at once, in mpmath. The unknowns
are the core's two regular amplitudes, each shell's four (regular and outgoing,
both helicities) and the embedding's two outgoing amplitudes; at every
interface the tangential fields E_z, E_phi, H_z, H_phi of the two layers agree
(4 equations each); the embedding's regular amplitudes are the unit vectors
of the two incident helicities, so the embedding's outgoing amplitudes are the
columns of the block T (T[p, q]: outgoing helicity p for incident q). No
transfer matrices, no recursion, no inverse of a side matrix.

A layer's four waves at radius r come from cylinder_fields of
make_small_core_reference.py, in the side-matrix convention of
src/core/coeffs/mie_cyl/side.hpp: helicity h travels with k = k0 (n -+ kappa),
s = +1 for h = 0 and -1 for h = 1, k_rho = +-sqrt(k^2 - kz^2) with
Im k_rho >= 0 (a core's or shell's block does not depend on the sign),
x = r k_rho, f = J_m or H1_m (H1 from K, DLMF 10.27.8):
    E_z = -f k_rho / k,   E_phi = s f' - kz m f / (k x),
    H_z = -s E_z / Z,     H_phi = -s E_phi / Z.
Next to a cutoff E_phi cancels (for the regular wave of one helicity its two
terms agree to ~x^2) and the columns of one layer differ by ~x^(2|m|): the
solve runs at 60, 100, 150, 220 digits (each plus 2 log10(1/|x|) for the
smallest |x| of the cylinder, the digits that E_phi loses) until two agree
to 1e-25 of the block's largest entry; `truth_check` is the largest such
change and `digits` the precision each block settled at. The inputs are the
doubles stored in the file, taken exactly; mpmath forms k and k^2 - kz^2
from them, so k_rho^2 is exact here while the double computation rounds it
(harmless: the block is analytic in a core's or shell's k_rho^2).

Cases (radii 0.6, 1; k0 = 1): a shell at its cutoff (eps 9, 2.25, 4.84:
k = 1.5 in the shell), a core at its cutoff (eps 2.25, 9, 4.84), a chiral
shell whose helicity 0 is at its cutoff (eps 2.25, kappa 0.1 in the shell:
k_0 = 1.4), a chiral core (the same in the core) and an embedding medium at
its cutoff (eps 9, 4, 2.25: the outgoing waves make the block depend on the
medium's own k_rho), each at kz = +-k_c (1 -+ d) for d = 1 ulp, 1e-12, 1e-9,
1e-6, orders m = 0, 1, 3 (and -3, 8 for the shells); and shells of eps
2.25 + 1e-16i, 1e-100i, 1e-300i at kz = 1.5 exactly, as close to the cutoff
as a loss allows (k_rho ~ 1e-8, 1e-50, 1e-150 (1 + i)).

Near-lossless layers at kz = Re k (the `lossless_` arrays, one cylinder per
block): a core or shell of eps = a^2 + i e with a short binary a, so that the
double Re k = k0 a is exact and kz equals it, keeps only k_rho^2 = 2i Re k Im k
= i k0^2 e, and |x| reaches 1e-125 at e = 1e-250: the cylinder of one radius
(eps 2.25 + i e, 1) at e = 1e-150, 1e-200, 1e-250, 1e-320; the shell, chiral
shell and core above with a loss of 1e-250 (and 3e-296 for the shell); and
seeded cylinders of one to three layers with e = 8e-214, 9e-267, 3e-296. The
chiral shell's k_0 = 1.5 - 0.1 rounds to kz = 1.4 in double arithmetic, which
mpmath takes 8e-17 from k_0 (k_rho^2 ~ 2e-16 here; the block is analytic in
it).
"""
import multiprocessing
import os

import mpmath as mp
import numpy as np

from make_small_core_reference import cylinder_fields

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "tests", "data", "mie_cyl_cutoff_reference.npz")
PRECISIONS = (60, 100, 150, 220)


def real(v):
    return v if isinstance(v, mp.mpf) else mp.mpf(float(v))


def block(m, kz, k0, radii, layers, rounded=True):
    """T of the cylinder from one solve over all interfaces (as doubles, else
    at the working precision); inputs doubles or mpmath numbers."""
    b = len(radii)
    kz, k0 = real(kz), real(k0)
    size = 4 * b
    g = mp.matrix(size, size)
    rhs = mp.matrix(size, 2)
    # unknown columns: core regular (2), shells (4 each), embedding outgoing (2)
    first = [0] + [2 + 4 * (j - 1) for j in range(1, b + 1)]
    for i, r in enumerate(radii):
        r = real(r)
        inner = cylinder_fields(m, kz, k0, r, layers[i])
        outer = cylinder_fields(m, kz, k0, r, layers[i + 1])
        rows = range(4 * i, 4 * i + 4)
        for c in range(2 if i == 0 else 4):
            for e, row in enumerate(rows):
                g[row, first[i] + c] += inner[e, c]
        if i + 1 < b:
            for c in range(4):
                for e, row in enumerate(rows):
                    g[row, first[i + 1] + c] -= outer[e, c]
        else:
            for c in range(2):
                for e, row in enumerate(rows):
                    g[row, first[b] + c] -= outer[e, c + 2]
                    rhs[row, c] += outer[e, c]
    # unit columns: the amplitudes of J and H1 differ by many orders next to a cutoff
    scale = [1 / max(abs(g[r, c]) for r in range(size)) for c in range(size)]
    for c in range(size):
        for r in range(size):
            g[r, c] *= scale[c]
    out = mp.matrix(2, 2)
    for q in range(2):
        u = mp.lu_solve(g, rhs[:, q])
        for p in range(2):
            out[p, q] = u[size - 2 + p] * scale[size - 2 + p]
    return np.array(out.tolist(), complex) if rounded else out


def lost_digits(kz, k0, radii, layers):
    """The digits E_phi loses at the smallest |x| = r |k_rho| of the cylinder,
    2 log10(1/|x|): at lower precision the cancelling terms agree exactly and
    two precisions may agree on a wrong block."""
    with mp.workdps(30):
        smallest = mp.inf
        for layer in layers:
            eps, mu, kappa = (mp.mpc(complex(v)) for v in layer)
            n = mp.sqrt(eps * mu)
            for k in (k0 * (n - kappa), k0 * (n + kappa)):
                x = abs(mp.sqrt(k * k - mp.mpf(kz) ** 2)) * min(radii)
                if x > 0:
                    smallest = min(smallest, x)
        return max(0, int(2 * -mp.log10(smallest)))


def converged(args):
    """The block at the lowest precision that agrees with the next to 1e-25, the
    change and that precision."""
    m, kz, k0, radii, layers = args
    previous = None
    lost = lost_digits(kz, k0, radii, layers)
    for dps in (p + lost for p in PRECISIONS):
        with mp.workdps(dps):
            value = block(m, kz, k0, radii, layers)
        if previous is not None:
            change = np.max(np.abs(value - previous)) / np.max(np.abs(value))
            if change < 1e-25:
                return previous, change, last
        previous, last = value, dps
    raise RuntimeError(f"no convergence: m={m} kz={kz!r} radii={radii}")


RADII = (0.6, 1.0)
CYLINDERS = {  # name: (eps, kappa of the three layers, the cutoff wavenumber k_c)
    "shell": ((9, 2.25, 4.84), (0, 0, 0), 1.5),
    "core": ((2.25, 9, 4.84), (0, 0, 0), 1.5),
    "chiral shell": ((9, 2.25, 4.84), (0, 0.1, 0), 1.4),
    "chiral core": ((2.25, 9, 4.84), (0.1, 0, 0), 1.4),
    "embedding": ((9, 4, 2.25), (0, 0, 0), 1.5),
    "lossy shell 1e-16": ((9, 2.25 + 1e-16j, 4.84), (0, 0, 0), 1.5),
    "lossy shell 1e-100": ((9, 2.25 + 1e-100j, 4.84), (0, 0, 0), 1.5),
    "lossy shell 1e-300": ((9, 2.25 + 1e-300j, 4.84), (0, 0, 0), 1.5),
}
DISTANCES = ("ulp", 1e-12, 1e-9, 1e-6)


def lossless_cases():
    """(name, radii, eps, kappa, k0, kz, m) of the near-lossless layers at kz = Re k."""
    rows = []
    for e, orders in ((1e-150, (2, 3, 4)), (1e-200, (2, 3, 4)), (1e-250, (0, 1, 2, 3, 4, -3, 8)),
                      (1e-320, (2,))):
        rows += [("one radius", (1.0,), (2.25 + e * 1j, 1), (0, 0), 1.0, 1.5, m) for m in orders]
    for name, (eps, kappa, kc) in CYLINDERS.items():
        if name in ("shell", "chiral shell", "core"):
            eps = tuple(complex(v) + (1e-250j if v == 2.25 else 0) for v in eps)
            rows += [(name, RADII, eps, kappa, 1.0, kc, m) for m in (0, 1, 2, 3)]
    eps = (9, 2.25 + 3e-296j, 4.84)
    rows += [("shell", RADII, eps, (0, 0, 0), 1.0, 1.5, m) for m in (1, 3)]
    rng = np.random.default_rng(2296)
    for e, m in ((8e-214, 2), (9e-267, 3), (3e-296, 3), (8e-214, -2), (9e-267, 5), (3e-296, 1)):
        b = int(rng.integers(1, 4))
        radii = tuple(float(r) for r in np.sort(rng.uniform(0.3, 2.5, b)))
        a, k0 = float(rng.choice([1.25, 1.5, 1.75, 2.5])), float(rng.choice([0.5, 1.0, 2.0]))
        eps = [complex(rng.uniform(1.2, 12), rng.choice([0.0, 0.1])) for _ in range(b)] + [complex(rng.uniform(1, a * a + 3))]
        layer = int(rng.integers(0, b))
        eps[layer] = complex(a * a, e)
        rows.append(("seeded", radii, tuple(eps), (0,) * (b + 1), k0, a * k0, m))
    return rows


def kz_values(kc):
    """kz = +-k_c (1 -+ d) for each distance d; 'ulp' is the neighbouring double."""
    out = []
    for d in DISTANCES:
        for side in (-1, 1):
            out.append(float(np.nextafter(kc, side * np.inf)) if d == "ulp" else kc * (1 + side * d))
    return out + [-kz for kz in out]


def cases():
    """(geometry, m, kz): every distance on both sides of +-k_c; the lossy shells
    (k_rho ~ 1e-8, 1e-50, 1e-150 (1 + i)) at kz = k_c itself."""
    rows = []
    for g, (name, (eps, kappa, kc)) in enumerate(CYLINDERS.items()):
        if name.startswith("lossy"):
            # m = 3 at k_rho ~ 1e-150 overflows the radial functions (refused)
            orders, kzs = ((0, 1) if name.endswith("300") else (0, 1, 3)), [kc]
        else:
            orders, kzs = ((0, 1, 3, -3, 8) if name in ("shell", "chiral shell") else (0, 1, 3)), kz_values(kc)
        for kz in kzs:
            for m in orders:
                rows.append((g, m, kz))
    return rows


def main():
    names = list(CYLINDERS)
    rows = cases()
    tasks = []
    for g, m, kz in rows:
        eps, kappa, _ = CYLINDERS[names[g]]
        layers = [(e, 1, k) for e, k in zip(eps, kappa)]
        tasks.append((m, kz, 1.0, RADII, layers))
    lossless = lossless_cases()
    tasks += [(m, kz, k0, radii, [(e, 1, k) for e, k in zip(eps, kappa)])
              for _, radii, eps, kappa, k0, kz, m in lossless]
    with multiprocessing.Pool(3) as pool:
        done = pool.map(converged, tasks, chunksize=2)
    done, done_lossless = done[:len(rows)], done[len(rows):]

    def padded(values, size, dtype):
        return np.array([list(v) + [np.nan] * (size - len(v)) for v in values], dtype)
    eps = np.array([CYLINDERS[n][0] for n in names], complex)
    kappa = np.array([CYLINDERS[n][1] for n in names], complex)
    np.savez_compressed(
        OUT, names=np.array(names), radii=np.array(RADII), epsilon=eps, mu=np.ones_like(eps), kappa=kappa,
        k0=np.array(1.0), cutoff=np.array([CYLINDERS[n][2] for n in names]),
        geometry=np.array([r[0] for r in rows]), m=np.array([r[1] for r in rows]),
        kz=np.array([r[2] for r in rows]), truth=np.array([d[0] for d in done]),
        digits=np.array([d[2] for d in done]), truth_check=np.array(max(d[1] for d in done + done_lossless)),
        lossless_name=np.array([c[0] for c in lossless]), lossless_radii=padded([c[1] for c in lossless], 3, float),
        lossless_epsilon=padded([c[2] for c in lossless], 4, complex),
        lossless_kappa=padded([c[3] for c in lossless], 4, complex),
        lossless_k0=np.array([c[4] for c in lossless]), lossless_kz=np.array([c[5] for c in lossless]),
        lossless_m=np.array([c[6] for c in lossless]), lossless_truth=np.array([d[0] for d in done_lossless]),
        lossless_digits=np.array([d[2] for d in done_lossless]),
        peer_version=np.array("mpmath " + mp.__version__),
        generator=np.array("scripts/mie/make_cutoff_reference.py"))
    print(f"wrote {OUT}: {len(rows)} + {len(lossless)} blocks, truth_check {max(d[1] for d in done):.1e}, "
          f"digits {min(d[2] for d in done)} ... {max(d[2] for d in done)}")


if __name__ == "__main__":
    main()
