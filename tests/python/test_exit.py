"""The interpreter exits with the caller's status while daemon threads are
inside native calls that release the interpreter lock: at finalisation such a
thread is ended when it takes the lock back, and that must neither abort the
process nor be held up by the worker pool."""
import os
import subprocess
import sys
import time

import pytest

from conftest import _probe_dir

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
    code = PRELUDE.format(probe=_probe_dir()) + BODIES[kind] + EPILOGUE.format(threads=threads)
    runs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, "PYTHONFAULTHANDLER": "1"})
            for _ in range(4)]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert (run.returncode, err) == (7, "")


# Work that spends most of its time inside the dense linear algebra library,
# whose own teardown at exit must wait for the threads inside it.
LIBRARY_BODIES = {
    "solve": """
a = rng.normal(size=(600, 600)) + 30 * np.eye(600) + 0j
work = lambda: m.solve(a, a)
""",
    "eig": """
a = rng.normal(size=(300, 300)) + 0j
work = lambda: m.eig(a)
""",
    "svdvals": """
a = rng.normal(size=(400, 400)) + 0j
work = lambda: m.svdvals(a)
""",
    "sphere_cluster_factor": """
radii = np.array([0.3, 0.25, 0.2]); eps = np.array([4 + 0.1j, 2.5, 6 + 0.5j])
positions = np.array([[0, 0, 0], [0.7, 0.1, -0.2], [0.1, -0.3, 0.8]])
work = lambda: m.sphere_cluster_factor(14, 2.0, radii, eps, positions)
""",
    "InteractionFactor.solve": """
a = rng.normal(size=(600, 600)) + 0j
factor = m.InteractionFactor(0.01 * a, a)
b = rng.normal(size=(600, 1200)) + 0j
work = lambda: factor.solve(b)
""",
}


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("kind", list(LIBRARY_BODIES))
def test_exit_with_a_daemon_thread_inside_the_linear_algebra_library(kind, threads):
    code = ("import sys, threading, time\nimport numpy as np\nimport quorixfast._native as m\n"
            "rng = np.random.default_rng(0)\n" + LIBRARY_BODIES[kind] +
            "threading.Thread(target=lambda: [work() for _ in iter(int, 1)], daemon=True).start()\n"
            "time.sleep(0.3); sys.exit(7)\n")
    env = {**os.environ, "PYTHONFAULTHANDLER": "1", "QUORIXFAST_NUM_THREADS": threads}
    runs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
            for _ in range(6)]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert (run.returncode, err) == (7, "")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_child_exits_at_once_while_the_parent_is_inside_the_library():
    # The child has none of the parent's threads inside the library, so its
    # exit does not wait for them; it may use the library itself.
    code = """
import os, sys, threading, time
import numpy as np
import quorixfast._native as m
a = np.random.default_rng(0).normal(size=(600, 600)) + 30 * np.eye(600) + 0j
threading.Thread(target=lambda: [m.solve(a, a) for _ in iter(int, 1)], daemon=True).start()
time.sleep(0.2)
for _ in range(5):
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        m.after_fork()
        m.solve(a[:60, :60], a[:60, :4])
        sys.exit(3)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), time.perf_counter() - start, flush=True)
sys.exit(7)
"""
    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", code], capture_output=True,
                         text=True, env={**os.environ, "QUORIXFAST_NUM_THREADS": "1"}, timeout=300)
    assert (run.returncode, run.stderr) == (7, "")
    children = [line.split() for line in run.stdout.splitlines()]
    assert [c[0] for c in children] == ["3"] * 5
    assert max(float(c[1]) for c in children) < 5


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
