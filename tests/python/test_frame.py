"""Module frame: the execution slot, error mapping and argument binding."""
import importlib.util
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quorixfast._native as native


# --- core errors --------------------------------------------------------------

ERROR_CASES = [
    # (tag, payload, exception, text)
    (0, "bad input", ValueError, "bad input"),
    (1, 0, ValueError, "chirality is not differentiable at zero contrast"),
    (1, 1, ValueError, "invalid singular-value cotangent"),
    (1, 2, ValueError,
     "nonzero singular-value weight at zero or below numerical resolution is not supported"),
    (1, 3, ValueError, "repeated singular values require equal cotangent weights"),
    (2, "pole", ValueError, "special-function evaluation failed: pole"),
    (3, "z must be finite", ValueError, "z must be finite"),
    (4, "no convergence", ValueError, "no convergence"),
    (5, None, ValueError, "singular linear system"),
    (6, (10, 16), MemoryError, "cannot allocate 160 bytes"),
    (6, (2**63, 16), MemoryError, "cannot allocate more than 18446744073709551615 bytes"),
]


@pytest.mark.parametrize("tag, payload, exc, text", ERROR_CASES)
def test_core_error_mapping(probe, tag, payload, exc, text):
    with pytest.raises(exc) as info:
        probe.core_error(tag, payload)
    assert type(info.value) is exc
    assert info.value.args == (text,)


@pytest.mark.parametrize("shape, text", [
    ((), "()"), ((5,), "(5,)"), ((2, 3), "(2, 3)"), ((0, 1, 7), "(0, 1, 7)"),
])
def test_cotangent_error_writes_python_tuple(probe, shape, text):
    with pytest.raises(ValueError) as info:
        probe.cotangent_error(shape)
    assert info.value.args == ("cotangent must be finite with shape " + text,)


def test_detached_maps_error_with_lock_held_again(probe):
    with pytest.raises(ValueError, match="^invalid thing$"):
        probe.detached_error("invalid thing")
    # the interpreter keeps working on this thread afterwards
    assert sum(range(10)) == 45


def test_detached_lets_other_threads_run(probe):
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.01)
        before = len(ticks)
        probe.detached_sleep(0.2)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during > 5


def test_internal_failures_do_not_cross_the_boundary(probe):
    with pytest.raises(BaseException) as info:
        probe.internal_failure()
    assert not isinstance(info.value, Exception)
    assert str(info.value).startswith("broken invariant")
    # A bad_alloc that no refusal stands behind still carries a text.
    with pytest.raises(MemoryError, match="^cannot allocate memory$"):
        probe.bad_alloc()


@pytest.mark.parametrize("kind", ["eigen", "vector", "worker"])
def test_refused_allocations_say_how_many_bytes(probe, kind):
    with pytest.raises(MemoryError, match="^cannot allocate 17592186044416 bytes$"):
        probe.refused_allocation(kind)


# --- argument binding ---------------------------------------------------------

BIND_ERRORS = [
    # (function name, args, kwargs, message)
    ("eig", (1, 2), {}, "eig() takes 1 positional arguments but 2 were given"),
    ("solve", (1, 2, 3), {}, "solve() takes 2 positional arguments but 3 were given"),
    ("eig", (), {}, "eig() missing 1 required positional argument: 'operator'"),
    ("solve", (), {}, "solve() missing 2 required positional arguments: 'operator' and 'rhs'"),
    ("three", (), {}, "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    ("three", (1,), {"c": 3}, "three() missing 1 required positional argument: 'b'"),
    ("solve", (1,), {"operator": 1}, "solve() got multiple values for argument 'operator'"),
    ("solve", (1, 2), {"scale": 1}, "solve() got an unexpected keyword argument 'scale'"),
    ("iter_solve", (1, 2), {},
     "IterativeSphereCluster.solve() takes 1 positional arguments but 2 were given"),
    ("iter_solve", (), {"rtol": 1e-3},
     "IterativeSphereCluster.solve() missing 1 required positional argument: 'incident'"),
    ("defaults", (1, 2, 3, 4), {}, "Probe.defaults() takes from 1 to 3 positional arguments but 4 were given"),
    ("defaults", (), {}, "Probe.defaults() missing 1 required positional argument: 'a'"),
    ("kwonly", (1,), {}, "Probe.kwonly() missing 2 required keyword arguments: 'key' and 'flag'"),
    ("kwonly", (1, 2), {}, "Probe.kwonly() takes 1 positional arguments but 2 were given"),
    ("car2cyl", (), {"out": 1}, "car2cyl() missing 1 required positional argument: 'points'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", BIND_ERRORS)
def test_binder_messages(probe, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(probe, name)(*args, **kwargs)
    assert str(info.value) == message


def test_binder_binds_positional_and_keyword_alike(probe):
    assert probe.eig(5) == probe.eig(operator=5) == {"operator": 5}
    assert probe.solve(1, rhs=2) == {"operator": 1, "rhs": 2}
    assert probe.iter_solve(1, restart=3) == {"incident": 1, "restart": 3}
    assert probe.eig(1, **{}) == {"operator": 1}


def test_varargs_binder_collects_the_rest(probe):
    assert probe.car2cyl([1], out=None) == ({"points": [1]}, (), {"out": None})
    assert probe.car2cyl(1, 2, 3) == ({"points": 1}, (2, 3), None)
    assert probe.car2cyl(points=7, where=True) == ({"points": 7}, (), {"where": True})


def test_conversion_failure_carries_note(probe):
    assert probe.index_arg(True) == 1
    with pytest.raises(TypeError) as info:
        probe.index_arg(2.0)
    assert info.value.__notes__ == ["while processing 'value'"]


# A list argument read item by item while converting an item runs Python code
# that empties the list.
SHRINKING_LIST = """
import sys
import numpy as np
import quorixfast._native as native

class Shrinks:
    def __init__(self, items):
        self.items = items
    def __index__(self):
        self.items.clear()
        return 1
    def __complex__(self):
        self.items.clear()
        return 0.5j

def shrinking(*rest):
    items = []
    items += [Shrinks(items), *rest]
    return items

calls = [
    lambda: native.incgamma_record(np.zeros(1), np.ones(1, complex), shrinking(1), [1]),
    lambda: native.wignerd_record_scalar(shrinking(0, 0), [0.1, 0.2, 0.3]),
    lambda: native.wignerd_record_scalar([1, 0, 0], shrinking(0.2, 0.3)),
]
for call in calls:
    try:
        call()
    except Exception as exc:
        print(type(exc).__name__)
print("alive")
"""


def test_argument_lists_changed_during_conversion_do_not_crash():
    # each call either works on the list as it was passed or raises; none crashes
    out = subprocess.run([sys.executable, "-c", SHRINKING_LIST], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "alive"


# --- module and execution slot -----------------------------------------------

def _registered():
    return getattr(native, "__all__", [])


# Fast paths that the ufunc registration files under the package's modules.
FILED_ELSEWHERE = {"pw_translate": "quorixfast.pw", "cell_volume": "quorixfast.lattice",
                   "cell_reciprocal": "quorixfast.lattice"}


def test_module_identity():
    assert native.__doc__ == ""
    for name in _registered():
        obj = getattr(native, name)
        if callable(obj) and not isinstance(obj, type) and hasattr(obj, "__self__"):
            assert obj.__self__ is native
            assert obj.__module__ == FILED_ELSEWHERE.get(name, native.__name__)


def test_group_table_order(probe):
    assert probe.group_areas() == [
        "linalg", "threads", "coordinates", "integrals", "special", "lattice", "channels",
        "expansion", "fields", "plane", "rotation", "translation", "vectorwaves", "cluster",
        "coeffs", "ebcm", "iterative", "tmatrix", "smatrix", "testing", "fast_paths",
    ]


def _fresh_module():
    module_spec = importlib.util.find_spec("quorixfast._native")
    return module_spec, module_spec.loader.create_module(module_spec)


def test_exec_slot_rejects_non_modules(probe):
    with pytest.raises(TypeError) as info:
        probe.exec_on(3)
    assert str(info.value) == "'int' object is not an instance of 'module'"
    with pytest.raises(TypeError) as info:
        probe.exec_on(None)
    assert str(info.value) == "'None' is not an instance of 'module'"
    with pytest.raises(SystemError, match="attempted to fetch exception but none was set"):
        probe.exec_null()


def test_exec_slot_keeps_existing_all_and_appends_twice(probe):
    module_spec, module = _fresh_module()
    module.__all__ = ["existing"]
    module_spec.loader.exec_module(module)
    added = module.__all__[1:]
    assert module.__all__[0] == "existing"
    assert added == _registered()
    first = {name: getattr(module, name) for name in added}
    # the import system runs a definition's slot once per module object; run
    # the same slot (the probe links the same frame) a second time directly
    probe.exec_on(module)
    assert module.__all__ == ["existing"] + added + added
    for name in added:
        new = getattr(module, name)
        if isinstance(new, type):
            # the probe is a separate shared object with its own type cells:
            # its classes are made once there, equal in name to the module's
            assert new is not first[name] and new.__name__ == first[name].__name__
            assert new.__module__ == first[name].__module__
        elif isinstance(new, np.ufunc):
            assert new is not first[name]
        else:
            assert new is not first[name] and new.__self__ is module


def test_exec_slot_refuses_a_tuple_all():
    module_spec, module = _fresh_module()
    if not _registered():
        pytest.skip("nothing registered")
    module.__all__ = ()
    with pytest.raises(TypeError) as info:
        module_spec.loader.exec_module(module)
    assert str(info.value) == "'tuple' object is not an instance of 'list'"
    assert module.__all__ == ()
    assert not any(hasattr(module, name) for name in _registered())


def test_export_hook_returns_static_slots():
    import ctypes

    lib = ctypes.CDLL(native.__file__)
    lib.PyModExport__native.restype = ctypes.c_void_p
    first = lib.PyModExport__native()
    assert first and first == lib.PyModExport__native()

    class Slot(ctypes.Structure):
        _fields_ = [("id", ctypes.c_uint16), ("flags", ctypes.c_uint16),
                    ("zero", ctypes.c_uint32), ("value", ctypes.c_uint64)]

    slots = (Slot * 6).from_address(first)
    assert [(s.id, s.flags) for s in slots] == [
        (85, 0), (109, 0x2), (87, 0x4), (100, 0x2), (101, 0x2), (0, 0)]
    assert ctypes.string_at(slots[3].value) == b"_native"
    assert ctypes.string_at(slots[4].value) == b""
    assert ctypes.string_at(slots[1].value, 12) == bytes([1, 0, 2, 0] + [0] * 8)


def test_class_addition(probe):
    import types

    module = types.ModuleType("probe_target")
    probe.add_class(module)
    probe.add_class(module)
    cls = module.ProbeContext
    assert module.__all__ == ["ProbeContext", "ProbeContext"]
    assert cls.__module__ == "quorixfast._native" and cls.__qualname__ == "ProbeContext"
    assert cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    other = types.ModuleType("other")
    probe.add_class(other)
    assert other.ProbeContext is cls  # one type object per process


def test_class_creation_failure(probe):
    import types

    module = types.ModuleType("probe_target")
    with pytest.raises(RuntimeError) as info:
        probe.add_class(module, True)
    assert str(info.value) == "An error occurred while initializing class BrokenContext"
    assert info.value.__cause__ is not None
    assert getattr(module, "__all__", []) == []


def test_failed_assignment_keeps_the_name_in_all(probe):
    import types

    class Refusing(types.ModuleType):
        def __setattr__(self, name, value):
            if name != "__all__":
                raise AttributeError("read-only module")
            super().__setattr__(name, value)

    module = Refusing("quorixfast._native")
    with pytest.raises(AttributeError, match="read-only module"):
        probe.exec_on(module)
    assert module.__all__ == [_registered()[0]]
    assert not hasattr(module, _registered()[0])


def test_unreadable_all_fails_the_slot(probe):
    import types

    class Broken(types.ModuleType):
        @property
        def __all__(self):
            raise RuntimeError("no __all__ here")

    with pytest.raises(RuntimeError, match="no __all__ here"):
        probe.exec_on(Broken("quorixfast._native"))


def test_only_the_hooks_are_exported():
    import shutil
    import subprocess

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", native.__file__],
                         capture_output=True, text=True, check=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    # Besides the hooks, the locked packing-buffer allocator that the BLAS
    # library binds to (see src/core/linalg/blas.cpp).
    assert names == ["PyInit__native", "PyModExport__native", "blas_memory_alloc", "blas_memory_free",
                     "quorixfast_num_threads"]
