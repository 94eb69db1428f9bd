"""Accuracy table of the Mie blocks: ours and the peers' against the closed
form (mpmath), ours against the peers, from tests/data/mie_reference.npz.

    python scripts/mie/accuracy.py

Errors are max |M - ref| / max |ref| over one block (the whole 2 x 2 block,
since a_l and b_l alone lose digits when they differ by orders of magnitude);
the table gives the maximum and the 99th percentile per category.
"""
import os

import numpy as np

import quorixfast._native as native

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data", "mie_reference.npz")


def geometry(d, g):
    b = d["interfaces"][g]
    return (d["sizes"][g, :b].copy(), d["eps"][g, :b + 1].copy(), d["mu"][g, :b + 1].copy(),
            d["kappa"][g, :b + 1].copy())


def error(block, ref):
    scale = np.max(np.abs(ref))
    return np.max(np.abs(block - ref)) / scale if scale > 0 else np.max(np.abs(block))


def ours(d, g, l):
    return native.mie(int(l), *geometry(d, g))[0]


def main():
    d = np.load(DATA)
    truth = {(int(g), int(l)): b for g, l, b in zip(d["truth_geometry"], d["truth_l"], d["truth_block"])}
    rows = []
    by_category = {}
    for (g, l), ref in truth.items():
        by_category.setdefault(str(d["category"][g]), []).append(error(ours(d, g, l), ref))
    for category, errs in by_category.items():
        rows.append(("ours", "closed form", category, errs))
    peers = [name for name in ("pymiescatt", "scattnlay", "miepython") if name + "_l" in d]
    for name in peers:
        vs_truth, vs_ours = {}, {}
        for g, l, b in zip(d[name + "_geometry"], d[name + "_l"], d[name + "_block"]):
            category = str(d["category"][g])
            if (int(g), int(l)) in truth:
                vs_truth.setdefault(category, []).append(error(b, truth[int(g), int(l)]))
            vs_ours.setdefault(category, []).append(error(ours(d, g, l), b))
        for category, errs in vs_truth.items():
            rows.append((name, "closed form", category, errs))
        for category, errs in vs_ours.items():
            rows.append(("ours", name, category, errs))
    if "peer_versions" in d:
        print("peers:", ", ".join(str(v) for v in d["peer_versions"]))
    print(f"| {'code':10s} | {'against':11s} | {'spheres':20s} | {'blocks':>6s} | {'max':>8s} | {'p99':>8s} |")
    print(f"|{'-' * 12}|{'-' * 13}|{'-' * 22}|{'-' * 7}:|{'-' * 9}:|{'-' * 9}:|")
    for code, against, category, errs in rows:
        errs = np.array(errs)
        print(f"| {code:10s} | {against:11s} | {category:20s} | {len(errs):6d} | {errs.max():8.1e} | "
              f"{np.percentile(errs, 99):8.1e} |")


if __name__ == "__main__":
    main()
