"""Wigner ufuncs: 3j symbols against sympy's exact values, small-d against
Wigner's explicit sum at high precision (stored, see
scripts/special/make_ufunc_reference.py), D from small-d and its phases, and
the label, degree and angle checks in their order."""
import itertools
import pathlib
import re

import numpy as np
import pytest
from sympy.physics.wigner import wigner_3j

import quorixfast._native as native

DATA = np.load(pathlib.Path(__file__).resolve().parents[1] / "data" / "special_ufunc_reference.npz")
# exact zeros and their row neighbours (scripts/special/make_wigner_zero_reference.py)
ZERO_TABLE = pathlib.Path(__file__).resolve().parents[1] / "data" / "wigner3j_zero_reference.inc"
LABELS = "special-function labels must be integers in [-260, 260]"
DEGREE = "require 0 <= l <= 128 and finite Wigner angle"
ANGLES = "Wigner angles must be finite"


def test_3j_against_stored_sympy_values():
    labels = DATA["threej_labels"]
    ours = native.wigner3j(*labels.T)
    reference = DATA["threej"]
    # relative to the largest symbol of the element's row scale, 1 / sqrt(2 j3 + 1)
    scale = 1 / np.sqrt(2 * labels[:, 2] + 1)
    assert np.max(np.abs(ours - reference) / scale) < 1e-12
    big = np.abs(reference) > 1e-3 * scale
    assert np.max(np.abs(ours[big] - reference[big]) / np.abs(reference[big])) < 1e-11


@pytest.mark.parametrize(
    "labels",
    [(0, 0, 0, 0, 0, 0), (1, 1, 0, 1, -1, 0), (2, 3, 4, -1, 2, -1), (5, 5, 10, 5, -5, 0), (7, 3, 5, 0, 0, 0),
     (7, 3, 6, 0, 0, 0), (12, 9, 4, -3, 2, 1), (20, 20, 20, 10, -20, 10)],
)
def test_3j_table_against_sympy(labels):
    assert native.wigner3j(*labels) == pytest.approx(float(wigner_3j(*labels)), rel=1e-13, abs=1e-16)


def _zero_table():
    rows = re.findall(r"\{([^}]*)\}", ZERO_TABLE.read_text())
    table = np.array([[float(x) for x in r.split(",")] for r in rows])
    return table[:, :6].astype(np.int64), table[:, 6]


def test_3j_vanishing_symbols_are_exactly_zero():
    # (8 3 6; 3 -1 -2) and (2 3 2; -1 2 -1) used to come back as 1.1e-17 and -4.3e-17
    assert native.wigner3j(8, 3, 6, 3, -1, -2) == 0.0
    assert native.wigner3j_scalar(2, 3, 2, -1, 2, -1) == 0.0
    labels, exact = _zero_table()
    zero = exact == 0.0
    assert zero.sum() >= 70 and labels[zero, :3].max() >= 250
    ours = native.wigner3j(*labels.T)
    assert np.all(ours[zero] == 0.0)
    # the symbols next to each zero in its row keep their values
    assert np.max(np.abs(ours[~zero] - exact[~zero]) / np.abs(exact[~zero])) < 1e-11
    # every column order and the order reversal of a zero is a zero too
    j, m = labels[zero, :3], labels[zero, 3:]
    for perm in itertools.permutations(range(3)):
        for sign in (1, -1):
            assert np.all(native.wigner3j(*j[:, perm].T, *(sign * m[:, perm]).T) == 0.0), perm


@pytest.mark.parametrize(
    "labels", [(1, 1, 3, 0, 0, 0), (1, 1, 1, 1, 1, 0), (1, 1, 1, 2, -2, 0), (-1, 1, 1, 0, 0, 0)])
def test_3j_forbidden_symbols_are_zero(labels):
    assert native.wigner3j(*labels) == 0.0


def test_3j_extreme_labels():
    value = native.wigner3j(260, 260, 260, 0, 0, 0)
    assert np.isfinite(value) and value != 0.0
    # orthogonality over the third degree (Edmonds 3.7.8) at large labels
    j1, j2, m1, m2 = 140, 120, -35, 60
    j3 = np.arange(abs(j1 - j2), j1 + j2 + 1)
    row = native.wigner3j(j1, j2, j3, m1, m2, -(m1 + m2))
    assert np.sum((2 * j3 + 1) * row ** 2) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize(
    "labels", [(261, 1, 1, 0, 0, 0), (0.5, 0.5, 1, 0.5, -0.5, 0), (np.nan, 1, 1, 0, 0, 0), (1, 1, 1, 0, 0, np.inf),
               (1, -261, 1, 0, 0, 0)])
def test_3j_label_errors(labels):
    with pytest.raises(ValueError) as info:
        native.wigner3j(*labels)
    assert str(info.value) == LABELS


def test_small_d_against_explicit_sum():
    lmk = DATA["smalld_lmk"]
    ours = native.wignersmalld(lmk[:, 0], lmk[:, 1], lmk[:, 2], DATA["smalld_theta"])
    reference = DATA["smalld"]
    nonzero = reference != 0
    assert np.array_equal(ours[~nonzero], reference[~nonzero])
    err = np.abs(ours[nonzero] - reference[nonzero]) / np.abs(reference[nonzero])
    assert np.max(err) < 1e-12
    assert np.median(err) < 1e-14


def test_d_is_small_d_with_its_phases():
    lmk = DATA["smalld_lmk"]
    rng = np.random.default_rng(3)
    phi = rng.uniform(-4, 4, len(lmk)) + 1j * rng.uniform(-0.5, 0.5, len(lmk))
    psi = rng.uniform(-4, 4, len(lmk)) - 1j * rng.uniform(-0.5, 0.5, len(lmk))
    theta = DATA["smalld_theta"]
    l, m, k = lmk.T
    ours = native.wignerd(l, m, k, phi, theta, psi)
    expected = np.exp(-1j * m * phi) * DATA["smalld"] * np.exp(-1j * k * psi)
    nonzero = expected != 0
    assert np.max(np.abs(ours - expected)[nonzero] / np.abs(expected[nonzero])) < 1e-12
    # real angles are cast to complex; the results are complex128
    assert native.wignerd(1, 1, 0, 0.3, 0.5, 0.7).imag != 0.0
    assert native.wignersmalld(2, 3, 0, 0.5) == 0.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native.wignersmalld(129, 0, 0, 0.5), DEGREE),
        (lambda: native.wignersmalld(-1, 0, 0, 0.5), DEGREE),
        (lambda: native.wignersmalld(200, 0, 0, 0.5), DEGREE),
        (lambda: native.wignersmalld(1, 0, 0, np.inf), DEGREE),
        (lambda: native.wignersmalld(300, 0, 0, 0.5), LABELS),
        (lambda: native.wignerd(1, 0, 0, np.inf, 0.5, 0), ANGLES),
        (lambda: native.wignerd(129, 0, 0, 0, complex(np.nan, 0), 0), ANGLES),
        (lambda: native.wignerd(129, 0, 0, 0, 0.5, 0), DEGREE),
        (lambda: native.wignerd(0.5, 0, 0, np.inf, 0, 0), LABELS),
        (lambda: native.wignerd(1, 0.5, 0, 0, 0, 0), LABELS),
    ],
)
def test_check_order_and_messages(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
