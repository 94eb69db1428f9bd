"""The one-element functions: the same bits as their ufuncs and records, the
argument types and their errors, the messages in their order, and the
caller's flush-to-zero bits around every call."""
import math
import struct
import subprocess
import sys

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import raises_exactly

NAN, INF = float("nan"), float("inf")
GAMMA = "gamma degree must be an integer or half-integer in [-128, 128], and z finite"
KAMBE = "Kambe order must be in [-260, 260] and arguments finite"
WIGNER = "Wigner labels must be integers in [-260, 260]"
REAL_LPMV = "real lpmv requires -1 <= x <= 1 for odd orders |order| <= degree; pass complex z for the continuation"
ANGULAR = "angular functions require 0 <= degree <= 128, integer order and finite argument"
POLARIZATION = "polarization must be 0 or 1"
ROTATE = "finite axial/angle arguments and |orders| <= 128 required"
CYLINDRICAL = "finite axial labels and |orders| <= 128 required"
BESSEL_ZERO = "special-function evaluation failed: invalid input: check z and nu constraints"
PLANE_SHAPE = "require two-component vectors and a 2x2 cell"
SHELL = "direct shell index must be in [0, i32::MAX]"
WAVENUMBER = "lattice wavenumber must be finite and nonzero; shift and eta must be finite"


def bits(value):
    z = complex(value)
    return struct.pack("<dd", z.real, z.imag)


def outcome(call):
    """('value', bits) or ('error', type, message) of one call."""
    try:
        return ("value", bits(call()))
    except ValueError as error:
        return ("error", type(error), str(error))


def random_complex(rng, n, scale):
    return scale * (rng.standard_normal(n) + 1j * rng.standard_normal(n))


# ---- the same bits as the ufuncs and records -----------------------------------

def hankel_cases(rng):
    orders = np.concatenate([rng.integers(-5, 30, 20), rng.integers(-10, 60, 20) / 2, rng.uniform(-4, 40, 20)])
    zs = np.concatenate([random_complex(rng, 30, 3), rng.uniform(1e-3, 60, 20), -rng.uniform(0.1, 30, 5),
                         1j * rng.uniform(0.1, 30, 5)])
    for order, z in zip(orders, zs):
        for first in (True, False):
            yield float(order), complex(z), first


def test_hankel_matches_ufuncs_and_record():
    for order, z, first in hankel_cases(np.random.default_rng(1)):
        got = outcome(lambda: native.hankel_scalar(order, z, first))
        ufunc = native.hankel1 if first else native.hankel2
        assert got == outcome(lambda: ufunc(order, z)), (order, z, first)
        record = native.bessel_record_scalar(order, z, "h1" if first else "h2", False, 0)
        assert got == outcome(lambda: record[0][()]), (order, z, first)


def test_angular_matches_ufuncs_and_records():
    rng = np.random.default_rng(2)
    ufuncs = {"legendre": lambda v, m, z: native.lpmv(m, v, z), "pi": native.pi_fun, "tau": native.tau_fun}
    zs = np.concatenate([random_complex(rng, 20, 0.6), random_complex(rng, 10, 3), rng.uniform(-1.5, 1.5, 10)])
    for z in zs:
        z = complex(z)
        for degree in rng.integers(0, 40, 3):
            for order in (0, int(rng.integers(-degree, degree + 1)), int(degree) + 1):
                for function, ufunc in ufuncs.items():
                    args = (float(degree), float(order), z)
                    got = outcome(lambda: native.angular_scalar(*args, function))
                    assert got == outcome(lambda: ufunc(*args)), (args, function)
                    record = native.angular_record_scalar(*args, function)
                    assert got == outcome(lambda: record[0][()]), (args, function)
    # a non-integer degree takes the Ferrers path at real arguments only
    for args in [(2.5, 1.0, 0.3 + 0j), (7.25, -2.0, -0.9 + 0j), (2.5, 1.0, 0.3 + 0.1j)]:
        assert outcome(lambda: native.angular_scalar(*args, "legendre")) == outcome(
            lambda: native.lpmv(args[1], args[0], args[2]))


def test_lpmv_real_matches_the_real_loop():
    rng = np.random.default_rng(3)
    degrees = np.concatenate([rng.integers(0, 60, 40), rng.uniform(0.1, 30, 20)])
    for degree in degrees:
        for order in (0.0, float(rng.integers(-3, 4)), 1.0):
            for x in np.concatenate([rng.uniform(-1, 1, 4), [-1.0, 1.0, 1.7, -3.0]]):
                got = outcome(lambda: native.lpmv_real_scalar(float(degree), order, float(x)))
                assert got == outcome(lambda: native.lpmv(order, float(degree), float(x))), (degree, order, x)
                if got[0] == "value":
                    assert type(native.lpmv_real_scalar(float(degree), order, float(x))) is float


def test_integrals_match_ufuncs_and_records():
    rng = np.random.default_rng(4)
    zs = np.concatenate([random_complex(rng, 25, 2), rng.uniform(-5, 5, 5), random_complex(rng, 5, 1e-3)])
    for z in zs:
        z = complex(z)
        for n in rng.integers(-20, 21, 3) / 2:
            got = outcome(lambda: native.incgamma_scalar(float(n), z))
            assert got == outcome(lambda: native.incgamma(float(n), z)), (n, z)
            assert got == outcome(lambda: native.incgamma_record_scalar(float(n), z)[0][()]), (n, z)
        for n in rng.integers(-8, 9, 3):
            eta = complex(random_complex(rng, 1, 1)[0])
            got = outcome(lambda: native.intkambe_scalar(int(n), z, eta))
            assert got == outcome(lambda: native.intkambe(float(n), z, eta)), (n, z, eta)
            assert got == outcome(lambda: native.intkambe_record_scalar(int(n), z, eta)[0][()]), (n, z, eta)


def test_wigner3j_matches_the_ufunc():
    rng = np.random.default_rng(5)
    labels = np.column_stack([rng.integers(0, 12, (400, 3)), rng.integers(-6, 7, (400, 2))])
    labels = np.column_stack([labels, -labels[:, 3] - labels[:, 4]])
    labels[::7, 5] += 1  # some break m1 + m2 + m3 = 0
    for row in labels:
        value = native.wigner3j_scalar(*map(int, row))
        assert type(value) is float
        assert bits(value) == bits(native.wigner3j(*map(float, row))), row


def cylindrical_positions(rng, n):
    for kr, phi, z in zip(random_complex(rng, n, 2), rng.uniform(-4, 4, n), rng.uniform(-2, 2, n)):
        yield complex(kr), float(phi), float(z)


def test_cylindrical_translations_match_ufuncs():
    rng = np.random.default_rng(6)
    for kr, phi, z in cylindrical_positions(rng, 40):
        mu, m = (int(v) for v in rng.integers(-12, 13, 2))
        kz = float(rng.uniform(-1, 1))
        qz = kz if rng.random() < 0.8 else kz + 0.5
        for singular, ufunc in ((True, native.tl_vcw), (False, native.tl_vcw_r)):
            got = outcome(lambda: native.tl_vcw_scalar(kz, mu, qz, m, kr, phi, z, singular))
            assert got == outcome(lambda: ufunc(kz, mu, qz, m, kr, phi, z)), (kz, mu, qz, m, kr, phi, z)
        for p, q in ((0, 0), (1, 1), (0, 1)):
            for singular, ufunc in ((True, native.cw_translate_s), (False, native.cw_translate_r)):
                for x in (kr, kr.real):
                    args = (kz, mu, p, qz, m, q, x, phi, z)
                    got = outcome(lambda: native.cw_translate_scalar(*args, singular))
                    assert got == outcome(lambda: ufunc(*args)), args
    # the real-argument loop of tl_vcw_r
    assert native.tl_vcw_scalar(0.3, 1, 0.3, 4, 2.5, 0.2, 0.7, False) == native.tl_vcw_r(0.3, 1, 0.3, 4, 2.5, 0.2, 0.7)


def test_cw_rotate_matches_its_formula_and_the_rotation_record():
    rng = np.random.default_rng(7)
    modes = [(0.5, -2, 0), (0.5, -2, 1), (0.5, 3, 1), (-1.0, 3, 1), (0.0, 0, 0)]
    phis = rng.uniform(-7, 7, 6)
    for phi in map(float, phis):
        basis = [(0, *mode) for mode in modes]
        matrix = native.cylindrical_rotation(basis, basis, [(0, 0, 0)], [(0, 0, 0)], (phi, 0.0, 0.0))[0]
        for i, (kz, mu, p) in enumerate(modes):
            for j, (qz, m, q) in enumerate(modes):
                value = native.cw_rotate_scalar(kz, mu, p, qz, m, q, phi)
                want = complex(math.cos(-mu * phi), math.sin(-mu * phi)) if i == j else 0j
                assert bits(value) == bits(want), (modes[i], modes[j], phi)
                assert abs(value - matrix[i, j]) <= 1e-15
                if hasattr(native, "cw_rotate"):
                    assert bits(value) == bits(native.cw_rotate(kz, mu, p, qz, m, q, phi))


def lattice_cases(rng):
    for _ in range(12):
        m = int(rng.integers(-6, 7))
        k = complex(rng.uniform(0.5, 3), rng.uniform(0, 0.1))
        shell = int(rng.integers(0, 4))
        yield m, k, shell


def test_direct_lattice_sums_match_ufuncs():
    rng = np.random.default_rng(8)
    for m, k, shell in lattice_cases(rng):
        q, a, r = float(rng.uniform(-1, 1)), float(rng.uniform(0.5, 2) * rng.choice([-1, 1])), float(rng.uniform(-1, 1))
        assert bits(native.dsumcw1d_scalar(m, k, q, a, r, shell)) == bits(native.dsumcw1d(m, k, q, a, r, shell))
        shift = rng.uniform(-1, 1, 2)
        assert bits(native.dsumcw1d_shift_scalar(m, k, q, a, shift, shell)) == bits(
            native.dsumcw1d_shift(m, k, q, a, shift, shell))
        kpar, cell, r2 = rng.uniform(-1, 1, 2), np.eye(2) + 0.3 * rng.standard_normal((2, 2)), rng.uniform(-1, 1, 2)
        assert bits(native.dsumcw2d_scalar(m, k, kpar, cell, r2, shell)) == bits(
            native.dsumcw2d(m, k, kpar, cell, r2, shell))


def test_direct_lattice_sum_geometry():
    k, a = 1.3 + 0.02j, 1.5
    line = native.dsumcw1d_scalar(2, k, 0.3, a, 0.1, 2)
    assert native.dsumcw1d_shift_scalar(2, k, 0.3, a, np.array([0.1, 0.0]), 2) == line
    assert native.dsumcw1d_shift_scalar(2, k, 0.3, a, np.array([0.1, 0.2]), 2) != line
    # a shift on a lattice point leaves that point's term out instead of failing
    on_point = native.dsumcw1d_scalar(1, k, 0.3, a, a, 1)
    assert bits(on_point) == bits(native.dsumcw1d(1, k, 0.3, a, a, 1)) and math.isfinite(abs(on_point))
    assert native.dsumcw1d_scalar(1, k, 0.3, a, 0.0, 0) == 0j
    # the rows of the cell are the lattice vectors, read through any strides
    cell = np.array([[1.0, 0.2], [-0.3, 1.4]])
    want = native.dsumcw2d_scalar(1, k, np.array([0.1, 0.2]), cell, np.array([0.05, 0.1]), 2)
    padded = np.zeros((4, 6))
    padded[::2, ::3] = cell
    strided_q = np.array([0.1, 9.0, 0.2])[::2]
    for view in (np.asfortranarray(cell), cell.T.copy().T, padded[::2, ::3]):
        assert native.dsumcw2d_scalar(1, k, strided_q, view, np.array([0.05, 0.1]), 2) == want
    assert native.dsumcw2d_scalar(1, k, np.array([0.1, 0.2]), cell.T, np.array([0.05, 0.1]), 2) != want
    subclass = np.array([0.05, 0.1]).view(np.ma.MaskedArray)
    assert native.dsumcw2d_scalar(1, k, np.array([0.1, 0.2]), cell, subclass, 2) == want


# ---- argument types --------------------------------------------------------------

class Floaty:
    def __float__(self):
        return 0.5


class Indexy:
    def __index__(self):
        return 1


class Complexy:
    def __complex__(self):
        return 1.5 + 0.5j


# (value, accepted by the type): each type's row of the conversion table
TYPE_CASES = {
    "real": [(0.5, True), (1, True), (np.float64(0.5), True), (Floaty(), True), (Indexy(), True), (True, True),
             (1 + 0j, False), (np.complex128(0.5), False), (np.complex64(0.5), False), (np.array(0.5 + 0j), False),
             ("0.5", False), (None, False)],
    "complex": [(1.5 + 0.5j, True), (1.5, True), (2, True), (np.complex128(1j), True), (Complexy(), True),
                (Floaty(), True), (Indexy(), True), ("1j", False), (None, False)],
    "int64": [(1, True), (np.int64(1), True), (Indexy(), True), (True, True), (1.0, False), (np.float64(1), False),
              ("1", False)],
    "bool": [(True, True), (False, True), (np.bool_(True), True), (1, False), (0, False), (np.int64(1), False),
             (None, False)],
    "str": [("tau", True), (b"tau", False), (np.str_("tau"), True), (None, False)],
}

# cw_translate_scalar(kz, mu, p, qz, m, q, kr, phi, z, singular) holds a
# parameter of four of the types; angular_scalar the str.
TRANSLATE = [0.5, 1, 0, 0.5, 1, 0, 1.5 + 0.5j, 0.3, 0.2, True]
SLOTS = {"real": ("cw_translate_scalar", TRANSLATE, 7, "phi"),
         "complex": ("cw_translate_scalar", TRANSLATE, 6, "kr"),
         "int64": ("cw_translate_scalar", TRANSLATE, 1, "mu"),
         "bool": ("cw_translate_scalar", TRANSLATE, 9, "singular"),
         "str": ("angular_scalar", [2.0, 1.0, 0.5, "tau"], 3, "function")}


@pytest.mark.parametrize("kind", sorted(TYPE_CASES))
def test_argument_types(kind):
    name, base, slot, param = SLOTS[kind]
    for value, accepted in TYPE_CASES[kind]:
        args = list(base)
        args[slot] = value
        if accepted:
            assert isinstance(getattr(native, name)(*args), complex), (kind, value)
        else:
            with pytest.raises(TypeError) as info:
                getattr(native, name)(*args)
            assert info.value.__notes__ == [f"while processing '{param}'"], (kind, value)


def test_integer_ranges():
    # int64 and int32 parameters: OverflowError outside their width, first
    for call, param in [
        (lambda: native.cw_rotate_scalar(0.0, 2**63, 0, 0.0, 1, 0, 0.1), "mu"),
        (lambda: native.cw_rotate_scalar(0.0, -2**63 - 1, 0, 0.0, 1, 0, 0.1), "mu"),
        (lambda: native.dsumcw1d_scalar(1, 1.0, 0.0, 1.0, 0.1, 2**63), "shell"),
        (lambda: native.intkambe_scalar(2**31, NAN, 0), "n"),
        (lambda: native.wigner3j_scalar(1, -2**31 - 1, 0, 0, 0, 0), "j2"),
        (lambda: native.dsumcw2d_scalar(2**31, 1.0, [0.0], None, None, 0), "m"),
    ]:
        with pytest.raises(OverflowError) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{param}'"]


def test_array_parameters():
    k, cell, two = 1.2, np.eye(2), np.array([0.1, 0.2])
    for args, param in [
        ((1, k, [0.1, 0.2], cell, two, 0), "q"),
        ((1, k, two.astype(np.int64), cell, two, 0), "q"),
        ((1, k, two[None, :], cell, two, 0), "q"),
        ((1, k, two.astype(">f8"), cell, two, 0), "q"),
        ((1, k, two, cell.astype(np.float32), two, 0), "a"),
        ((1, k, two, two, two, 0), "a"),
        ((1, k, two, cell, 0.5, 0), "r"),
    ]:
        with pytest.raises(TypeError) as info:
            native.dsumcw2d_scalar(*args)
        assert info.value.__notes__ == [f"while processing '{param}'"]
    with pytest.raises(TypeError) as info:
        native.dsumcw1d_shift_scalar(1, k, 0.1, 1.0, [0.1, 0.2], 0)
    assert info.value.__notes__ == ["while processing 'r'"]


def test_binding():
    assert native.hankel_scalar(first=True, z=1.0, order=0.5) == native.hankel_scalar(0.5, 1.0, True)
    for call in [lambda: native.hankel_scalar(0.5, 1.0),
                 lambda: native.hankel_scalar(0.5, 1.0, True, 0),
                 lambda: native.hankel_scalar(0.5, 1.0, True, out=None),
                 lambda: native.hankel_scalar(0.5, 1.0, first=True, z=2.0)]:
        with pytest.raises(TypeError):
            call()


def test_docstrings():
    for name, signature in [
        ("hankel_scalar", "(order, z, first)"), ("tl_vcw_scalar", "(kz, mu, qz, m, kr, phi, z, singular)"),
        ("angular_scalar", "(degree, order, z, function)"), ("lpmv_real_scalar", "(degree, order, x)"),
        ("incgamma_scalar", "(n, z)"), ("intkambe_scalar", "(n, z, eta)"),
        ("wigner3j_scalar", "(j1, j2, j3, m1, m2, m3)"), ("cw_rotate_scalar", "(kz, mu, p, qz, m, q, phi)"),
        ("cw_translate_scalar", "(kz, mu, p, qz, m, q, kr, phi, z, singular)"),
        ("dsumcw1d_scalar", "(m, k, q, a, r, shell)"), ("dsumcw2d_scalar", "(m, k, q, a, r, shell)"),
        ("dsumcw1d_shift_scalar", "(m, k, q, a, r, shell)"),
    ]:
        f = getattr(native, name)
        assert f.__text_signature__ == signature and name in native.__all__
        assert f.__doc__.startswith("One element of `") and f.__doc__.endswith("`.")
    assert native.dsumcw2d_scalar.__doc__ == "One element of `dsumcw2d`: `lattice::sum_part`."


# ---- messages and their order ----------------------------------------------------

def test_values_at_the_edges():
    phi = 0.7
    assert native.cw_rotate_scalar(1.0, 3, 0, 1.0, 3, 0, phi) == complex(math.cos(-3 * phi), math.sin(-3 * phi))
    for changed in [(1.5, 3, 0, 1.0, 3, 0), (1.0, 2, 0, 1.0, 3, 0), (1.0, 3, 1, 1.0, 3, 0)]:
        assert native.cw_rotate_scalar(*changed, phi) == 0j
    # labels that differ answer 0 before kr, phi and z are looked at
    assert native.tl_vcw_scalar(0.1, 1, 0.2, 3, NAN, NAN, INF, True) == 0j
    assert native.tl_vcw_scalar(0.1, 1, 0.2, 3, 0j, 0.3, 0.4, True) == 0j
    # unequal polarizations, and the outgoing self term, answer 0 before the orders are checked
    assert native.cw_translate_scalar(0.1, 1, 0, 0.1, 500, 1, NAN, 0.3, 0.4, True) == 0j
    assert native.cw_translate_scalar(0.1, 1, 0, 0.1, 500, 0, 0j, 0.3, 0.0, True) == 0j
    assert native.wigner3j_scalar(1, 1, 0, 0, 0, 1) == 0.0 and native.wigner3j_scalar(1, 1, 3, 0, 0, 0) == 0.0
    assert type(native.lpmv_real_scalar(2, 2, 2.0)) is float and native.lpmv_real_scalar(2, 2, 2.0) == -9.0
    assert isinstance(native.incgamma_scalar(0.5, 1j), complex)
    assert isinstance(native.incgamma_scalar(-128, 1.0), complex)


ERRORS = [
    (lambda: native.hankel_scalar(INF, 1.0, True), "finite order/argument and derivative 0, 1 or 2 required"),
    (lambda: native.hankel_scalar(0.5, complex(1, NAN), False), "finite order/argument and derivative 0, 1 or 2 required"),
    (lambda: native.hankel_scalar(0.5, 0.0, True), BESSEL_ZERO),
    (lambda: native.tl_vcw_scalar(0.1, 1, 0.1, 3, 0j, 0.3, 0.4, True), BESSEL_ZERO),
    (lambda: native.tl_vcw_scalar(0.1, 1, 0.1, 129, 1.0, 0.3, 0.4, True), CYLINDRICAL),
    (lambda: native.tl_vcw_scalar(NAN, 1, 0.1, 1, 1.0, 0.3, 0.4, True), CYLINDRICAL),
    (lambda: native.tl_vcw_scalar(0.1, 1, 0.1, 1, 1.0, NAN, 0.4, False),
     "require |order difference| <= 256 and finite arguments"),
    (lambda: native.cw_translate_scalar(0.1, 1, 2, 0.1, 1, 2, 1.0, 0.3, 0.4, True), POLARIZATION),
    (lambda: native.cw_translate_scalar(0.1, 1, -1, 0.1, 1, 0, 1.0, 0.3, 0.4, True), POLARIZATION),
    (lambda: native.cw_translate_scalar(0.1, 1, 0, 0.1, 3, 0, 0j, 0.3, 1.0, True), BESSEL_ZERO),
    (lambda: native.cw_translate_scalar(0.1, 1, 0, 0.1, 500, 0, 1.0, 0.3, 1.0, False), CYLINDRICAL),
    (lambda: native.cw_rotate_scalar(1.0, 3, 0, 1.0, 129, 1, 0.5), ROTATE),
    (lambda: native.cw_rotate_scalar(1.0, 3, 0, 1.0, 3, 0, INF), ROTATE),
    (lambda: native.cw_rotate_scalar(1.0, 3, 0, 1.0, 129, 2, 0.5), POLARIZATION),
    (lambda: native.angular_scalar(2, 1, 0.5, "Legendre"), "invalid angular function"),
    (lambda: native.angular_scalar(129, 1, 0.5, "Legendre"), "invalid angular function"),
    (lambda: native.angular_scalar(129, 1, 0.5, "pi"), ANGULAR),
    (lambda: native.angular_scalar(2.5, 1, 0.5, "tau"), "noninteger degrees require real Legendre arguments"),
    (lambda: native.angular_scalar(2.5, 1, 0.5j, "legendre"), "noninteger degrees require real Legendre arguments"),
    (lambda: native.lpmv_real_scalar(2.5, 1, 1.5), "noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required"),
    (lambda: native.lpmv_real_scalar(2, 1, 2.0), REAL_LPMV),
    (lambda: native.lpmv_real_scalar(2, 1.5, 0.5), ANGULAR),
    (lambda: native.incgamma_scalar(0.25, 1.0), GAMMA),
    (lambda: native.incgamma_scalar(129, 1.0), GAMMA),
    (lambda: native.incgamma_scalar(INF, 1.0), GAMMA),
    (lambda: native.incgamma_scalar(0.5, complex(1, NAN)), GAMMA),
    (lambda: native.intkambe_scalar(261, 1.0, 1.0), KAMBE),
    (lambda: native.intkambe_scalar(-261, 1.0, 1.0), KAMBE),
    (lambda: native.intkambe_scalar(2, 1.0, complex(INF, 0)), KAMBE),
    (lambda: native.wigner3j_scalar(261, 1, 1, 0, 0, 0), WIGNER),
    (lambda: native.wigner3j_scalar(1, 1, 1, 0, 0, -2**31), WIGNER),
    (lambda: native.dsumcw1d_scalar(1, 1.0, 0.0, 1.0, 0.1, -1), SHELL),
    (lambda: native.dsumcw1d_scalar(1, 1.0, 0.0, 1.0, 0.1, 2**31), SHELL),
    (lambda: native.dsumcw1d_scalar(129, 1.0, 0.0, 1.0, 0.1, 0), "invalid lattice wave degree or dimension"),
    (lambda: native.dsumcw1d_scalar(129, 1.0, 0.0, 0.0, 0.1, -1), "lattice vectors must be independent"),
    (lambda: native.dsumcw1d_scalar(1, 1.0, NAN, INF, 0.1, 0), "invalid lattice dimension or Bloch vector"),
    (lambda: native.dsumcw1d_scalar(1, 1.0, 0.0, INF, 0.1, 0), "require finite lattice vectors in dimension 1, 2 or 3"),
    (lambda: native.dsumcw1d_scalar(1, 0.0, 0.0, 1.0, 0.1, 0), WAVENUMBER),
    (lambda: native.dsumcw1d_scalar(1, 1.0, 0.0, 1.0, NAN, 0), WAVENUMBER),
    (lambda: native.dsumcw1d_shift_scalar(1, 1.0, 0.0, 1.0, np.array([0.1, 0.2, 0.0]), 0),
     "shift must have two components"),
    (lambda: native.dsumcw1d_shift_scalar(1, 1.0, 0.0, 0.0, np.array([0.1]), 0), "shift must have two components"),
    (lambda: native.dsumcw2d_scalar(1, 1.0, np.zeros(3), np.eye(2), np.zeros(2), 0), PLANE_SHAPE),
    (lambda: native.dsumcw2d_scalar(1, 1.0, np.zeros(2), np.zeros((2, 3)), np.zeros(2), 0), PLANE_SHAPE),
    (lambda: native.dsumcw2d_scalar(1, 1.0, np.zeros(2), np.eye(2), np.zeros(1), -1), PLANE_SHAPE),
    (lambda: native.dsumcw2d_scalar(1, 1.0, np.zeros(2), np.ones((2, 2)), np.zeros(2), 0),
     "lattice vectors must be independent"),
    (lambda: native.dsumcw2d_scalar(1, 1.0, np.array([0.0, NAN]), np.ones((2, 2)), np.zeros(2), 0),
     "invalid lattice dimension or Bloch vector"),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_messages(case):
    call, text = ERRORS[case]
    with raises_exactly(ValueError, text):
        call()


def test_conversion_errors_come_first():
    # every parameter is converted before any check: the first bad one raises
    with pytest.raises(TypeError) as info:
        native.wigner3j_scalar(261, 1.5, 0, 0, 0, 0)
    assert info.value.__notes__ == ["while processing 'j2'"]
    with pytest.raises(TypeError) as info:
        native.hankel_scalar("x", "y", 1)
    assert info.value.__notes__ == ["while processing 'order'"]
    with pytest.raises(TypeError) as info:
        native.dsumcw2d_scalar(1, 0.0, np.zeros(3), [[1, 0], [0, 1]], np.zeros(2), -1)
    assert info.value.__notes__ == ["while processing 'a'"]
    with pytest.raises(TypeError) as info:
        native.angular_scalar(500, 1, 0.5, b"Legendre")
    assert info.value.__notes__ == ["while processing 'function'"]


# ---- the caller's flush-to-zero bits -----------------------------------------------

def test_flush_bits_restored_after_success_and_error():
    tiny = np.float64(5e-324)

    def flushing():
        return float(tiny) * 1.0 == 0.0

    def work():
        seen = [flushing()]
        # computed with the bits cleared: a subnormal argument survives
        value = native.lpmv_real_scalar(1, 0, 1e-310)
        seen.append(flushing())
        for call in (lambda: native.incgamma_scalar(0.25, 1.0), lambda: native.hankel_scalar(0.5, 1.0, 1),
                     lambda: native.dsumcw2d_scalar(1, 1.0, np.zeros(3), np.eye(2), np.zeros(2), 0)):
            with pytest.raises((ValueError, TypeError)):
                call()
            seen.append(flushing())
        return value, seen

    value, seen = native._run_flushing_for_tests(work)
    assert value == 1e-310 == native.lpmv_real_scalar(1, 0, 1e-310)
    assert seen == [True] * 5
    assert not flushing()


def test_no_worker_threads():
    # in a fresh process, every function runs without building the worker pool
    code = (
        "import numpy as np, quorixfast._native as n\n"
        "n.hankel_scalar(0.5, 1.0, True); n.tl_vcw_scalar(0.1, 1, 0.1, 3, 2.0, 0.3, 0.4, True)\n"
        "n.angular_scalar(3, 1, 0.2, 'tau'); n.lpmv_real_scalar(3, 1, 0.2); n.incgamma_scalar(0.5, 1j)\n"
        "n.intkambe_scalar(3, 1.0, 1.0); n.wigner3j_scalar(1, 1, 0, 0, 0, 0)\n"
        "n.cw_rotate_scalar(1.0, 3, 0, 1.0, 3, 0, 0.2); n.cw_translate_scalar(0.1, 1, 0, 0.1, 3, 0, 2.0, 0.3, 0.4, True)\n"
        "n.dsumcw1d_scalar(1, 1.0, 0.1, 1.0, 0.2, 5); n.dsumcw1d_shift_scalar(1, 1.0, 0.1, 1.0, np.array([0.2, 0.1]), 5)\n"
        "n.dsumcw2d_scalar(1, 1.0, np.zeros(2), np.eye(2), np.array([0.2, 0.1]), 5)\n"
        "print(n.thread_info()['pool_threads'], n.global_pool_unused())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["None", "True"]
