"""The scalar fast paths (coordinate transforms, cell volume and reciprocal
cell, vector plane waves, translation phase) and pw_permute_xyz_scalar: one
plain point computed natively with the bits of its ufunc; every other call
handed to the ufunc unchanged; the messages and their order; the caller's
flush-to-zero mode kept."""
import collections
import inspect
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import quorixfast._native as native

RNG = np.random.default_rng(38)
NAN, INF = float("nan"), float("inf")
POL = "polarization must be 0 or 1"
NOT_REGISTERED = "RuntimeError: native ufuncs are not registered"
KINDS = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]
FALLBACK = {"pw_translate": "translate", "cell_volume": "volume", "cell_reciprocal": "reciprocal"}


def bits(value):
    """Type, dtype, shape and bytes of a result: equal only for the same bits."""
    a = np.asarray(value)
    return type(value).__name__, str(a.dtype), a.shape, a.tobytes()


def outcome(f, args, kwargs):
    try:
        result = f(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - every outcome is compared
        return f"{type(e).__name__}: {e}"
    name, dtype, shape, raw = bits(result)
    return f"{name} {dtype} {shape} {raw.hex()}"


# --- bit identity with the ufuncs ----------------------------------------------

def sample_points(n, count=150):
    scale = 10.0 ** RNG.choice([-200, -160, -1, 0, 3, 160, 200], size=(count, 1))
    special = [[0.0, 0.0, 5.0], [-0.0, 0.0, 1.0], [-0.0, -0.0, -1.0], [0.0, 0.0, 0.0], [1.0, 100.0, -7.0],
               [-1.0, 0.3, 0.0], [1.5e308, 1.5e308, 1.0]]
    return np.vstack([RNG.normal(size=(count, n)) * scale, np.array(special)[:, :n]])


@pytest.mark.parametrize("kind", KINDS)
def test_coordinates_give_the_bits_of_their_ufuncs(kind):
    n = 2 if "pol" in kind else 3
    point, vector = getattr(native, kind), getattr(native, "v" + kind)
    pts = sample_points(n)
    real = RNG.normal(size=pts.shape)
    cplx = real + 1j * RNG.normal(size=pts.shape)
    with np.errstate(all="ignore"):  # the batch is declined: the ufunc runs it
        want_p, want_r, want_c = point(pts), vector(real, pts), vector(cplx, pts)
    for i, p in enumerate(pts):
        assert bits(point(list(p))) == bits(want_p[i])
        assert bits(point(p)) == bits(want_p[i])
        assert bits(vector(tuple(real[i]), p)) == bits(want_r[i])
        assert bits(vector(cplx[i], list(p))) == bits(want_c[i])
        assert bits(vector(list(cplx[i]), p)) == bits(want_c[i])
    # one element forwarded through out=
    out = np.empty(n, complex)
    assert vector(cplx[0], pts[0], out=out) is out
    assert bits(out) == bits(vector(cplx[0], pts[0]))


@pytest.mark.parametrize("d", [1, 2, 3])
def test_cells_give_the_bits_of_their_ufuncs(d):
    cells = RNG.normal(size=(60, d, d)) * 10.0 ** RNG.integers(-3, 4, size=(60, 1, 1))
    want_v, want_r = native.cell_volume(cells), native.cell_reciprocal(cells)
    for c, v, r in zip(cells, want_v, want_r):
        c = np.ascontiguousarray(c)
        got = native.cell_volume(c)
        assert type(got) is float and bits(np.float64(got)) == bits(v)
        assert bits(native.cell_reciprocal(c)) == bits(r)


def wave_samples(count=80):
    """(kx, ky, kz) as Python complex, float and int numbers, with positions."""
    out = []
    for i in range(count):
        k = RNG.normal(size=3) + 1j * RNG.normal(scale=0.3, size=3)
        r = [float(x) for x in RNG.normal(scale=3.0, size=3)]
        if i % 4 == 1:
            k = [float(x.real) for x in k]
        elif i % 4 == 2:
            k = [0.0, 0.0, float(k[2].real) * (-1) ** i]  # the polar axis
        elif i % 4 == 3:
            k = [int(RNG.integers(-3, 4)), 1, 0]
        else:
            k = [complex(x) for x in k]
        out.append((k, r))
    return out


def test_plane_waves_give_the_bits_of_their_ufuncs():
    for k, r in wave_samples():
        for name in ("vpw_M", "vpw_N"):
            f = getattr(native, name)
            assert bits(f(*k, *r)) == bits(f(*k, *r, out=np.empty(3, complex)))
        for p in (0, 1, True):
            assert bits(native.vpw_A(*k, *r, p)) == bits(native.vpw_A(*k, *r, int(p), out=np.empty(3, complex)))
        phase = native.pw_translate(*k, *r)
        assert type(phase) is complex
        assert bits(np.complex128(phase)) == bits(native.pw_translate(*k, *r, out=np.empty((), complex))[()])


def test_permute_scalar_gives_the_bits_of_the_four_ufuncs():
    ufuncs = {(True, False): native.pw_permute_xyz_h, (False, False): native.pw_permute_xyz_p,
              (True, True): native.pw_permute_xyz_inverse_h, (False, True): native.pw_permute_xyz_inverse_p}
    for k, _ in wave_samples(40):
        for (helicity, inverse), uf in ufuncs.items():
            for p in (0, 1):
                for q in (0, 1):
                    got = native.pw_permute_xyz_scalar(*k, p, q, helicity, inverse)
                    assert type(got) is complex
                    assert bits(np.complex128(got)) == bits(uf(*k, p, q))


# --- values of the documented corners --------------------------------------------

def test_corner_values_and_result_types():
    pi = np.pi
    assert list(native.car2cyl([0.0, 0.0, 5.0])) == [0.0, 0.0, 5.0]
    assert native.car2cyl([-0.0, 0.0, 1.0])[1] == pi and native.car2cyl([-0.0, -0.0, 1.0])[1] == -pi
    assert list(native.cyl2sph([-1.0, 0.3, 0.0])) == [1.0, -pi / 2, 0.3]
    assert list(native.car2pol([3.0, 4.0])) == [5.0, np.arctan2(4.0, 3.0)]
    assert list(native.car2cyl([1.5e308, 1.5e308, 0.0]))[0] == INF  # no test on the results
    assert native.vcar2cyl([1.0, 0.0, 0.0], [1.0, 2.0, 3.0]).dtype == np.float64
    assert native.vcar2cyl(np.array([1.0, 0.0, 0.0], complex), [1.0, 2.0, 3.0]).dtype == np.complex128
    assert native.vcar2sph([0.0, 0.0, 1.0], [0.0, 0.0, -2.0])[0] == -1.0  # theta = pi on the negative z axis
    assert native.cell_volume(np.array([[0.0, 1.0], [1.0, 0.0]])) == -1.0
    assert native.cell_volume(np.array([[2.5]])) == 2.5
    assert np.isnan(native.cell_volume(np.array([[NAN, 0.0], [0.0, 1.0]])))
    assert native.cell_reciprocal(np.array([[2.0]])).tolist() == [[pi]]
    assert native.cell_reciprocal(np.eye(2)).shape == (2, 2)
    assert native.pw_translate(0, 0, 0, 1, 2, 3) == 1 + 0j
    z = 0.7
    phase = np.exp(1j * 2.0 * z)
    assert np.allclose(native.vpw_M(0, 0, 2.0, 0, 0, z), np.array([0, -1j, 0]) * phase)
    assert np.allclose(native.vpw_N(0, 0, 2.0, 0, 0, z), np.array([-1, 0, 0]) * phase)
    assert np.allclose(native.vpw_N(0, 0, -2.0, 0, 0, z), np.array([1, 0, 0]) * np.conj(phase))
    # a complex position with a zero imaginary part of either sign is the real one
    assert bits(native.vpw_M(1.0, 0.5, 0, 2 + 0j, complex(2, -0.0), 0)) == bits(native.vpw_M(1.0, 0.5, 0, 2, 2, 0))


# --- declining and forwarding --------------------------------------------------------

class Sub(np.ndarray):
    pass


Point = collections.namedtuple("Point", "x y z")


def declined_calls():
    """(label, fast path, args, kwargs) of calls that must go to the ufunc."""
    p = np.array([1.0, 2.0, 3.0])
    long = np.arange(6.0)
    return [
        ("array subclass", "car2cyl", (p.view(Sub),), {}),
        ("strided view", "car2cyl", (long[::2],), {}),
        ("float32", "car2cyl", (p.astype(np.float32),), {}),
        ("int64", "car2cyl", (np.array([1, 2, 3]),), {}),
        ("byte-swapped", "car2sph", (p.astype(">f8"),), {}),
        ("two dimensions", "car2cyl", (p[None],), {}),
        ("namedtuple", "car2cyl", (Point(1.0, 2.0, 3.0),), {}),
        ("four items", "car2cyl", ([1.0, 2.0, 3.0, 4.0],), {}),
        ("three items for polar", "car2pol", ([3.0, 4.0, 0.0],), {}),
        ("a string item", "cyl2car", ([1.0, "a", 3.0],), {}),
        ("a NumPy complex item", "car2cyl", ([np.complex128(1.0), 0.0, 0.0],), {}),
        ("out=None", "car2cyl", (p,), {"out": None}),
        ("extra positional", "sph2cyl", (p, np.empty(3)), {}),
        ("complex point", "vcar2cyl", ([1.0, 0.0, 0.0], [1j, 0.0, 0.0]), {}),
        ("strided point, NaN vector", "vcar2cyl", ([NAN, 0.0, 0.0], long[::2]), {}),
        ("unreadable vector, NaN point", "vsph2car", (["a", 0.0, 0.0], [NAN, 0.0, 0.0]), {}),
        ("F-ordered cell", "cell_volume", (np.arange(9.0).reshape(3, 3).T,), {}),
        ("int64 cell", "cell_volume", (np.array([[2, 1], [1, 3]]),), {}),
        ("list cell", "cell_volume", ([[2.0]],), {}),
        ("stack of cells", "cell_volume", (np.ones((2, 3, 3)),), {}),
        ("4 x 4 cell", "cell_volume", (np.eye(4),), {}),
        ("2 x 3 cell", "cell_reciprocal", (np.ones((2, 3)),), {}),
        ("F-ordered NaN cell", "cell_reciprocal", (np.full((2, 2), NAN, order="F"),), {}),
        ("cell and out", "cell_reciprocal", (np.eye(2), np.empty((2, 2))), {}),
        ("NumPy int64 scalar", "vpw_M", (np.int64(1), 0, 0, 0, 0, 0), {}),
        ("NumPy float32 scalar", "pw_translate", (np.float32(1), 0, 0, 0, 0, 0), {}),
        ("NumPy bool scalar", "vpw_N", (np.bool_(True), 0, 1.0, 0, 0, 0), {}),
        ("zero-dimensional array", "vpw_M", (np.array(1.0), 0, 0, 0, 0, 0), {}),
        ("list argument", "vpw_M", ([1.0], 0, 0, 0, 0, 0), {}),
        ("int beyond a double", "pw_translate", (2**1100, 0, 0, 0, 0, 0), {}),
        ("complex position", "vpw_M", (1.0, 0, 0, 0, 0, 2 + 1j), {}),
        ("NaN imaginary position", "pw_translate", (1.0, 0, 0, complex(0.0, NAN), 0, 0), {}),
        ("float pol, NaN wave vector", "vpw_A", (NAN, 0, 0, 0, 0, 0, 1.0), {}),
        ("pol 5, float32 wave vector", "vpw_A", (np.float32(1), 0, 0, 0, 0, 0, 5), {}),
        ("where", "pw_translate", (1.0, 2.0, 3.0, 0.0, 0.0, 0.0), {"where": True}),
    ]


def plain_calls():
    """(label, fast path, args, kwargs, expected error or None) of calls computed natively."""
    return [
        ("list", "car2cyl", ([1.0, 1.0, 2.0],), {}, None),
        ("tuple of ints", "car2cyl", ((1, 1, 2),), {}, None),
        ("by keyword", "car2cyl", (), {"points": [1.0, 1.0, 2.0]}, None),
        ("vector by keyword", "vcar2cyl", (), {"vector": [1j, 0, 0], "points": [1.0, 2.0, 3.0]}, None),
        ("contiguous arrays", "vpol2car", (np.array([1.0, 2.0]), np.array([1.0, 2.0])), {}, None),
        ("cell", "cell_volume", (np.eye(3),), {}, None),
        ("1 x 1 cell", "cell_reciprocal", (np.array([[2.0]]),), {}, None),
        ("ints and floats", "vpw_M", (1.0, 0, 0, 0, 0, 0), {}, None),
        ("NumPy float64 and complex128", "vpw_N", (np.float64(1.0), np.complex128(0.5j), 1, 0, 0, 0), {}, None),
        ("bools", "pw_translate", (True, False, 0, 1, 2, 3), {}, None),
        ("pol by keyword", "vpw_A", (1.0, 0, 0, 0, 0, 0), {"pol": 1}, None),
        ("NaN point", "car2cyl", ([NAN, 0.0, 0.0],), {}, "ValueError: coordinates must be finite"),
        ("NaN vector", "vcar2cyl", ([NAN, 0.0, 0.0], [1.0, 0.0, 0.0]), {},
         "ValueError: vector components must be finite"),
        ("pol 2", "vpw_A", (1.0, 0, 0, 0, 0, 0, 2), {}, "ValueError: " + POL),
        ("zero cell", "cell_reciprocal", (np.zeros((2, 2)),), {}, "ValueError: lattice vectors must be independent"),
    ]


def test_declines_and_forwarding_in_a_fresh_process(probe):
    # The probe's own copy of the fast paths has an empty fallback table until
    # the probe registers ufuncs: a declined call then says so, a plain one
    # computes. After registration a declined call gives exactly what its
    # ufunc gives for the same arguments, and a second registration keeps the
    # first table.
    script = r"""
import json, sys, types
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import numpy as np
import _quorix_probe as probe
import test_fast_paths as t

fp = probe.fast_paths(types.ModuleType("scratch"))
names = sorted(fp)
fp.update({attribute: fp[name] for attribute, name in t.FALLBACK.items()})
run = lambda cases: {c[0]: t.outcome(fp[c[1]], c[2], c[3]) for c in cases}
before = {"declined": run(t.declined_calls()), "plain": run(t.plain_calls())}
probe.ufunc_register(types.ModuleType("first"))
first = probe.fallback_ufuncs()
direct = {c[0]: t.outcome(first[t.FALLBACK.get(c[1], c[1])], c[2], c[3]) for c in t.declined_calls()}
after = {"declined": run(t.declined_calls()), "plain": run(t.plain_calls())}
probe.ufunc_register(types.ModuleType("second"))
seen = []
class Spy(np.ndarray):
    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        seen.append(ufunc)
        return None
fp["car2cyl"](np.zeros(3).view(Spy))
kept = all(probe.fallback_ufuncs()[k] is v for k, v in first.items()) and seen[0] is first["car2cyl"]
print(json.dumps({"before": before, "after": after, "direct": direct, "kept": kept, "names": names}))
"""
    here = os.path.dirname(os.path.abspath(__file__))
    directory = os.path.dirname(probe.__file__)
    done = subprocess.run([sys.executable, "-c", script, directory, here], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    for label, *_ in declined_calls():
        assert got["before"]["declined"][label] == NOT_REGISTERED, label
        assert got["after"]["declined"][label] == got["direct"][label], label
    for label, _, _, _, error in plain_calls():
        result = got["before"]["plain"][label]
        assert result == error if error else ":" not in result, label
        assert got["after"]["plain"][label] == result, label
    assert got["kept"]
    names = {*KINDS, *("v" + k for k in KINDS), "vpw_A", "vpw_M", "vpw_N", "pw_permute_xyz_scalar"}
    assert names | {"translate", "volume", "reciprocal"} <= set(got["names"])


class Spy(np.ndarray):
    """Answers the ufunc call itself and records what the ufunc was given."""
    calls = []

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        Spy.calls.append((ufunc.__name__, method, inputs, kwargs))
        return "forwarded"


def test_forwarded_calls_carry_their_arguments_unchanged():
    p, v, cell = [1.0, 2.0, 3.0], np.array([1.0, 0.0, 0.0]), np.eye(2)
    out3, out22 = np.empty(3).view(Spy), np.empty((2, 2)).view(Spy)
    spy3, spy0 = np.zeros(3).view(Spy), np.array(0.0).view(Spy)
    mask = np.array(True)
    Spy.calls.clear()
    assert native.vcar2cyl(v, p, out=out3) == "forwarded"
    assert native.vcar2cyl(points=p, vector=spy3) == "forwarded"
    assert native.pw_translate(1.0, 2, 3j, 0.5, spy0, 0.1, where=mask) == "forwarded"
    assert native.vpw_A(1.0, 0, 0, 0, 0, 0, pol=1, out=out3) == "forwarded"
    assert native.cell_reciprocal(cell, out22) == "forwarded"
    (n1, m1, i1, k1), (n2, _, i2, k2), (n3, _, i3, k3), (n4, _, i4, k4), (n5, _, i5, k5) = Spy.calls
    assert (n1, m1, k1) == ("vcar2cyl", "__call__", {"out": (out3,)}) and i1[0] is v and i1[1] is p
    assert n2 == "vcar2cyl" and i2[0] is spy3 and i2[1] is p and k2 == {}
    assert n3 == "translate" and i3 == (1.0, 2, 3j, 0.5, spy0, 0.1) and i3[4] is spy0 and k3 == {"where": mask}
    assert n4 == "vpw_A" and i4 == (1.0, 0, 0, 0, 0, 0, 1) and k4 == {"out": (out3,)}
    assert n5 == "reciprocal" and i5[0] is cell and k5 == {"out": (out22,)}


def test_forwarded_results_are_the_ufuncs():
    # the ufunc's own result kinds show through: an integer volume, NumPy
    # scalars, broadcast shapes, and its own refusal of complex positions
    assert native.cell_volume(np.array([[2, 1], [1, 3]])) == 5
    assert isinstance(native.cell_volume(np.array([[2, 1], [1, 3]])), np.int64)
    assert isinstance(native.cell_volume(np.eye(3).T), np.float64)
    assert native.car2cyl(np.ones((4, 3))).shape == (4, 3)
    assert native.vpw_M(1.0, 0, 0, 0, 0, np.zeros(5)).shape == (5, 3)
    with pytest.raises(TypeError, match="not supported for the input types"):
        native.vpw_M(1.0, 0, 0, 0, 0, 2 + 1j)


# --- messages and their order ------------------------------------------------------

@pytest.mark.parametrize("name, args, error, message", [
    ("car2cyl", ([NAN, 0.0, 0.0],), ValueError, "coordinates must be finite"),
    ("vcar2cyl", ([1.0, 0.0, 0.0], [INF, 0.0, 0.0]), ValueError, "coordinates must be finite"),
    ("vcar2cyl", ([NAN, 0.0, 0.0], [INF, 0.0, 0.0]), ValueError, "coordinates must be finite"),
    ("vcar2cyl", ([1j, NAN, 0.0], [INF, 0.0, 0.0]), ValueError, "coordinates must be finite"),
    ("vcar2cyl", ([NAN, 0.0, 0.0], [1.0, 0.0, 0.0]), ValueError, "vector components must be finite"),
    ("vpol2car", ([complex(1, INF), 0.0], [1.0, 0.0]), ValueError, "vector components must be finite"),
    ("cell_reciprocal", (np.array([[NAN, 0.0], [0.0, 1.0]]),), ValueError,
     "require finite lattice vectors in dimension 1, 2 or 3"),
    ("cell_reciprocal", (np.zeros((3, 3)),), ValueError, "lattice vectors must be independent"),
    ("cell_reciprocal", (np.array([[1e-310]]),), ValueError, "lattice is numerically singular"),
    ("vpw_A", (NAN, 0, 0, INF, 0, 0, 2**70), OverflowError, None),
    ("vpw_A", (NAN, 0, 0, INF, 0, 0, -1), ValueError, POL),
    ("vpw_A", (NAN, 0, 0, INF, 0, 0, 1), ValueError, "wavevector must be finite"),
    ("vpw_M", (1, 1j, 0, INF, 0, 0), ValueError, "undefined polarization for a null transverse vector"),
    ("vpw_N", (0, 0, 0, INF, 0, 0), ValueError, "wavevector must have nonzero algebraic norm"),
    ("vpw_M", (1.0, 0, 0, 0, INF, 0), ValueError, "field position must be finite"),
    ("vpw_M", (0, 0, 1e300j, 0, 0, -10), ValueError, "non-finite plane-wave field"),
    ("pw_translate", (0, 0, 0, NAN, 0, 0), ValueError, "plane translation requires finite arguments"),
    ("pw_translate", (1e308j, 0, 0, -10, 0, 0), ValueError, "non-finite plane translation"),
    ("pw_permute_xyz_scalar", (NAN, 0, 0, 2, 0, True, False), ValueError, POL),
    ("pw_permute_xyz_scalar", (NAN, 0, 0, 0, 5, True, False), ValueError, POL),
    ("pw_permute_xyz_scalar", (NAN, 0, 0, 2**64, 0, True, False), OverflowError, None),
    ("pw_permute_xyz_scalar", (1.0, 0, 0, 0, 0, 1, False), TypeError, None),
    ("pw_permute_xyz_scalar", ("a", 0, 0, 0, 0, True, False), TypeError, None),
    ("pw_permute_xyz_scalar", (NAN, 0, 0, 0, 0, True, False), ValueError, "wavevector must be finite"),
    ("pw_permute_xyz_scalar", (0, 0, 0, 0, 1, np.bool_(False), True), ValueError,
     "wavevector must have nonzero algebraic norm"),
])
def test_messages_in_their_order(name, args, error, message):
    with pytest.raises(error) as info:
        getattr(native, name)(*args)
    if message is not None:
        assert str(info.value) == message


def test_argument_errors():
    with pytest.raises(TypeError, match=r"^car2cyl\(\) missing 1 required positional argument: 'points'$"):
        native.car2cyl()
    with pytest.raises(TypeError, match=r"^vpw_A\(\) got multiple values for argument 'pol'$"):
        native.vpw_A(1.0, 0, 0, 0, 0, 0, 1, pol=1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'inverse'"):
        native.pw_permute_xyz_scalar(1.0, 0, 0, 0, 0, True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'out'"):
        native.pw_permute_xyz_scalar(1.0, 0, 0, 0, 0, True, False, out=None)
    with pytest.raises(TypeError) as info:
        native.pw_permute_xyz_scalar(1.0, 0, 0, 0, 0, True, 0)
    assert "while processing 'inverse'" in getattr(info.value, "__notes__", [])


def test_caller_flush_mode_is_restored():
    tiny = np.float64(5e-324)

    def work():
        seen = [native.car2pol([1e-310, 0.0])[0], float(tiny) * 1.0]
        with pytest.raises(ValueError, match="numerically singular"):  # not "independent": the subnormal is kept
            native.cell_reciprocal(np.array([[1e-310]]))
        seen.append(float(tiny) * 1.0)
        seen.append(native.car2pol(np.array([[1e-310, 0.0]]))[0, 0])  # forwarded, also guarded
        seen.append(float(tiny) * 1.0)
        return seen

    assert native._run_flushing_for_tests(work) == [1e-310, 0.0, 0.0, 1e-310, 0.0]
    assert float(tiny) * 1.0 == 5e-324


def test_plain_calls_start_no_worker_threads():
    code = (
        "import numpy as np, quorixfast._native as n\n"
        "n.car2sph([1.0, 2.0, 3.0]); n.vsph2car([1j, 0, 0], np.array([1.0, 0.2, 0.3])); n.pol2car((1, 2))\n"
        "n.cell_volume(np.eye(3)); n.cell_reciprocal(np.eye(2))\n"
        "n.vpw_A(1.0, 0.5j, 0.2, 0, 1, 2, 1); n.vpw_M(1, 0, 0, 0, 0, 0); n.vpw_N(0, 0, 1.0, 0, 0, 1)\n"
        "n.pw_translate(1.0, 2.0, 3.0, 0, 0, 1); n.pw_permute_xyz_scalar(1.0, 0.5, 0.2, 0, 1, True, True)\n"
        "print(n.thread_info()['pool_threads'], n.global_pool_unused())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["None", "True"]


def test_a_list_emptied_while_it_is_read_is_declined():
    class Emptying:
        def __init__(self, items):
            self.items = items

        def __float__(self):
            self.items.clear()
            return 1.0

    points = [0.0, None, 2.0]
    points[1] = Emptying(points)
    with pytest.raises(ValueError):  # declined: the ufunc gets the list as it is now, empty
        native.car2cyl(points)
    assert points == []


# --- names and docstrings -----------------------------------------------------------

def test_names_modules_and_signatures():
    assert (native.cell_volume.__name__, native.cell_volume.__module__) == ("volume", "quorixfast.lattice")
    assert (native.cell_reciprocal.__name__, native.cell_reciprocal.__module__) == ("reciprocal", "quorixfast.lattice")
    assert (native.pw_translate.__name__, native.pw_translate.__module__) == ("translate", "quorixfast.pw")
    for name in ("translate", "volume", "reciprocal"):
        assert not hasattr(native, name)
    assert str(inspect.signature(native.vpw_A)) == "(kx, ky, kz, x, y, z, pol, *args, **kwargs)"
    assert str(inspect.signature(native.vsph2cyl)) == "(vector, points, *args, **kwargs)"
    assert str(inspect.signature(native.pw_permute_xyz_scalar)) == "(kx, ky, kz, p, q, helicity, inverse)"
    assert native.cyl2car.__doc__.splitlines()[0] == "Transform cylindrical points to Cartesian coordinates."
    assert native.vcar2pol.__doc__.splitlines()[0] == "Transform vector components from the Cartesian to the polar basis."
    assert native.vpw_M.__doc__.endswith("for\nnon-finite input.")
