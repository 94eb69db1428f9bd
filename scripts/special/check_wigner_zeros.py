"""Checks which Wigner 3j symbols the built module returns as exactly zero
against exact Racah sums (wigner_racah.py), and how far every nonzero symbol
lies above the bound under which the recurrence reports a zero.

    .venv/bin/python scripts/special/check_wigner_zeros.py [rows [scan_rows [seed]]]

1. Every symbol with j1, j2, j3 <= 12 that the selection rules allow
   (167,635 symbols): zero exactly when the Racah sum vanishes.
2. A seeded sample of rows with 13 <= j1, j2 <= 260, each order near 0 or
   near its degree half of the time (where accidental zeros gather): the same
   check for every degree j3 <= 260 of the row.
3. The margin: a step of the recurrence reports a zero when
   |a - b| <= 64 n u (|a| + |b|), a, b its two terms, n its distance in
   degree from the closed form it starts from, u = 2^-53. For every nonzero
   symbol that a two-term step can produce, from either side, the ratio of
   |a - b| to that bound, with a and b from the exact neighbours (over the
   whole row, also beyond 260); the smallest ratio is printed.
4. The residues that exact zeros leave: the rows' recurrence in double (a
   replica of the engine's, seeded rows as in 2) gives |a - b| / (n u (|a| + |b|))
   at every exact zero its two-term steps meet; the largest is printed (the
   bound allows 64).

Defaults 2000 rows for 2 and 3, 700,000 for 4; about four minutes on two
processes. Prints counts, touches no file.
"""
import math
import random
import sys
from multiprocessing import Pool

import numpy as np

import quorixfast._native as native
from wigner_racah import value

U = 2.0 ** -53
SLACK = 64.0
LIMIT = 260


def coefficients(j1, j2, m1, m2):
    m3 = -m1 - m2

    def A(j):
        jj = float(j) * j
        return math.sqrt((jj - float(m3) * m3) * ((float(j1 + j2 + 1) ** 2 - jj) * (jj - float(j1 - j2) ** 2)))

    def D(j):
        return (float(m3) * (j2 * (j2 + 1) - j1 * (j1 + 1)) + float(m2 - m1) * (j * (j + 1))) * (2 * j + 1)

    return A, D


def margins(j1, j2, m1, m2, exact):
    """Smallest |a - b| / bound over the nonzero symbols of the row."""
    A, D = coefficients(j1, j2, m1, m2)
    jmin, jmax = max(abs(j1 - j2), abs(m1 + m2)), j1 + j2
    f = lambda j: exact.get(j, 0.0)
    worst = math.inf
    for j, v in exact.items():
        if v == 0.0:
            continue
        if j - jmin >= 2:  # upward: f(j) from f(j-1), f(j-2)
            a, b = D(j - 1) * f(j - 1), j * A(j - 1) * f(j - 2)
            worst = min(worst, abs(v) * (j - 1) * A(j) / (SLACK * (j - jmin) * U * (abs(a) + abs(b))))
        if jmax - j >= 2:  # downward: f(j) from f(j+1), f(j+2)
            a, b = D(j + 1) * f(j + 1), (j + 1) * A(j + 2) * f(j + 2)
            worst = min(worst, abs(v) * (j + 2) * A(j + 1) / (SLACK * (jmax - j) * U * (abs(a) + abs(b))))
    return worst


def row_check(task):
    j1, j2, m1, m2, limit = task
    jmin = max(abs(j1 - j2), abs(m1 + m2))
    exact = {j: value(j1, j2, j, m1, m2, -m1 - m2) for j in range(jmin, j1 + j2 + 1)}
    degrees = np.arange(jmin, min(j1 + j2, limit) + 1)
    ours = native.wigner3j(j1, j2, degrees, m1, m2, -m1 - m2)
    wrong = [(j1, j2, int(j), m1, m2) for j, o in zip(degrees, ours) if (o == 0.0) != (exact[int(j)] == 0.0)]
    zeros = sum(exact[int(j)] == 0.0 for j in degrees)
    return len(degrees), zeros, wrong, margins(j1, j2, m1, m2, exact)


def row_residues(task):
    """The row's recurrence in double, as the engine runs it (the meeting index
    of its ratio scans, the same operations in the same order, closed forms
    replaced by 1, which scale each side only): for every two-term step,
    (j, |a - b| / (n u (|a| + |b|)), |a - b| / (|a| + |b|)). Only steps
    with a relative difference below 1e-9 are returned."""
    j1, j2, m1, m2 = task
    A, D = coefficients(j1, j2, m1, m2)
    jmin, jmax = max(abs(j1 - j2), abs(m1 + m2)), j1 + j2
    low = abs(j1 - j2)
    Q = low + (j1 + j2 - low) // 4
    T, r = jmax + 1, math.inf
    for j in range(jmin + 1, jmax + 1):
        r = (m1 - m2) / A(1) if j == 1 and jmin == 0 else (-D(j - 1) - j * A(j - 1) / r) / ((j - 1) * A(j))
        if abs(r) < 1.0:
            T = j
            break
    if jmin < T < Q:
        s, J = -D(jmax) / ((jmax + 1) * A(jmax)), jmax
        while abs(s) >= 1.0 and J - 1 > T:
            J -= 1
            s = (-D(J) - J * A(J + 1) / s) / ((J + 1) * A(J))
        T = min(Q, J) if abs(s) < 1.0 else T
    out = []

    def step(j, a, b, n):
        if b != 0.0 and abs(a - b) < 1e-9 * (abs(a) + abs(b)):
            out.append((j, abs(a - b) / (n * U * (abs(a) + abs(b))), abs(a - b) / (abs(a) + abs(b))))

    f2, f1 = 0.0, 1.0
    for j in range(jmin + 1, min(jmax + 1, T)):
        if j == 1 and jmin == 0:
            f2, f1 = f1, f1 * (m1 - m2) / A(1)
            continue
        a, b = -D(j - 1) * f1, j * A(j - 1) * f2
        step(j, a, b, j - jmin)
        f2, f1 = f1, (a - b) / ((j - 1) * A(j))
    if T < jmax:
        f1, f0 = 1.0, -D(jmax) / ((jmax + 1) * A(jmax))
        for J in range(jmax - 1, T, -1):
            a, b = -D(J) * f0, J * A(J + 1) * f1
            step(J - 1, a, b, jmax - J + 1)
            f1, f0 = f0, (a - b) / ((J + 1) * A(J))
    return [(j1, j2, j, m1, m2, x, rho) for j, x, rho in out]


def near(rng, j):
    r = rng.random()
    if r < 0.25:
        return rng.choice((1, -1)) * (j - rng.randint(0, min(j, 3)))
    if r < 0.5:
        return rng.randint(-min(j, 3), min(j, 3))
    return rng.randint(-j, j)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    scan_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 700000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261215
    small = [(j1, j2, m1, m2, 12) for j1 in range(13) for j2 in range(13) for m1 in range(-j1, j1 + 1)
             for m2 in range(-j2, j2 + 1) if max(abs(j1 - j2), abs(m1 + m2)) <= min(j1 + j2, 12)]
    rng = random.Random(seed)
    large = []
    for _ in range(rows):
        j1, j2 = rng.randint(13, LIMIT), rng.randint(13, LIMIT)
        m1, m2 = near(rng, j1), near(rng, j2)
        if max(abs(j1 - j2), abs(m1 + m2)) <= LIMIT:
            large.append((j1, j2, m1, m2, LIMIT))
    with Pool(2) as pool:
        for name, tasks in (("j <= 12", small), ("sample", large)):
            results = pool.map(row_check, tasks, chunksize=16)
            count = sum(r[0] for r in results)
            zeros = sum(r[1] for r in results)
            wrong = [w for r in results for w in r[2]]
            margin = min(r[3] for r in results)
            print(f"{name}: {len(tasks)} rows, {count} symbols, {zeros} exact zeros, {len(wrong)} disagree; "
                  f"smallest |a - b| / bound over nonzero symbols {margin:.3g}")
            for w in wrong[:10]:
                print("   ", w)
        scan = []
        for _ in range(scan_rows):
            j1, j2 = rng.randint(13, LIMIT), rng.randint(13, LIMIT)
            scan.append((j1, j2, near(rng, j1), near(rng, j2)))
        steps = [x for r in pool.map(row_residues, scan, chunksize=64) for x in r]
    zero = [x for x in steps if value(*x[:3], x[3], x[4], -x[3] - x[4]) == 0.0]
    worst = max(zero, key=lambda x: x[5])
    print(f"residues: {scan_rows} rows, {len(zero)} exact zeros from two-term steps, largest |a - b| / (n u (|a| + |b|)) "
          f"{worst[5]:.3g} at {worst[:5]}; {len(steps) - len(zero)} nonzero symbols with |a - b| < 1e-9 (|a| + |b|)")


if __name__ == "__main__":
    main()
