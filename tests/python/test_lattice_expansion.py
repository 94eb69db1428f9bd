"""Lattice expansions between spherical and between cylindrical bases, and
their context: image sums, split independence, derivatives, saved states."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_close, central_difference, raises_exactly, rng, threads

K = 4 + 2j
A2 = np.array([[1.0, 0.0], [0.3, 0.9]])
KPAR2 = np.array([0.4, -0.2])
XD, XS = (0.1, 0.2, 0.3), (-0.2, 0.15, -0.1)


def sw_modes(lmax, position=0):
    return [(position, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def cw_modes(kzs, mmax, position=0):
    return [(position, kz, m, p) for kz in kzs for m in range(-mmax, mmax + 1) for p in (1, 0)]


def images(a, radius):
    """Lattice points (padded to 3D) within radius."""
    d = len(a)
    n = int(radius / min(np.linalg.svd(a, compute_uv=False))) + 1
    grid = np.stack(np.meshgrid(*[np.arange(-n, n + 1)] * d, indexing="ij"), -1).reshape(-1, d)
    points = grid @ a
    points = points[np.linalg.norm(points, axis=1) <= radius]
    return np.hstack([points, np.zeros((len(points), 3 - d))]), points


SPH = dict(dest=sw_modes(2), src=sw_modes(2)[3:], ks=(K, K - 0.5), helicity=True)
CYL = dict(dest=cw_modes((0.3, -0.5), 2), src=cw_modes((0.3, -0.5), 2)[:14])


def sph(xd=XD, xs=XS, ks=SPH["ks"], kpar=KPAR2, a=A2, eta=0):
    return native.lattice_expansion(SPH["dest"], SPH["src"], [xd], [xs], ks, SPH["helicity"], kpar, a, eta)


def cyl(xd=XD, xs=XS, ks=(K, K), kpar=KPAR2, a=A2, eta=0, dest=None, src=None):
    return native.cylindrical_lattice_expansion(dest or CYL["dest"], src or CYL["src"], [xd], [xs], ks, kpar, a,
                                                eta)


def image_sum(plain, src, a, kpar):
    """sum_R exp(i kpar . R) plain(destination, source moved by +R)."""
    shifts, planar = images(np.asarray(a), 20.0)
    modes = [(i, *mode[1:]) for i in range(len(shifts)) for mode in src]
    m = plain(modes, [tuple(np.asarray(XS) + s) for s in shifts])
    phases = np.exp(1j * planar @ np.asarray(kpar))
    return (m.reshape(m.shape[0], len(shifts), len(src)) * phases[None, :, None]).sum(axis=1)


@pytest.mark.parametrize("a, kpar", [(A2, KPAR2), ([[1.1]], [0.7])])
def test_lattice_expansions_are_image_sums(a, kpar):
    value, _ = sph(a=a, kpar=kpar)
    assert value.shape == (len(SPH["dest"]), len(SPH["src"])) and value.flags.c_contiguous
    if len(a) == 1:  # a one-dimensional spherical lattice lies along z
        a3 = np.array([[0.0, 0.0, a[0][0]]])
        shifts = np.arange(-20, 21)[:, None] * a3
        modes = [(i, *mode[1:]) for i in range(len(shifts)) for mode in SPH["src"]]
        m, _ = native.expansion(SPH["dest"], modes, [XD], [tuple(np.asarray(XS) + s) for s in shifts], SPH["ks"],
                                True, True)
        phases = np.exp(1j * shifts[:, 2] * kpar[0])
        expected = (m.reshape(m.shape[0], len(shifts), -1) * phases[None, :, None]).sum(axis=1)
    else:
        expected = image_sum(lambda s, p: native.expansion(SPH["dest"], s, [XD], p, SPH["ks"], True, True)[0],
                             SPH["src"], a, kpar)
    assert_close(value, expected, 1e-9, 1e-9 * np.abs(expected).max())

    value, _ = cyl(a=a, kpar=kpar)
    expected = image_sum(lambda s, p: native.cylindrical_expansion(CYL["dest"], s, [XD], p, (K, K), True)[0],
                         CYL["src"], a, kpar)
    assert_close(value, expected, 1e-9, 1e-9 * np.abs(expected).max())


def test_split_independence_and_bloch_shift():
    for f, etas in ((sph, (1.2, 2.5)), (cyl, (1.0, 2.2))):
        base, _ = f()
        for eta in etas:
            assert_close(f(eta=eta)[0], base, 1e-10, 1e-10 * np.abs(base).max())
        r0 = A2[0] - 2 * A2[1]
        moved, _ = f(xs=tuple(np.asarray(XS) + np.append(r0, 0.0)))
        assert_close(moved, base * np.exp(-1j * KPAR2 @ r0), 1e-11, 1e-11 * np.abs(base).max())


def assert_real_adjoint(pushed, pairs, cotangent):
    """Re <c, J t> == sum over inputs of Re <J^H c, t>: the inputs are real or
    complex pairs of reals, so only the real part of the pairing is defined."""
    lhs = np.vdot(cotangent, pushed).real
    rhs = sum(np.vdot(g, t).real for g, t in pairs)
    assert abs(lhs - rhs) <= 1e-10 * max(abs(lhs), abs(rhs)), (lhs, rhs)


def tangents(g, d=2, complex_ks=True):
    ks = g.standard_normal(2) + 1j * g.standard_normal(2) if complex_ks else g.standard_normal(2) + 0j
    return g.standard_normal((1, 3)), g.standard_normal((1, 3)), ks, g.standard_normal(d), g.standard_normal((d, d))


@pytest.mark.parametrize("kind", ["spherical", "cylindrical"])
def test_pushforward_and_pullback(kind):
    g = rng(11)
    td, ts, tk, tq, ta = tangents(g)
    if kind == "spherical":
        f = lambda h: sph(np.add(XD, h * td[0]), np.add(XS, h * ts[0]), np.add(SPH["ks"], h * tk), KPAR2 + h * tq,
                          A2 + h * ta)[0]
    else:
        f = lambda h: cyl(np.add(XD, h * td[0]), np.add(XS, h * ts[0]), np.add((K, K), h * tk), KPAR2 + h * tq,
                          A2 + h * ta)[0]
    value, ctx = f(0.0), (sph() if kind == "spherical" else cyl())[1]
    pushed = ctx.pushforward(td, ts, tk, tq, ta)
    assert pushed.flags.f_contiguous and pushed.shape == value.shape
    assert_close(pushed, central_difference(f, 0.0, 1.0, 1e-5), 1e-6, 1e-7 * np.abs(pushed).max())
    assert not ctx.pushforward(0 * td, 0 * ts, 0 * tk, 0 * tq, 0 * ta).any()
    c = g.standard_normal(value.shape) + 1j * g.standard_normal(value.shape)
    grads = ctx.pullback(c)
    assert [x.shape for x in grads] == [(1, 3), (1, 3), (2,), (2,), (2, 2)]
    assert grads[4].flags.f_contiguous
    assert_real_adjoint(pushed, zip(grads, (td, ts, tk, tq, ta)), c)


def test_axial_derivatives():
    g = rng(3)
    td, ts, tk, tq, ta = tangents(g)
    dest, src = cw_modes((0.5, 0.2, 0.5), 1), cw_modes((0.2, 0.5), 1)
    value, ctx = cyl(dest=dest, src=src)
    tz = g.standard_normal(2)  # distinct shared kz: 0.2, 0.5

    def f(h):
        shift = {0.2: h * tz[0], 0.5: h * tz[1]}
        move = lambda modes: [(i, kz + shift[kz], m, p) for i, kz, m, p in modes]
        return cyl(np.add(XD, h * td[0]), np.add(XS, h * ts[0]), np.add((K, K), h * tk), KPAR2 + h * tq,
                   A2 + h * ta, dest=move(dest), src=move(src))[0]

    pushed = ctx.pushforward_axial(td, ts, tk, tq, ta, tz)
    assert_close(pushed, central_difference(f, 0.0, 1.0, 1e-5), 1e-6, 1e-7 * np.abs(pushed).max())
    c = g.standard_normal(value.shape) + 1j * g.standard_normal(value.shape)
    grads = ctx.pullback_axial(c)
    assert len(grads) == 6 and grads[5].shape == (2,)
    assert_real_adjoint(pushed, zip(grads, (td, ts, tk, tq, ta, tz)), c)
    with raises_exactly(ValueError, "axial tangent must be finite and match the shared wavenumbers"):
        ctx.pushforward_axial(td, ts, tk, tq, ta, tz[:1])


def test_argument_checks():
    g = rng(1)
    td, ts, tk, tq, ta = tangents(g)
    ctx = sph()[1]
    cases = [
        (lambda: ctx.pushforward_axial(td, ts, tk, tq, ta, np.zeros(2)),
         "axial periodic derivatives require two cylindrical bases"),
        (lambda: ctx.pushforward_axial(np.zeros((1, 2)), ts, tk, tq, ta, np.zeros(2)),
         "destination tangent must have shape (N, 3)"),
        (lambda: ctx.pushforward(td, np.zeros((1, 2)), tk, tq, ta), "source tangent must have shape (N, 3)"),
        (lambda: ctx.pushforward(td, ts, [np.nan, 0], tq, ta), "tangent must be finite with shape [2]"),
        (lambda: ctx.pushforward(np.zeros((2, 3)), ts, tk, tq, ta), "expansion tangents must be finite and match inputs"),
        (lambda: ctx.pushforward(td, ts, tk, tq[:1], ta),
         "lattice tangent must be finite and match the lattice dimension"),
        (lambda: ctx.pushforward(td, ts, tk, tq, np.zeros((2, 3))),
         "lattice tangent must be finite and match the lattice dimension"),
        (lambda: ctx.pushforward(td + 1j, ts, tk, tq, ta), "tangent of a real input must be real"),
        (lambda: ctx.pullback_axial(np.zeros((2, 2))),
         "cotangent must be finite with shape (%d, %d)" % (len(SPH["dest"]), len(SPH["src"]))),
        (lambda: ctx.pullback_axial(np.zeros((len(SPH["dest"]), len(SPH["src"])))),
         "axial periodic derivatives require two cylindrical bases"),
        (lambda: native.lattice_expansion(SPH["dest"], SPH["src"], [XD], [XS], (K, K + 1), False, KPAR2, A2, 0),
         "parity polarization requires equal wavenumbers (an achiral medium)"),
        (lambda: native.lattice_expansion([(0, -1, 0, 0)], SPH["src"], [XD], [XS], (K, K), True, [1, 2, 3], A2, 0),
         "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector"),
        (lambda: native.lattice_expansion([(0, -1, 0, 0)], SPH["src"], [XD], [XS], (K, K), True, KPAR2, A2, 0),
         "invalid spherical mode"),
        (lambda: native.cylindrical_lattice_expansion(CYL["dest"], CYL["src"], [XD], [XS], (K, 0), KPAR2, A2, 0),
         "medium wavenumbers must be finite and nonzero"),
    ]
    for call, text in cases:
        with raises_exactly(ValueError, text):
            call()
    with pytest.raises(TypeError):
        native.lattice_expansion([[0, 1, 0, 0]], SPH["src"], [XD], [XS], (K, K), True, [1, 2, 3], A2, 0)


def test_states():
    g = rng(7)
    td, ts, tk, tq, ta = tangents(g)
    for cylindrical, (value, ctx) in ((False, sph()), (True, cyl())):
        s = ctx._state()
        assert s[0] == cylindrical and len(s) == native.LatticeExpansionContext._state_spec(
            value.shape[0], value.shape[1], 1, 1, cylindrical)
        back = native.LatticeExpansionContext._from_state(s)
        assert np.array_equal(back._state(), s)
        c = g.standard_normal(value.shape) + 0j
        assert np.array_equal(back.pushforward(td, ts, tk, tq, ta), ctx.pushforward(td, ts, tk, tq, ta))
        assert all(np.array_equal(x, y) for x, y in zip(back.pullback(c), ctx.pullback(c)))
        with raises_exactly(ValueError, "invalid native derivative state"):
            native.LatticeExpansionContext._from_state(np.append(s, np.uint8(0)))
    assert native.LatticeExpansionContext._state_spec(3, 3, 1, 1, False) == 706
    for bad, text in ((np.zeros(0, np.uint8), "invalid saved lattice context"),
                      (np.array([2], np.uint8), "invalid saved lattice context"),
                      (np.array([0], np.uint8), "invalid native derivative state")):
        with raises_exactly(ValueError, text):
            native.LatticeExpansionContext._from_state(bad)
    with raises_exactly(ValueError, "invalid native derivative state"):
        native.LatticeExpansionContext._state_spec(2**63, 1, 1, 1, False)


def test_threads_are_bit_identical():
    g = rng(9)
    td, ts, tk, tq, ta = tangents(g)
    out = []
    for n in (1, 8):
        with threads(n):
            row = []
            for value, ctx in (sph(), cyl()):
                c = np.ones(value.shape) + 0.5j
                row.append((value, ctx.pushforward(td, ts, tk, tq, ta), *ctx.pullback(c)))
            out.append(row)
    for a, b in zip(*out):
        assert all(np.array_equal(x, y) for x, y in zip(a, b))


def sum_table(ks, channels):
    """lsumsw2d_shift at shift -(x_dest - x_src), channel c with ks[c]."""
    shift = np.subtract(XS, XD)
    h = np.array([(p, q) for p in range(5) for q in range(-p, p + 1)])
    return np.array([[[native.lsumsw2d_shift(h[:, 0], h[:, 1], ks[c], KPAR2, A2, shift, 0) for c in range(channels)]]])


def table_call(table, helicity=True, dest=None, src=None):
    return native.lattice_expansion_from_table(dest or SPH["dest"], src or SPH["src"], [XD], [XS], helicity, table)


def test_from_table_reproduces_the_lattice_expansion():
    table = sum_table(SPH["ks"], 2)
    assert table.shape == (1, 1, 2, 25)
    expected, _ = sph()
    value, ctx = table_call(table)
    assert value.flags.f_contiguous
    assert_close(value, expected, 1e-11, 1e-11 * np.abs(expected).max())
    assert np.array_equal(ctx.pushforward(table), value)
    wide = np.zeros((1, 2, 2, 25), complex)
    wide[:, ::2] = table
    for other in (np.asfortranarray(table), wide[:, ::2]):
        assert np.array_equal(table_call(other)[0], value)
    copy = table.copy()
    value2, ctx2 = table_call(copy)
    copy[...] = 0
    assert np.array_equal(value2, value) and np.array_equal(ctx2.pushforward(table), value)
    g = rng(4)
    c = g.standard_normal(value.shape) + 1j * g.standard_normal(value.shape)
    t = g.standard_normal(table.shape) + 1j * g.standard_normal(table.shape)
    pulled = ctx.pullback(c)
    assert pulled.shape == table.shape and pulled.flags.c_contiguous
    lhs, rhs = np.vdot(c, ctx.pushforward(t)), np.vdot(pulled, t)
    assert abs(lhs - rhs) <= 1e-12 * abs(lhs)
    parity, _ = table_call(sum_table((K, K), 1), helicity=False)
    assert_close(parity, native.lattice_expansion(SPH["dest"], SPH["src"], [XD], [XS], (K, K), False, KPAR2, A2,
                                                  0)[0], 1e-11, 1e-11 * np.abs(parity).max())


def test_from_table_checks_and_states():
    dest, src = sw_modes(2), sw_modes(3)  # H = 36
    for h in (35, 37):
        with raises_exactly(ValueError, "lattice table requires matching finite harmonic values"):
            table_call(np.zeros((1, 1, 1, h), complex), dest=dest, src=src)
    value, ctx = table_call(np.ones((1, 1, 1, 36), complex), dest=dest, src=src)
    with raises_exactly(ValueError, "lattice table needs one or two channels; parity needs one"):
        table_call(np.zeros((1, 1, 2, 36), complex), helicity=False, dest=dest, src=src)
    with raises_exactly(ValueError, "table position axes do not match the bases"):
        native.lattice_expansion_from_table([(0, -1, 0, 0)], src, [XD, XD], [XS], True, np.zeros((1, 2, 1, 36), complex))
    for bad in (np.zeros((1, 1, 1, 36), np.complex64), np.zeros((1, 1, 36), complex), [[[[0j] * 36]]]):
        with pytest.raises(TypeError):
            table_call(bad, dest=dest, src=src)
    with raises_exactly(ValueError, "tangent must be finite with shape [1, 1, 1, 36]"):
        ctx.pushforward(np.zeros((1, 1, 2, 36)))
    s = ctx._state()
    assert len(s) == native.LatticeExpansionFromTableContext._state_spec(len(dest), len(src), 1, 1)
    back = native.LatticeExpansionFromTableContext._from_state(s)
    assert np.array_equal(back._state(), s)
    c = np.ones(value.shape) + 1j
    assert np.array_equal(back.pullback(c), ctx.pullback(c))
    for bad in (s[:-1], np.append(s, np.uint8(0)), np.zeros(0, np.uint8)):
        with raises_exactly(ValueError, "invalid native derivative state"):
            native.LatticeExpansionFromTableContext._from_state(bad)
