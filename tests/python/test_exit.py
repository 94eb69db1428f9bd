"""The interpreter exits with the caller's status while daemon threads are
inside native calls that release the interpreter lock: at finalisation such a
thread is ended when it takes the lock back, and that must neither abort the
process nor be held up by the worker pool."""
import os
import subprocess
import sys
import time

import pytest

from conftest import PROBE_MISSING, _probe_dir, probe_built

PRELUDE = """
import sys, threading, time
import numpy as np
import quorixfast._native as m
sys.path.insert(0, {probe!r})
v = np.linspace(0, 20, 5000); z = v + 0.5 + 0.2j
"""

# Each body starts daemon threads that call into the module without end.
BODIES = {
    "record": """
def work():
    while True:
        m.bessel_record(v, z, "h1", False, 0, [v.size], [v.size])
""",
    "context": """
_, c = m.bessel_record(v, z, "h1", False, 0, [v.size], [v.size])
def work():
    while True:
        c.pushforward(np.ones(v.size))
""",
    "ufunc": """
def work():
    while True:
        m.spherical_jn(7, z)
""",
    # the loop guard's report takes the lock from inside the loop
    "ufunc error": """
import _quorix_probe as p
def work():
    while True:
        try:
            p.ufunc_guard("error", True, False)
        except ValueError:
            pass
""",
}

EPILOGUE = """
m.set_num_threads({threads})
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
sys.exit(7)
"""


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("kind", list(BODIES))
def test_exit_with_daemon_threads_inside_native_calls(kind, threads):
    if "_quorix_probe" in BODIES[kind] and not probe_built():
        pytest.skip(PROBE_MISSING)
    code = PRELUDE.format(probe=_probe_dir()) + BODIES[kind] + EPILOGUE.format(threads=threads)
    runs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, "PYTHONFAULTHANDLER": "1"})
            for _ in range(4)]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert (run.returncode, err) == (7, "")


def test_exit_does_not_wait_for_pool_work():
    # A daemon thread is inside one long parallel call (about 20 times the
    # timed one) when the main thread exits: exit must not wait for it.
    prelude = PRELUDE.format(probe=_probe_dir()).replace("np.linspace(0, 20, 5000)", "np.linspace(0, 20, 400000)")
    code = prelude + """
m.set_num_threads(4)
big = np.tile(z, 20)
t = time.perf_counter(); m.bessel_record(v, z, "h1", False, 0, [v.size], [v.size])
single = time.perf_counter() - t
threading.Thread(target=lambda: m.bessel_record(np.tile(v, 20), big, "h1", False, 0, [big.size], [big.size]),
                 daemon=True).start()
time.sleep(0.05)
print(single, flush=True)
sys.exit(7)
"""
    run = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    single = float(run.stdout.readline())
    start = time.perf_counter()
    _, err = run.communicate(timeout=120)
    assert (run.returncode, err) == (7, "")
    assert time.perf_counter() - start < 5 * single
