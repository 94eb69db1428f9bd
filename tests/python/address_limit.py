"""Faces run in a fresh interpreter under an address-space limit.

The child imports the module, runs `setup` (which makes the inputs and a
table CASES of callables by name), caps its address space (RLIMIT_AS, the soft
limit) at what it already uses plus a margin, and then runs the named cases in
order. For each it prints one line: "name: " and what the case returned, or
"name: TypeName: message" for an exception. Nothing of the module runs before
the cap (a thread count goes through the environment), so the first call meets
the limit with no worker pool and no buffers made yet.
"""
import os
import subprocess
import sys
import textwrap

HEAD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import quorixfast._native as n
""")

TAIL = textwrap.dedent("""
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[1]), resource.getrlimit(resource.RLIMIT_AS)[1]))
    for name in sys.argv[2:]:
        try:
            print(f"{name}: {CASES[name]()}", flush=True)
        except Exception as e:
            print(f"{name}: {type(e).__name__}: {e}", flush=True)
""")


def start(setup, names, margin, threads=None):
    """The child interpreter, started: a Popen with text pipes."""
    env = dict(os.environ)
    if threads is not None:
        env["QUORIXFAST_NUM_THREADS"] = str(threads)
    code = HEAD + textwrap.dedent(setup) + TAIL
    return subprocess.Popen([sys.executable, "-c", code, str(margin), *names], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def run(setup, names, margin, threads=None, timeout=300):
    """Runs the child to its end: (exit status, printed lines, standard error)."""
    child = start(setup, names, margin, threads)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise
    return child.returncode, out.splitlines(), err
