"""Checks which Wigner 3j symbols the built module returns as exactly zero
against exact Racah sums (wigner_racah.py), and how far every nonzero symbol
lies above the bound under which the recurrence reports a zero.

    .venv/bin/python scripts/special/check_wigner_zeros.py [rows] [seed]

1. Every symbol with j1, j2, j3 <= 12 (297,037 symbols): zero exactly when
   the Racah sum vanishes.
2. A seeded sample of rows with 13 <= j1, j2 <= 260 (their degrees
   j3 <= 260; the margins below over the whole row), half of them with orders near 0 or near the degrees, where
   accidental zeros gather: the same check, exactly, for every symbol.
3. The margin: a step of the recurrence reports a zero when
   |a - b| <= 64 n u (|a| + |b|), a, b its two terms, n its distance in
   degree from the closed form it starts from, u = 2^-53. For every nonzero
   symbol that a two-term step can produce, from either side, the ratio of
   |a - b| to that bound, with a and b from the exact neighbours; the
   smallest ratio is printed.

Runs a few minutes on two processes; prints counts, touches no file.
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


def near(rng, j):
    r = rng.random()
    if r < 0.25:
        return rng.choice((1, -1)) * (j - rng.randint(0, min(j, 3)))
    if r < 0.5:
        return rng.randint(-min(j, 3), min(j, 3))
    return rng.randint(-j, j)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20261215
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


if __name__ == "__main__":
    main()
