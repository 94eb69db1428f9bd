"""Thread control: set_num_threads, thread_info, after_fork, quorixfast_num_threads."""
import ctypes
import json
import os
import subprocess
import sys

import pytest

import quorixfast._native as native

KEYS = ["threads", "source", "available", "pool_threads", "forked", "diagnostics", "environment"]
ENVIRONMENT = ["QUORIXFAST_NUM_THREADS", "OMP_NUM_THREADS"]


def _num_threads():
    lib = ctypes.CDLL(native.__file__)
    lib.quorixfast_num_threads.restype = ctypes.c_size_t
    lib.quorixfast_num_threads.argtypes = []
    return lib.quorixfast_num_threads()


@pytest.fixture(autouse=True)
def _reset():
    native.set_num_threads(None)
    yield
    native.set_num_threads(None)


def test_threads_group_is_registered_in_order():
    names = [n for n in native.__all__ if n in ("after_fork", "set_num_threads", "thread_info")]
    assert names == ["after_fork", "set_num_threads", "thread_info"]
    assert native.set_num_threads.__text_signature__ == "(threads)"
    assert native.thread_info.__doc__.startswith("The budget, its source and the pool state")
    assert native.after_fork.__self__ is native


def test_thread_info_shape():
    info = native.thread_info()
    assert list(info) == KEYS
    assert info["environment"] == ENVIRONMENT
    assert 1 <= info["threads"] <= 65535 and info["available"] >= 1
    assert isinstance(info["forked"], bool) and isinstance(info["diagnostics"], list)
    assert info["pool_threads"] is None or info["pool_threads"] >= 1


def test_set_num_threads_override_and_reset():
    default = native.thread_info()
    native.set_num_threads(4)
    info = native.thread_info()
    assert (info["threads"], info["source"]) == (4, "set_num_threads")
    assert _num_threads() == 4
    for reset in (None, 0):
        native.set_num_threads(3)
        native.set_num_threads(reset)
        info = native.thread_info()
        assert (info["threads"], info["source"]) == (default["threads"], default["source"])
        assert _num_threads() == default["threads"]
    native.set_num_threads(threads=True)
    assert native.thread_info()["threads"] == 1


def test_set_num_threads_caps_and_warns():
    native.set_num_threads(100000)
    info = native.thread_info()
    assert info["threads"] == 65535 and _num_threads() == 65535
    assert info["diagnostics"][-1] == (
        f"set_num_threads requests 65535 threads but this process may use {info['available']} CPUs; "
        "oversubscription slows dense linear algebra")


@pytest.mark.parametrize("value, exc", [(-1, OverflowError), (2**64, OverflowError),
                                        (2.0, TypeError), ("4", TypeError)])
def test_set_num_threads_refuses_and_keeps_the_override(value, exc):
    native.set_num_threads(5)
    with pytest.raises(exc) as info:
        native.set_num_threads(value)
    assert info.value.__notes__ == ["while processing 'threads'"]
    assert native.thread_info()["threads"] == 5


def test_thread_functions_bind_their_arguments():
    with pytest.raises(TypeError) as info:
        native.set_num_threads()
    assert str(info.value) == "set_num_threads() missing 1 required positional argument: 'threads'"
    with pytest.raises(TypeError) as info:
        native.set_num_threads(1, 2)
    assert str(info.value) == "set_num_threads() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError):
        native.thread_info(1)
    with pytest.raises(TypeError):
        native.after_fork(1)


def _in_forked_child(report):
    """Runs report() in a forked child and returns its JSON-able result; the
    child leaves without running pytest's teardown."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write, json.dumps(report()).encode())
        finally:
            os._exit(0)
    os.close(write)
    data = b""
    while chunk := os.read(read, 4096):
        data += chunk
    os.close(read)
    os.waitpid(pid, 0)
    return json.loads(data)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_after_fork_in_a_forked_child():
    # a child counts as forked at once only when the parent had set up its pool
    parent_pool = native.thread_info()["pool_threads"]
    def child():
        before = native.thread_info()
        native.after_fork()
        after = native.thread_info()
        native.after_fork()
        return [before["forked"], after["forked"], after["pool_threads"], _num_threads()]

    data = _in_forked_child(child)
    before, after, pool, threads = data
    assert before is (parent_pool is not None)
    assert after is True and pool is None and threads >= 1


def _info_in_subprocess(env):
    code = ("import json, ctypes, quorixfast._native as n; lib = ctypes.CDLL(n.__file__);"
            "lib.quorixfast_num_threads.restype = ctypes.c_size_t;"
            "print(json.dumps([n.thread_info(), lib.quorixfast_num_threads()]))")
    clean = {k: v for k, v in os.environ.items() if k not in ENVIRONMENT}
    out = subprocess.run([sys.executable, "-c", code], env={**clean, **env},
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def test_environment_sets_the_default_budget():
    info, threads = _info_in_subprocess({"QUORIXFAST_NUM_THREADS": " 3 "})
    assert (info["threads"], info["source"], threads) == (3, "QUORIXFAST_NUM_THREADS", 3)
    info, _ = _info_in_subprocess({"QUORIXFAST_NUM_THREADS": "three", "OMP_NUM_THREADS": "2,4"})
    assert (info["threads"], info["source"]) == (2, "OMP_NUM_THREADS")
    assert info["diagnostics"][0].startswith("ignored QUORIXFAST_NUM_THREADS=")
    assert info["diagnostics"][0].endswith(": expected a positive integer")
    info, threads = _info_in_subprocess({})
    assert info["source"] == "available_parallelism" and threads == info["available"]
    assert info["environment"] == ENVIRONMENT and info["forked"] is False


def test_every_listed_variable_is_consulted():
    # thread_info advertises only names that really set the default budget
    listed = native.thread_info()["environment"]
    for name in listed:
        info, threads = _info_in_subprocess({name: "2"})
        assert (info["threads"], info["source"], threads) == (2, name, 2)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_pool_state_across_parallel_work_and_fork(probe):
    # The probe links the same thread functions to its own copy of the core,
    # where large matrix copies run on the worker pool.
    import numpy as np

    m = np.ones((256, 256), complex)
    probe.set_num_threads(4)
    try:
        probe.from_array(m, "operator")
        info = probe.thread_info()
        assert (info["threads"], info["pool_threads"], info["forked"]) == (4, 4, False)
        probe.set_num_threads(3)
        assert probe.thread_info()["pool_threads"] == 4  # until the next parallel work
        probe.from_array(m, "operator")
        assert probe.thread_info()["pool_threads"] == 3
        def child():
            before = probe.thread_info()
            probe.after_fork()
            moved = probe.thread_info()
            copy = probe.from_array(m, "operator")
            after = probe.thread_info()
            return [before["forked"], before["pool_threads"], moved["forked"], moved["pool_threads"],
                    after["pool_threads"], bool((copy == m).all())]

        data = _in_forked_child(child)
        assert data == [True, None, True, None, 3, True]
        assert probe.thread_info()["forked"] is False
    finally:
        probe.set_num_threads(None)
