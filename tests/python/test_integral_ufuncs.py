"""incgamma and intkambe: values against mpmath (gammainc; the Kambe integral by
quadrature), stored by scripts/special/make_ufunc_reference.py; the degree,
label and argument checks in their order; the values at z = 0 and eta = 0."""
import pathlib

import numpy as np
import pytest

import quorixfast._native as native

DATA = np.load(pathlib.Path(__file__).resolve().parents[1] / "data" / "special_ufunc_reference.npz")
GAMMA_DEGREE = "gamma degree must be an integer or half-integer in [-128, 128], and z finite"
LABELS = "special-function labels must be integers in [-260, 260]"
KAMBE_ARGUMENTS = "Kambe order must be in [-260, 260] and arguments finite"


def test_incgamma_against_mpmath():
    l, z, reference = DATA["gamma_l"], DATA["gamma_z"], DATA["gamma"]
    ours = native.incgamma(l, z)
    finite = np.isfinite(reference)
    nonzero = finite & (reference != 0)
    assert nonzero.mean() > 0.85
    err = np.abs(ours[nonzero] - reference[nonzero]) / np.abs(reference[nonzero])
    assert np.max(err) < 1e-12
    assert np.median(err) < 1e-15
    # underflow to zero, and beyond the double range no finite value (the
    # kernel's infinities and NaN are written without an error)
    assert np.array_equal(ours[finite & ~nonzero], reference[finite & ~nonzero])
    assert not np.isfinite(ours[~finite]).any()


def test_incgamma_real_argument_is_the_value_from_above_the_cut():
    # l = 0.5: Gamma(1/2, z) = sqrt(pi) erfc(sqrt z), sqrt(-x + 0i) = i sqrt(x)
    from scipy.special import erfc

    x = np.array([0.25, 1.0, 3.0])
    assert np.allclose(native.incgamma(0.5, -x), np.sqrt(np.pi) * erfc(1j * np.sqrt(x)), rtol=1e-14, atol=0)
    assert native.incgamma(0.5, -x).dtype == np.complex128


@pytest.mark.parametrize("l, expected", [(2.0, 1 + 0j), (3.5, 3.3233509704478426 + 0j), (0.0, complex(np.inf, 0)),
                                         (-1.5, complex(np.inf, 0)), (-128.0, complex(np.inf, 0))])
def test_incgamma_at_zero(l, expected):
    value = native.incgamma(l, 0)
    assert value == pytest.approx(expected, rel=1e-15) if np.isfinite(expected) else value == expected


@pytest.mark.parametrize(
    "l, z", [(0.25, 1.0), (128.5, 1.0), (-129.0, 1.0), (np.nan, 1.0), (np.inf, 1.0), (1.0, np.inf),
             (1.0, complex(0, np.nan))])
def test_incgamma_checks(l, z):
    with pytest.raises(ValueError) as info:
        native.incgamma(l, z)
    assert str(info.value) == GAMMA_DEGREE


def test_incgamma_degree_range_ends_evaluate():
    for l in (-128.0, 128.0, 0.5, -127.5):
        assert np.isfinite(native.incgamma(l, 3.0 + 1j))


def test_intkambe_against_quadrature():
    n, z, eta, reference = DATA["kambe_n"], DATA["kambe_z"], DATA["kambe_eta"], DATA["kambe"]
    ours = native.intkambe(n, z, eta)
    err = np.abs(ours - reference) / np.abs(reference)
    assert np.max(err) < 1e-12, (n[np.argmax(err)], z[np.argmax(err)], eta[np.argmax(err)])
    assert np.median(err) < 1e-14


def test_intkambe_closed_form_orders():
    # I_0 with z = 1, eta real: int_eta^inf exp(-t^2/2 + 1/(2t^2)) dt; d/d eta I_n = -eta^n exp(...)
    z, eta, h = 1.3 + 0.2j, 0.8, 1e-5
    for order in (-3.0, -2.0, -1.0, 0.0, 1.0, 4.0):
        slope = (native.intkambe(order, z, eta + h) - native.intkambe(order, z, eta - h)) / (2 * h)
        integrand = eta ** order * np.exp(-z ** 2 * eta ** 2 / 2 + 1 / (2 * eta ** 2))
        assert slope == pytest.approx(-integrand, rel=1e-8)


def test_intkambe_divergent_integrals_are_infinite():
    for order in (-260.0, -3.0, 0.0, 5.0, 260.0):
        assert native.intkambe(order, 1.0 + 0.5j, 0.0) == complex(np.inf, 0)
    for order in (-1.0, 0.0, 2.0, 7.0):
        assert native.intkambe(order, 0.0, 0.7) == complex(np.inf, 0)


@pytest.mark.parametrize(
    "n, z, eta, message",
    [(2.5, 1.0, 1.0, LABELS), (261.0, 1.0, 1.0, LABELS), (np.inf, 1.0, 1.0, LABELS), (np.nan, 1.0, 1.0, LABELS),
     (2.5, np.inf, 1.0, LABELS), (1.0, 1.0, complex(np.inf, 0), KAMBE_ARGUMENTS),
     (-260.0, complex(0, np.nan), 1.0, KAMBE_ARGUMENTS)],
)
def test_intkambe_checks_in_order(n, z, eta, message):
    with pytest.raises(ValueError) as info:
        native.intkambe(n, z, eta)
    assert str(info.value) == message


@pytest.mark.parametrize("order", [3.0, 2.0, -1.0, 2.5])
def test_intkambe_broadcast_order_thresholds_do_not_change_values(order):
    # a broadcast odd order may split from 8 elements on, an even one from 1024;
    # either way the values are those of the elements evaluated one by one
    z = np.linspace(0.5, 3.0, 40) + 0.3j
    eta = np.linspace(0.4, 1.5, 40) + 0j
    if order != int(order):
        with pytest.raises(ValueError):
            native.intkambe(order, z, eta)
        return
    for threads in (1, 8):
        native.set_num_threads(threads)
        many = native.intkambe(order, z, eta)
        assert many.tobytes() == np.array([native.intkambe(order, a, b) for a, b in zip(z, eta)]).tobytes()
    native.set_num_threads(None)


# Values in range whose intermediate factors are not: eta^n against Q, e^(1/(2 eta^2)),
# 1/z for a subnormal z (mpmath: the gammainc expansion of the Kambe integral, gammainc).
@pytest.mark.parametrize("function, args, expected", [
    ("intkambe", (260, 1.0, 30.0), 1.9452287034826966e187),
    ("intkambe", (190, 1.0, 50.0), 1.8682053348944246e-222),
    ("intkambe", (0, 1.0, 0.0265), 3.068572392808487e304),
    ("intkambe", (170, 0.3, 0.05), 2.1571010372363437e242),
    ("incgamma", (-0.5, 1e-310), 2.0000000000000031e155),
])
def test_finite_values_with_out_of_range_intermediates(function, args, expected):
    ufunc = getattr(native, function)
    scalar = getattr(native, function + "_record_scalar")
    for value in (ufunc(*args), scalar(*args)[0]):
        assert value.imag == 0.0 and abs(value.real - expected) <= 1e-12 * expected
