"""Ufunc creation through NumPy's ufunc API and the loop guard's report to
Python, reached through the test-only probe module."""
import types

import numpy as np
import pytest

PANICKED = "special-function evaluation failed: native special-function loop panicked"


@pytest.fixture(scope="module")
def uf(probe):
    # Registration loads NumPy's ufunc API and adds the ufuncs whose loops
    # exist, as the module's own import did, in the same order, then the
    # three fast paths it files under names of their own.
    import quorixfast._native as native

    scratch = types.ModuleType("scratch")
    probe.ufunc_register(scratch)
    ufuncs = [n for n in getattr(native, "__all__", []) if isinstance(getattr(native, n), np.ufunc)]
    assert getattr(scratch, "__all__", []) == ufuncs + ["pw_translate", "cell_volume", "cell_reciprocal"]
    return probe


def test_elementwise_and_core_ufuncs(uf):
    jv = uf.ufunc_create("jv", ["dD->D"], None, None, "jv(v, z, /, out=None, *, where=True)\n\nJ.")
    assert isinstance(jv, np.ufunc)
    assert (jv.__name__, jv.nin, jv.nout, jv.ntypes) == ("jv", 2, 1, 1)
    assert jv.identity is None
    assert jv.signature is None
    assert jv.types == ["dD->D"]
    assert jv.__doc__.endswith("jv(v, z, /, out=None, *, where=True)\n\nJ.")

    vsh = uf.ufunc_create("vsh_X", ["lldd->D", "llDd->D"], 3, None, "X")
    assert vsh.types == ["lldd->D", "llDd->D"]
    assert vsh.signature == "(),(),(),()->(3)"
    assert (vsh.nin, vsh.nout) == (4, 1)

    refr = uf.ufunc_create("refractive_indices", ["ddd->d", "DDD->D"], 2, None, "R")
    assert refr.signature == "(),(),()->(2)"

    vol = uf.ufunc_create("volume", ["l->l", "d->d"], None, "(i,i)->()", "V")
    assert vol.signature == "(i,i)->()"
    assert vol.types == ["l->l", "d->d"]

    nine = uf.ufunc_create("sw_rotate", ["llllllddd->D"], None, None, "S")
    assert nine.nin == 9 and nine.types == ["llllllddd->D"]


@pytest.mark.parametrize(
    "name, loops, core, signature, message",
    [
        ("u", [], None, None, "invalid loops of ufunc u"),
        ("u", ["dd->d", "ddd->d"], None, None, "invalid loops of ufunc u"),
        ("u", ["d->d"], 3, "()->(3)", "invalid loops of ufunc u"),
        ("ab\0cd", ["d->d"], None, None, "nul byte found in provided data at position: 2"),
        ("u", ["d->d"], None, "(i)\0->()", "nul byte found in provided data at position: 3"),
    ],
)
def test_creation_errors(uf, name, loops, core, signature, message):
    with pytest.raises(ValueError) as info:
        uf.ufunc_create(name, loops, core, signature, "doc")
    assert str(info.value) == message


def test_numpy_refusal_is_raised(uf):
    with pytest.raises(ValueError):
        uf.ufunc_create("u", ["d->d"], None, "(i->", "doc")


@pytest.mark.parametrize("release", [False, True])
def test_guard_clears_numpy_status_as_asked(uf, release):
    assert uf.ufunc_guard("ok", release, True) == 0
    assert uf.ufunc_guard("overflow", release, True) == 0
    # Not cleared: the overflow stays for NumPy's error-state handling.
    assert uf.ufunc_guard("overflow", release, False) & 2


@pytest.mark.parametrize("release", [False, True])
def test_guard_raises_failures(uf, release):
    with pytest.raises(ValueError, match="^element failed$"):
        uf.ufunc_guard("error", release, False)
    with pytest.raises(ValueError) as info:
        uf.ufunc_guard("panic", release, True)
    assert str(info.value) == PANICKED
    with pytest.raises(MemoryError, match="^cannot allocate memory$"):
        uf.ufunc_guard("oom", release, True)
