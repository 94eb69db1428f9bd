"""Accuracy bar of the complex Bessel library on the stored mpmath grid (see scripts/bessel)."""
import importlib.util
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXE = ROOT / "build" / "dev" / "bench" / "cbessel_eval"


def _accuracy():
    spec = importlib.util.spec_from_file_location("accuracy", ROOT / "scripts" / "bessel" / "accuracy.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.mark.skipif(not EXE.exists(), reason="cbessel_eval not built")
def test_library_meets_the_accuracy_bar():
    acc = _accuracy()
    ref = acc.load()
    ours = acc.errors(ref, *acc.run_library(ref, EXE))
    theirs = acc.errors(ref, *acc.run_scipy(ref))
    e = np.concatenate(list(ours.values()))
    # At least 99.9% of the values within 1e-13, every value within 1e-10 or a correct error code.
    assert np.mean(e <= 1e-13) >= 0.999
    assert e.max() <= 1e-10
    # J also relative to |J| away from its zeros.
    lib = acc.run_library(ref, EXE)
    n, mx, p999, off = acc.j_relative(ref, *lib)
    assert off == 0 and p999 <= 1e-13
    # In no region worse than SciPy's Amos-based functions.
    for group, band, orders, n, om, op, of, sm, sp, sf in acc.table(ref, ours, theirs):
        assert of == 0, (group, band, orders)
        assert op <= max(1e-13, sp), (group, band, orders)
        assert om <= max(1e-13, sm), (group, band, orders)


@pytest.mark.skipif(not EXE.exists(), reason="cbessel_eval not built")
def test_sequences_agree_with_single_calls():
    acc = _accuracy()
    worst = acc.sequence_consistency(acc.load(), EXE)
    assert max(worst.values()) <= 5e-14, worst
