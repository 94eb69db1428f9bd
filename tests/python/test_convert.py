"""Array conversions, tangent and cotangent arguments, parsers, saved state."""
import numpy as np
import pytest

C = np.complex128


def _matrix(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))).astype(C)


def _misaligned(a):
    """A copy of `a` whose data sits one byte off its natural alignment."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=raw.data, offset=1)
    out[...] = a
    assert not out.flags.aligned
    return out


def _odd_strides(a):
    """A view whose byte strides are not a multiple of the item size."""
    item = a.itemsize
    raw = np.zeros(a.size * (item + 4) + 8, dtype=np.uint8)
    flat = np.lib.stride_tricks.as_strided(
        raw.view(np.uint8), shape=(a.size, item), strides=(item + 4, 1))
    for k, value in enumerate(a.ravel()):
        flat[k] = np.frombuffer(np.array(value, dtype=a.dtype).tobytes(), dtype=np.uint8)
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=raw.data,
                     strides=tuple(s // item * (item + 4) for s in np.empty(a.shape, a.dtype).strides))
    np.testing.assert_array_equal(out, a)
    return out


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed", "misaligned", "odd_strides"])
def test_from_array_copies_any_layout(probe, layout):
    m = _matrix(37, 70)
    src = {
        "C": lambda: m.copy(order="C"),
        "F": lambda: m.copy(order="F"),
        "strided": lambda: _matrix(37, 140)[:, ::2],
        "reversed": lambda: m[::-1, ::-1],
        "misaligned": lambda: _misaligned(m),
        "odd_strides": lambda: _odd_strides(m[:5, :4]),
    }[layout]()
    out = probe.from_array(src, "operator")
    np.testing.assert_array_equal(out, src)
    assert out.flags.f_contiguous and out.strides == (16, 16 * src.shape[0])


@pytest.mark.parametrize("bad", [complex(np.nan, 0), complex(0, np.inf), complex(-np.inf, 1)])
def test_from_array_requires_finite(probe, bad):
    m = _matrix(3, 4)
    m[1, 2] = bad
    with pytest.raises(ValueError) as info:
        probe.from_array(m, "rhs")
    assert info.value.args == ("rhs must be finite",)


def test_from_array_empty_and_wrong_type(probe):
    assert probe.from_array(np.zeros((0, 5), C), "operator").shape == (0, 5)
    assert probe.from_array(np.full((5, 0), np.nan, C), "operator").shape == (5, 0)
    for bad in ([[1j]], np.zeros((2, 2)), np.zeros(3, C), np.zeros((2, 2), dtype=">c16")):
        with pytest.raises(TypeError):
            probe.from_array(bad, "operator")


@pytest.mark.parametrize("make, kind", [
    (lambda m: m, "row-major"),
    (lambda m: m.T, "column-major"),
    (lambda m: np.asfortranarray(m), "column-major"),
    (lambda m: m[:, ::2], "owned"),
    (lambda m: m[::-1], "owned"),
    (lambda m: m[:1], "column-major"),
    (lambda m: m[:1, ::2], "owned"),
    (lambda m: m[:0], "column-major"),
    (lambda m: np.ascontiguousarray(m[:1, :]).T, "column-major"),
])
def test_lent_matrix_kinds(probe, make, kind):
    src = make(_matrix(3, 8))
    got_kind, values = probe.lend(src)
    assert got_kind == kind
    np.testing.assert_array_equal(values, src)


def test_rows_forms(probe):
    pts = np.arange(12.0).reshape(4, 3)
    assert probe.rows(pts, "points", "real3") == [tuple(r) for r in pts]
    assert probe.rows(np.zeros((0, 3)), "points", "real3") == []
    assert probe.rows(pts[:, :2], "transverse", "real2") == [tuple(r) for r in pts[:, :2]]
    vec = pts.astype(C) * 1j
    assert probe.rows(vec, "vectors", "complex3")[1] == (3j, 4j, 5j)
    with pytest.raises(ValueError) as info:
        probe.rows(np.zeros((2, 4)), "points", "real3")
    assert info.value.args == ("points must have shape (N, 3)",)
    with pytest.raises(ValueError, match=r"^transverse must have shape \(N, 2\)$"):
        probe.rows(pts, "transverse", "real2")


def test_results_to_numpy(probe):
    m = _matrix(2, 3)
    f = probe.owned_matrix(m)
    assert f.strides == (16, 32) and f.flags.writeable
    np.testing.assert_array_equal(f, m)
    r = probe.owned_matrix(m.real.copy())
    assert r.dtype == np.float64 and r.strides == (8, 16)
    c = probe.matrix(m)
    assert c.strides == (48, 16)
    np.testing.assert_array_equal(c, m)
    assert probe.matrix(np.zeros((0, 4), C)).shape == (0, 4)
    del m
    np.testing.assert_array_equal(f + 0, c)


@pytest.mark.parametrize("shape", [(255, 257), (256, 256), (700, 300), (3, 40000)])
def test_large_copies_with_one_and_eight_threads(probe, shape):
    m = _matrix(*shape)
    results = []
    try:
        for threads in (1, 8):
            assert probe.set_threads(threads) == threads
            results.append((probe.from_array(m, "operator"), probe.from_array(m[::-1, ::-1], "operator")))
    finally:
        probe.set_threads(0)
    for row_major, reversed_view in results:
        np.testing.assert_array_equal(row_major, m)
        np.testing.assert_array_equal(reversed_view, m[::-1, ::-1])


@pytest.mark.parametrize("shape", [(255, 257), (700, 300), (3, 40000), (40000, 3)])
def test_large_contiguous_copies_and_results_with_one_and_eight_threads(probe, shape):
    """Column-major arguments are copied whole and results transposed into C
    order, in pieces on the pool when large: the same bytes at any budget."""
    m = _matrix(*shape)
    outputs = []
    try:
        for threads in (1, 8):
            probe.set_threads(threads)
            outputs.append((probe.from_array(np.asfortranarray(m), "operator"), probe.matrix(m)))
    finally:
        probe.set_threads(0)
    for copied, result in outputs:
        np.testing.assert_array_equal(copied, m)
        np.testing.assert_array_equal(result, m)
        assert result.flags.c_contiguous


def test_large_flat_copies_with_one_and_eight_threads(probe):
    """Copies of 65536 elements and more into flat vectors are made in pieces
    on the pool (through strides, broadcast axes and reversed axes alike): the
    row-major values at any budget."""
    n = 200_001
    base = _matrix(1, 3 * n)[0]
    vectors = [base[:n], base[::3], base[::-1][:n], np.broadcast_to(base[5], (n,))]
    block = _matrix(300, 280).reshape(7, 300, 40)
    arrays = [block, block.transpose(2, 1, 0).copy().transpose(2, 1, 0), block[::-1, :, ::-1],
              np.broadcast_to(block[2:3], block.shape)]
    try:
        for threads in (1, 8):
            probe.set_threads(threads)
            for v in vectors:
                np.testing.assert_array_equal(probe.checked("vector_tangent", v.real, n, True), v.real)
                np.testing.assert_array_equal(probe.checked("vector_cotangent", v, n), v)
            for a in arrays:
                np.testing.assert_array_equal(probe.cotangent(a, a.shape), a.ravel())
    finally:
        probe.set_threads(0)


def _bad_positions(size):
    """Flat positions for a non-finite entry: the ends, and both sides of the
    edges of 16 equal parts (where pieces of a parallel scan begin)."""
    edges = {size * k // 16 + d for k in range(1, 16) for d in (-1, 0)}
    return sorted(edges | {0, size - 1})


@pytest.mark.parametrize("layout", ["C", "F", "reversed", "strided"])
def test_large_finiteness_checks_find_any_entry(probe, layout):
    """Scans of 1 MiB and more run in pieces: one bad entry anywhere, in a late
    piece as in the first, gives the same error at 1 and 8 threads."""
    base = _matrix(300, 500)
    make = {"C": lambda a: a, "F": np.asfortranarray, "reversed": lambda a: a[::-1, ::-1],
            "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2]}[layout]
    try:
        for threads in (1, 8):
            probe.set_threads(threads)
            np.testing.assert_array_equal(probe.from_array(make(base), "rhs"), make(base))
            for k in _bad_positions(base.size):
                bad = base.copy()
                bad.flat[k] = complex(0.5, np.nan) if k % 2 else complex(np.inf, 0.5)
                with pytest.raises(ValueError) as info:
                    probe.from_array(make(bad), "rhs")
                assert info.value.args == ("rhs must be finite",)
    finally:
        probe.set_threads(0)


def test_large_finiteness_checks_of_broadcast_cotangents(probe):
    """A broadcast axis is scanned once; the bad entry of the last row is found."""
    rows = _matrix(70, 1000)
    shape = (3, 70, 1000)
    try:
        for threads in (1, 8):
            probe.set_threads(threads)
            value = np.broadcast_to(rows, shape)
            np.testing.assert_array_equal(probe.checked("finite_cotangent", value, shape), value)
            bad = rows.copy()
            bad[-1, -3] = np.nan
            with pytest.raises(ValueError) as info:
                probe.checked("finite_cotangent", np.broadcast_to(bad, shape), shape)
            assert info.value.args == ("cotangent must be finite with shape (3, 70, 1000)",)
    finally:
        probe.set_threads(0)


LAYOUT_ERRORS = [
    (1, "ShapeError/IncompatibleShape: incompatible shapes"),
    (2, "ShapeError/IncompatibleLayout: incompatible memory layout"),
    (3, "ShapeError/RangeLimited: the shape does not fit in type limits"),
    (4, "ShapeError/OutOfBounds: out of bounds indexing"),
    (5, "ShapeError/Unsupported: unsupported operation"),
    (6, "ShapeError/Overflow: arithmetic overflow"),
]


@pytest.mark.parametrize("kind, text", LAYOUT_ERRORS)
def test_layout_errors(probe, kind, text):
    with pytest.raises(ValueError) as info:
        probe.layout_error(kind)
    assert info.value.args == (text,)


# --- tangent and cotangent arguments -----------------------------------------

def test_complex_argument_conversion(probe):
    a = np.ones(3, C)
    assert probe.argument(a, "complex") is a
    got = probe.argument([1, 2j], "complex")
    assert got.dtype == C and list(got) == [1, 2j]
    assert probe.argument(np.arange(3), "complex").dtype == C
    assert probe.argument(1j, "complex").shape == ()
    with pytest.raises(TypeError):
        probe.argument(object(), "complex")


def test_real_tangent_conversion(probe):
    a = np.ones(3)
    assert probe.argument(a, "real_tangent") is a
    t = probe.argument(2.5, "real_tangent")
    assert t.dtype == np.float64 and t.shape == () and t == 2.5
    z = np.array([1 - 0j, 2 - 0j]).astype(C)
    z.imag = -0.0
    r = probe.argument(z, "real_tangent")
    assert r.base is z and list(r) == [1.0, 2.0]
    for imag in (1e-300, np.nan):
        with pytest.raises(ValueError) as info:
            probe.argument(np.array([1, complex(0, imag)]), "real_tangent")
        assert info.value.args == ("tangent of a real input must be real",)


def test_real_cotangent_conversion(probe):
    z = np.array([1 + 5j, 2 - 1j])
    r = probe.argument(z, "real_cotangent")
    assert r.dtype == np.float64 and list(r) == [1.0, 2.0]
    assert list(probe.argument([3 + 1j, 4], "real_cotangent")) == [3.0, 4.0]
    assert probe.argument(np.arange(2), "real_cotangent").dtype == np.float64


TANGENT_CASES = [
    # (check, value, shape/n, real, expected message or None)
    ("finite_tangent", np.zeros(3), (3, 1), True, "tangent must be finite with shape [3, 1]"),
    ("finite_tangent", np.array([0.0, np.nan, 1.0]), (3,), True, "tangent must be finite with shape [3]"),
    ("finite_tangent", np.zeros(1), (), True, "tangent must be finite with shape []"),
    ("finite_tangent", np.array(1.0), (), True, None),
    ("finite_tangent", np.zeros((2, 3), C), (2, 3), False, None),
    ("finite_tangent", np.full((2, 3), complex(0, np.inf)), (2, 3), False, "tangent must be finite with shape [2, 3]"),
    ("vector_tangent", np.array(2.0), 1, True, None),
    ("vector_tangent", np.array([2.0]), 1, True, None),
    ("vector_tangent", np.zeros((1, 1)), 1, True, "tangent must be finite with shape [1]"),
    ("vector_tangent", np.zeros(3), 2, True, "tangent must be finite with shape [2]"),
    ("vector_cotangent", np.array(1j), 1, False, "cotangent must be finite with shape (1,)"),
    ("vector_cotangent", np.zeros(4, C), 4, False, None),
    ("cotangent_view", np.full((2, 3), np.nan + 0j), (2, 3), False, None),
    ("cotangent_view", np.zeros((3, 2), C), (2, 3), False, "cotangent must be finite with shape (2, 3)"),
    ("finite_cotangent", np.full((2, 3), np.nan + 0j), (2, 3), False, "cotangent must be finite with shape (2, 3)"),
    ("finite_cotangent", np.zeros((), C), (), False, None),
    ("finite_cotangent", np.zeros((1,), C), (), False, "cotangent must be finite with shape ()"),
    ("matrix_cotangent", np.zeros((2, 3), C), (2, 3), False, None),
    ("matrix_cotangent", np.full((2, 3), np.inf + 0j), (2, 3), False, "cotangent must be finite with shape (2, 3)"),
]


@pytest.mark.parametrize("check, value, shape, real, message", TANGENT_CASES)
def test_tangent_checks(probe, check, value, shape, real, message):
    if message is None:
        out = probe.checked(check, value, shape, real)
        np.testing.assert_array_equal(out.ravel(), np.asarray(value).ravel())
    else:
        with pytest.raises(ValueError) as info:
            probe.checked(check, value, shape, real)
        assert info.value.args == (message,)


@pytest.mark.parametrize("layout", ["strided", "misaligned", "reversed"])
def test_tangent_views_of_any_layout(probe, layout):
    base = _matrix(4, 6)
    value = {"strided": base[:, ::2], "misaligned": _misaligned(base[:, :3]),
             "reversed": base[::-1, :3]}[layout]
    out = probe.checked("finite_cotangent", value, value.shape)
    np.testing.assert_array_equal(out, value)


def test_merged_cotangent(probe):
    m, c = 3, 5
    t = _matrix(4 * m, c).reshape(2, 2, m, c)
    a = probe.checked("merged_cotangent", t, (2, 2, m, c), False, 4 * m, c)
    b = probe.checked("merged_cotangent", np.asfortranarray(t), (2, 2, m, c), False, 4 * m, c)
    np.testing.assert_array_equal(a, t.reshape(4 * m, c))
    np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError) as info:
        probe.checked("merged_cotangent", t, (2, 2, m, c), False, 4 * m - 1, c)
    assert info.value.args == ("ShapeError/IncompatibleShape: incompatible shapes",)
    t[1, 0, 2, 3] = np.nan
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2, 3, 5\)$"):
        probe.checked("merged_cotangent", t, (2, 2, m, c), False, 4 * m, c)


def test_cotangent_list(probe):
    items = probe.cotangent_list([np.ones(2), [1j]])
    assert [i.dtype for i in items] == [C, C]
    with pytest.raises(TypeError):
        probe.cotangent_list("ab")
    with pytest.raises(TypeError):
        probe.cotangent_list([object()])


# --- parsers ------------------------------------------------------------------

TRANSFORMS = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]


def test_transform_names(probe):
    assert [probe.transform(n) for n in TRANSFORMS] == list(range(8))
    for bad in ["Car2cyl", "car2cyl ", "vcar2cyl", ""]:
        with pytest.raises(ValueError) as info:
            probe.transform(bad)
        assert info.value.args == ("unknown coordinate transform",)


def test_angular_function_names(probe):
    assert [probe.angular_function(n) for n in ("legendre", "pi", "tau")] == [0, 1, 2]
    for bad in ["Legendre", "lpmv", ""]:
        with pytest.raises(ValueError, match="^invalid angular function$"):
            probe.angular_function(bad)


def test_materials(probe):
    e = np.array([1 + 1j, 2, 3], C)
    m = np.array([4, 5, 6], C)
    k = np.array([0, 0.1, 0.2], C)
    assert probe.materials(e[::-1], m[::-1], k[::-1]) == list(zip(e[::-1], m[::-1], k[::-1]))
    empty = np.zeros(0, C)
    assert probe.materials(empty, empty, empty) == []
    with pytest.raises(ValueError, match="^epsilon, mu and kappa must have equal lengths$"):
        probe.materials(e[:2], m[:2], k)


def test_spheres(probe):
    radii, eps, pos = probe.spheres(np.array([1.0, np.nan]), np.array([2j], C), np.zeros((3, 3)))
    assert len(radii) == 2 and len(eps) == 1 and pos.shape == (3, 3)
    with pytest.raises(ValueError) as info:
        probe.spheres(np.ones(2), np.ones(2, C), np.zeros((2, 2)))
    assert info.value.args == ("positions must have shape (N, 3)",)


def test_layer_tangents(probe):
    radii, mats = probe.layer_tangents(2, [0.1, 0.2], np.ones(3), [1j, 2j, 3j], np.zeros(3))
    assert list(radii) == [0.1, 0.2] and mats[2] == (1, 3j, 0)
    radii, mats = probe.layer_tangents(1, 0.5, [1, 2], [0, 0], [0, 0])
    assert list(radii) == [0.5]
    cases = [
        ((2, [0.1], np.full(2, np.nan), 0, 0), "tangent must be finite with shape [2]"),
        ((2, [0.1, 0.2], np.ones(3), np.ones(3), [0, 0, np.inf]), "tangent must be finite with shape [3]"),
        ((1, [0.1], np.ones(3), np.ones(2), np.ones(2)), "tangent must be finite with shape [2]"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as info:
            probe.layer_tangents(*args)
        assert info.value.args == (message,)


# --- saved state --------------------------------------------------------------

@pytest.mark.parametrize("detached", [False, True])
def test_state_round_trip(probe, detached):
    state = probe.save_state(b"\x01\x02\xff")
    assert state.dtype == np.uint8 and state.ndim == 1 and state.size == 4
    assert state.flags.c_contiguous and state.flags.writeable
    assert probe.from_state(state, detached) == b"\x01\x02\xff"
    ro = state.copy()
    ro.flags.writeable = False
    assert probe.from_state(ro, detached) == b"\x01\x02\xff"
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        probe.from_state(np.append(state, np.uint8(0)), detached)
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        probe.from_state(np.zeros(0, np.uint8), detached)


def test_state_layout_and_type(probe):
    state = probe.save_state(b"\x05\x06\x07")
    for view in (state[::-1], state[::2]):
        with pytest.raises(TypeError) as info:
            probe.from_state(view)
        assert str(info.value) == "The given array is not contiguous or is misaligned."
    with pytest.raises(ValueError):
        probe.from_state(np.ascontiguousarray(state[::-1]))
    for bad in (state.reshape(2, 2), state.view(np.int8), state.astype(bool), bytes(state), list(state)):
        with pytest.raises(TypeError):
            probe.from_state(bad)


def test_context_state_methods(probe):
    ctx = probe.toy_context(b"abc")
    cls = type(ctx)
    assert cls.__module__ == "quorixfast._native" and cls.__doc__ is None
    state = ctx._state()
    assert state.dtype == np.uint8 and state.size == 4
    again = cls._from_state(state)
    assert type(again) is cls and again is not ctx
    np.testing.assert_array_equal(again._state(), state)
    assert cls._from_state(state=state)._state().tobytes() == state.tobytes()
    del ctx
    np.testing.assert_array_equal(again._state(), state)  # the array outlives its context
    with pytest.raises(AttributeError):
        again.extra = 1
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError) as info:
        cls._from_state(list(state))
    assert info.value.__notes__ == ["while processing 'state'"]
    with pytest.raises(TypeError) as info:
        cls._from_state()
    assert str(info.value) == "ToyContext._from_state() missing 1 required positional argument: 'state'"
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        cls._from_state(state[:-1].copy())
