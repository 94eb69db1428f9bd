"""NumPy mechanics of the special-function ufuncs: their metadata and
docstrings, broadcasting, out=, in-place and strided operands, casting, the
error of the lowest failing element with what is written, and results that do
not depend on the thread count."""
import numpy as np
import pytest

import quorixfast._native as native

RNG = np.random.default_rng(11)
NOT_FINITE = "finite order/argument and derivative 0, 1 or 2 required"

BESSEL = ["jv", "yv", "hankel1", "hankel2", "jv_d", "yv_d", "hankel1_d", "hankel2_d",
          "spherical_jn", "spherical_yn", "spherical_hankel1", "spherical_hankel2",
          "spherical_jn_d", "spherical_yn_d", "spherical_hankel1_d", "spherical_hankel2_d"]

# name -> (nin, types, signature, call-line parameters)
ROWS = dict(
    {name: (2, ["dD->D"], None, "n, z" if name.startswith("spherical") else "v, z") for name in BESSEL},
    wignersmalld=(4, ["dddD->D"], None, "l, m, k, theta"),
    wignerd=(6, ["dddDDD->D"], None, "l, m, k, phi, theta, psi"),
    wigner3j=(6, ["dddddd->d"], None, "j1, j2, j3, m1, m2, m3"),
    lpmv=(3, ["ddd->d", "ddD->D"], None, "m, v, z"),
    pi_fun=(3, ["ddD->D"], None, "l, m, x"),
    tau_fun=(3, ["ddD->D"], None, "l, m, x"),
    incgamma=(2, ["dD->D"], None, "l, z"),
    intkambe=(3, ["dDD->D"], None, "n, z, eta"),
    refractive_indices=(3, ["ddd->d", "DDD->D"], "(),(),()->(2)", "epsilon, mu, kappa"),
)


@pytest.fixture(autouse=True)
def _threads():
    native.set_num_threads(None)
    yield
    native.set_num_threads(None)


def test_rows_are_module_attributes_in_table_order():
    ufuncs = [n for n in native.__all__ if isinstance(getattr(native, n), np.ufunc)]
    order = BESSEL + ["lpmv", "pi_fun", "tau_fun", "wignersmalld", "wignerd", "wigner3j", "incgamma",
                      "intkambe", "refractive_indices"]
    assert ufuncs[: len(order)] == order


@pytest.mark.parametrize("name", sorted(ROWS))
def test_metadata_and_docstring(name):
    nin, types, signature, params = ROWS[name]
    u = getattr(native, name)
    assert (u.__name__, u.nin, u.nout, u.ntypes, u.types, u.identity, u.signature) == (
        name, nin, 1, len(types), types, None, signature)
    # NumPy puts its own call line first; ours follows it.
    paragraphs = u.__doc__.split("\n\n")[1:]
    tail = ", /, out=None)" if signature else ", /, out=None, *, where=True)"
    assert paragraphs[0] == f"{name}({params}{tail}"
    assert len(paragraphs) == (3 if name == "refractive_indices" else 4)
    assert paragraphs[2] == (
        "Mirrors ``quorix.misc.refractive_index``." if name == "refractive_indices" else
        f"Mirrors ``quorix.special.{name}``" + (" with ``derivative=False``." if name in (
            "spherical_jn", "spherical_yn") else "."))
    if len(paragraphs) == 4:
        assert paragraphs[3].startswith("Differences from quorix: ")
    assert not u.__doc__.endswith("\n")


# one element-wise ufunc per family, with valid random inputs of n elements
def _inputs(name, n):
    if name == "jv":
        return [RNG.uniform(0, 20, n), RNG.uniform(0.1, 30, n) + 1j * RNG.uniform(-3, 3, n)]
    if name == "spherical_hankel1_d":
        return [RNG.integers(0, 20, n).astype(float), RNG.uniform(0.1, 30, n) + 1j * RNG.uniform(-3, 3, n)]
    if name == "incgamma":
        return [RNG.integers(-40, 41, n) / 2.0, RNG.uniform(-5, 30, n) + 1j * RNG.uniform(-3, 3, n)]
    if name == "intkambe":
        return [RNG.integers(-8, 9, n).astype(float), RNG.uniform(0.5, 3, n) + 0.2j, RNG.uniform(0.3, 2, n) + 0j]
    if name == "wignersmalld":
        l = RNG.integers(0, 30, n)
        return [l.astype(float), np.floor(RNG.uniform(-1, 1, n) * l), np.floor(RNG.uniform(-1, 1, n) * l),
                RNG.uniform(-3, 3, n) + 0.1j]
    if name == "wignerd":
        l, m, k, theta = _inputs("wignersmalld", n)
        return [l, m, k, RNG.uniform(-3, 3, n) + 0j, theta, RNG.uniform(-3, 3, n) + 0.2j]
    if name == "wigner3j":
        j1 = RNG.integers(0, 20, n)
        j2 = RNG.integers(0, 20, n)
        return [j1, j2, RNG.integers(0, 40, n), np.floor(RNG.uniform(-1, 1, n) * j1),
                np.floor(RNG.uniform(-1, 1, n) * j2), RNG.integers(-5, 6, n)]
    raise KeyError(name)


FAMILIES = ["jv", "spherical_hankel1_d", "incgamma", "intkambe", "wignersmalld", "wignerd", "wigner3j"]


@pytest.mark.parametrize("name", FAMILIES)
def test_same_bits_serial_parallel_and_broadcast(name):
    u = getattr(native, name)
    args = [np.asarray(a, dtype=float) if np.isrealobj(a) else a for a in _inputs(name, 5000)]
    native.set_num_threads(1)
    serial = u(*args)
    native.set_num_threads(8)
    parallel = u(*args)
    assert serial.tobytes() == parallel.tobytes()
    # element by element (n = 1) and as a broadcast constant
    for i in (0, 1234, 4999):
        one = u(*[a[i] for a in args])
        assert np.asarray(one).tobytes() == serial[i].tobytes()
        filled = u(*[a[i] for a in args], out=np.empty(100, serial.dtype))
        assert (filled.view(np.uint8).reshape(100, -1) == serial[i:i + 1].view(np.uint8)).all()


@pytest.mark.parametrize("threads", [1, 8])
def test_broadcasting_out_in_place_and_strides(threads):
    native.set_num_threads(threads)
    v = np.arange(6.0)[:, None]
    z = np.linspace(0.5, 40, 400) + 0.25j
    expected = np.array([[native.jv(a, b) for b in z] for a in v[:, 0]])
    assert native.jv(v, z).shape == (6, 400)
    assert np.array_equal(native.jv(v, z), expected)
    out = np.full((6, 400), np.nan + 0j)
    assert native.jv(v, z, out=out) is out and np.array_equal(out, expected)
    # in place: the output is the z operand itself
    zz = np.broadcast_to(z, (6, 400)).copy()
    native.jv(v, zz, out=zz)
    assert np.array_equal(zz, expected)
    # non-contiguous and reversed operands
    wide = np.zeros((6, 800), complex)
    wide[:, ::2] = z
    assert np.array_equal(native.jv(v, wide[:, ::2]), expected)
    assert np.array_equal(native.jv(v, z[::-1]), expected[:, ::-1])
    # where=: untouched slots keep their contents
    out = np.zeros((6, 400), complex)
    native.jv(v, z, out=out, where=z.real < 10)
    assert np.array_equal(out[:, z.real < 10], expected[:, z.real < 10]) and (out[:, z.real >= 10] == 0).all()


def test_casting():
    # integers, float32 and lists reach the float64 / complex128 loops
    assert native.jv(np.int32(2), np.float32(1.5)) == native.jv(2.0, 1.5 + 0j)
    assert native.wigner3j([1, 1], 1, [0, 1], 0, 0, 0).dtype == np.float64
    assert native.wignersmalld(1, 1, 0, np.float32([0.5])).dtype == np.complex128
    assert isinstance(native.wignersmalld(1, 1, 0, 0.5), complex)
    assert native.incgamma(np.arange(3), [1, 2, 3]).dtype == np.complex128
    # complex orders cannot be cast to the float64 order column
    with pytest.raises(TypeError):
        native.jv(1j, 1.0)


def test_empty_call_raises_nothing():
    assert native.jv(np.zeros(0), np.zeros(0, complex)).shape == (0,)
    assert native.intkambe(np.zeros(0), 1.0, 1.0).shape == (0,)


@pytest.mark.parametrize("threads", [1, 8])
def test_serial_failure_keeps_earlier_values(threads):
    native.set_num_threads(threads)
    z = np.linspace(1, 2, 10) + 0j
    z[5] = np.nan
    out = np.full(10, 7 + 7j)
    with pytest.raises(ValueError) as info:
        native.jv(1.0, z, out=out)
    assert str(info.value) == NOT_FINITE
    assert np.array_equal(out[:5], native.jv(1.0, z[:5])) and (out[5:] == 7 + 7j).all()


def test_parallel_failure_writes_nothing_and_reports_the_lowest_index():
    native.set_num_threads(8)
    z = np.linspace(1, 2, 1000) + 0j
    z[300] = 0.0
    z[700] = np.nan
    for _ in range(20):
        out = np.full(1000, 7 + 7j)
        with pytest.raises(ValueError) as info:
            native.yv(1.0, z, out=out)
        assert str(info.value).startswith("special-function evaluation failed: ")
        assert (out == 7 + 7j).all()
    # the same element first when it is the only failure and the last element
    z[300] = 1.0
    z[999] = 0.0
    with pytest.raises(ValueError) as info:
        native.yv(1.0, z)
    assert str(info.value) == NOT_FINITE


def test_broadcast_failure_writes_nothing():
    out = np.full(1000, 7 + 7j)
    with pytest.raises(ValueError):
        native.yv(1.0, 0.0, out=out)
    assert (out == 7 + 7j).all()


def test_overlapping_output_gives_the_values_of_the_inputs():
    # out shifted by one element against z: NumPy hands the loop a copy of the
    # overlapping input, so every element sees the original argument
    native.set_num_threads(8)
    buf = np.linspace(0.5, 30, 2001) + 0.1j
    expected = native.jv(0.0, buf[:-1])
    native.jv(0.0, buf[:-1], out=buf[1:])
    assert np.array_equal(buf[1:], expected)


@pytest.mark.parametrize("threads", [1, 8])
def test_integral_and_wigner_errors_report_the_lowest_index(threads):
    native.set_num_threads(threads)
    n = np.full(3000, 2.0)
    n[2000] = 2.5
    z = np.full(3000, 1.0 + 0j)
    z[1500] = np.inf
    with pytest.raises(ValueError) as info:
        native.intkambe(n, z, 1.0)
    assert str(info.value) == "Kambe order must be in [-260, 260] and arguments finite"
    with pytest.raises(ValueError) as info:
        native.wigner3j(n, 2, 2, 0, 0, 0)
    assert str(info.value) == "special-function labels must be integers in [-260, 260]"


def test_driven_loops_leave_no_floating_point_flags():
    # underflow and overflow inside the kernels are theirs to handle: NumPy's
    # error state sees none of it after a successful call
    with np.errstate(all="raise"):
        assert native.jv(50.0, 1e-3) != 0
        assert native.incgamma(0.0, np.array([700.0, 750.0])).real[1] == 0.0
        native.wigner3j(200, 200, 2, 0, 0, 0)
        native.intkambe(-40.0, 3.0, 0.05)
        native.refractive_indices(-2.0, 1.0, 0.0)


# One ufunc of each loop family: the call, its scalar arguments, the argument
# that fails (rows of a strided (rows, n) view) and the one broadcast along
# the rows (a (rows, 1) column); and the failing values: the first at the
# lowest failing element, the second at later ones. NumPy calls the loop once
# per row, or once per buffer when it buffers the operands (8192 elements, or
# 16 as set below), and looks for an error only after the last call.
FAILING_ROWS = [
    ("yv", native.yv, (1.0, 1.0 + 0j), 1, 0, 0j, np.nan),
    ("lpmv", native.lpmv, (1.0, 2.0, 0.3), 2, 1, 2.0, np.nan),
    ("wigner3j", native.wigner3j, (1.0, 1.0, 1.0, 0.0, 0.0, 0.0), 0, 1, 1000.0, 0.5),
    ("incgamma", native.incgamma, (0.5, 1.0 + 0j), 1, 0, np.nan, np.inf),
    ("intkambe", native.intkambe, (0.0, 1.0 + 0j, 1.0 + 0j), 1, 2, np.nan, np.inf),
    ("first_brillouin_1d", native.first_brillouin_1d, (0.3, 1.0), 0, 1, np.nan, np.inf),
    ("vsw_M", native.vsw_M, (1, 0, 1.0, 0.4, 0.2), 2, 3, 0.0, np.nan),
    ("vsh_X", native.vsh_X, (1, 0, 0.4, 0.2), 2, 3, np.nan, np.inf),
    ("tl_vsw_A", native.tl_vsw_A, (1, 0, 1, 0, 1.0 + 0j, 0.3, 0.2), 4, 5, 0j, np.nan),
    ("sw_translate_sh", native.sw_translate_sh, (1, 0, 1, 1, 0, 1, 1.0, 0.3, 0.2), 6, 7, np.nan, np.inf),
    ("tl_vcw", native.tl_vcw, (0.3, 1, 0.3, 1, 1.0 + 0j, 0.2, 0.1), 4, 5, 0j, np.nan),
    ("sw_rotate", native.sw_rotate, (1, 0, 1, 1, 0, 1, 0.1, 0.2, 0.3), 6, 7, np.nan, np.inf),
    ("pw_to_sw_h", native.pw_to_sw_h, (2, 1, 0, 0.3, 0.2, 1.0, 1), 3, 4, np.nan, np.inf),
    ("pw_permute_xyz_h", native.pw_permute_xyz_h, (0.3, 0.2, 1.0, 0, 0), 0, 1, np.nan, np.inf),
    ("lsumsw1d", native.lsumsw1d, (1.0, 2.0 + 0j, 0.3, 1.0, 0.3, 0j), 3, 2, 0.0, np.nan),
    ("dsumsw1d", native.dsumsw1d, (1, 2.0 + 0j, 0.3, 1.0, 0.3, 2), 3, 2, 0.0, np.nan),
    # module functions whose array calls go to their fallback ufuncs
    ("vpw_N", native.vpw_N, (0.3, 0.2, 1.0, 1.0, 0.0, 0.0), 3, 0, np.nan, np.inf),
    ("pw_translate", native.pw_translate, (0.3, 0.2, 1.0, 1.0, 0.0, 0.0), 3, 0, np.nan, np.inf),
]


def _message(call):
    with pytest.raises(ValueError) as info:
        call()
    return str(info.value)


@pytest.fixture
def small_buffers():
    old = np.setbufsize(16)
    yield
    np.setbufsize(old)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n", [5, 5000])  # the larger runs without the lock, in parallel pieces
@pytest.mark.parametrize("case", FAILING_ROWS, ids=[c[0] for c in FAILING_ROWS])
def test_failures_in_several_loop_calls_raise_the_lowest_failing_element(case, n, threads, request):
    native.set_num_threads(threads)
    if n == 5:
        request.getfixturevalue("small_buffers")
    _, ufunc, args, k, j, first, later = case
    good = ufunc(*args)
    args = list(args)
    varied = np.full((4, n + 1), args[k])[:, :n]
    varied[1, n - 2] = first
    varied[2, 0] = later
    varied[3, 1:] = later
    column = np.full((4, 1), args[j])
    expected = _message(lambda: ufunc(*[first if i == k else a for i, a in enumerate(args)]))
    args[k], args[j] = varied, column
    assert _message(lambda: ufunc(*args)) == expected
    # the next call in the thread starts afresh
    args[k] = np.full((4, n), varied[0, 0])
    assert np.array_equal(ufunc(*args), np.broadcast_to(good, (4, n) + np.shape(good)))


@pytest.mark.parametrize("n", [5, 600])
@pytest.mark.parametrize("name, good, first, later", [
    ("car2sph", [1.0, 2.0, 3.0], [np.nan, 0.0, 0.0], [np.inf, 0.0, 0.0]),
    ("cell_reciprocal", [[1.0, 0.0], [0.0, 1.0]], [[1.0, 0.0], [0.0, 0.0]], [[1.0, 0.0], [0.0, np.nan]]),
])
def test_failures_in_several_calls_of_a_core_dimension_loop(name, good, first, later, n):
    # rows of a strided view that NumPy cannot merge into one loop call
    f = getattr(native, name)
    base = np.broadcast_to(np.array(good), (4, n + 1) + np.shape(good)).copy()
    view = base[:, :n]
    view[1, n - 2] = first
    view[2, 0] = later
    view[3, 1:] = later
    assert _message(lambda: f(view)) == _message(lambda: f(np.array(first)))
    assert _message(lambda: f(view[2:])) == _message(lambda: f(np.array(later)))
