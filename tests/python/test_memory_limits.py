"""Under an address-space limit (`ulimit -v`, RLIMIT_AS) a call gives its
usual result, bit for bit, or raises MemoryError with the size it was refused.
It never ends the process (the C library ends it, with status 127, when a
thread's first touch of its thread-local data cannot be allocated: a worker's
first C++ exception, say) and never hangs (the linear-algebra library retries a
buffer that it was refused, for good). Each call is the first of a fresh
interpreter, so the worker pool is built and its workers start under the limit,
and the library's buffers are made under it.
"""
import re
import subprocess
import textwrap

import numpy as np
import pytest

import quorixfast._native as native

import address_limit

SETUP = """
    import hashlib, threading

    def digest(x):  # of the array's own bytes: no copy that could meet the limit
        return hashlib.sha256(np.ascontiguousarray(x)).hexdigest()[:16]

    def on_a_new_thread(case):  # a thread that never called the module before
        box = {}
        def body():
            try:
                box["value"] = case()
            except Exception as e:
                box["error"] = e
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        if "error" in box:
            raise box["error"]
        return box["value"]

    rng = np.random.default_rng(64)
    z = np.linspace(0.1, 50.0, 2_000_000) + 0.1j
    channels = [(0.4 * np.cos(t), 0.4 * np.sin(t)) for t in np.linspace(0.0, 1.0, 20000)]
    a = np.eye(900) + 0.01 * rng.normal(size=(900, 900)) + 0j
    b = np.ones((900, 900)) + 0j
    g = rng.normal(size=(300, 300)) + 1j * rng.normal(size=(300, 300))
    radii = np.array([0.3, 0.25, 0.2])
    eps = np.array([4 + 0.1j, 2.5, 6 + 0.5j])
    positions = np.array([[0, 0, 0], [0.7, 0.1, -0.2], [0.1, -0.3, 0.8]])
    rhs = np.ones((3 * 2 * 14 * 16, 2)) + 0j

    CASES = {
        "spherical_jn": lambda: digest(n.spherical_jn(5, z)),
        "bessel_record": lambda: digest(n.bessel_record(np.array([3.0]), z[:1_000_000], "j", False, 0,
                                                        [1_000_000], [1_000_000])[0]),
        "layer_stack": lambda: digest(n.layer_stack([(0.75, 0.75), (1.25, 1.25), (0.75, 0.75), (0.75, 0.75)],
                                                    [2 / 3, 0.4, 2 / 3, 2 / 3], channels, [0.2, 0.35], 2,
                                                    False)[0]),
        "solve": lambda: digest(n.solve(a, b)[0]),
        "eig": lambda: digest(np.concatenate([x.ravel() for x in n.eig(g)[:2]])),
        "svdvals": lambda: digest(n.svdvals(g)[0]),
        "sphere_cluster_factor": lambda: digest(n.sphere_cluster_factor(14, 2.0, radii, eps, positions).solve(rhs)),
    }
    CASES["layer_stack_on_a_thread"] = lambda: on_a_new_thread(CASES["layer_stack"])
"""

MiB = 1 << 20
MARGINS = [16 * MiB, 48 * MiB, 64 * MiB, 96 * MiB, 160 * MiB, 300 * MiB]
# Room for every worker's stack and malloc arena (64 MiB of address space
# each) and a buffer of the linear-algebra library (128 MiB): the result.
ROOMY = 1280 * MiB
# Ours, or NumPy's for the output of a ufunc.
REFUSED = re.compile(r"MemoryError: (cannot allocate [1-9][0-9]* bytes|Unable to allocate .+ for an array with .+)")


@pytest.fixture(scope="module")
def expected():
    space = {"np": np, "n": native}
    exec(textwrap.dedent(SETUP), space)
    return {name: case() for name, case in space["CASES"].items()}


def outcomes(case, threads, margins):
    """The line of each margin's child, the children run side by side."""
    children = [address_limit.start(SETUP, [case], margin, threads) for margin in margins]
    try:
        lines = []
        for margin, child in zip(margins, children):
            try:
                out, err = child.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{case} with {margin // MiB} MiB to spare at {threads} threads did not end")
            assert child.returncode == 0, (margin // MiB, child.returncode, err[-2000:])
            lines.append(out.strip())
        return lines
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()


@pytest.mark.parametrize("threads", [8, 2])
@pytest.mark.parametrize("case", ["spherical_jn", "bessel_record", "layer_stack", "layer_stack_on_a_thread", "solve",
                                  "eig", "svdvals", "sphere_cluster_factor"])
def test_first_call_under_a_limit_ends_with_a_result_or_its_size(expected, case, threads):
    *lines, roomy = outcomes(case, threads, MARGINS + [ROOMY])
    for margin, line in zip(MARGINS, lines):
        assert line == f"{case}: {expected[case]}" or REFUSED.fullmatch(line.split(": ", 1)[1]), (margin // MiB, line)
    assert roomy == f"{case}: {expected[case]}"
