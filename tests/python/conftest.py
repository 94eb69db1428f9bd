import glob
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _probe_dir():
    # The test-only probe module is built next to the extension (build/dev by
    # default; QUORIX_PROBE_DIR overrides).
    explicit = os.environ.get("QUORIX_PROBE_DIR")
    if explicit:
        return explicit
    return os.path.join(ROOT, "build", "dev", "tests", "python")


@pytest.fixture(scope="session")
def probe():
    directory = _probe_dir()
    if not glob.glob(os.path.join(directory, "_quorix_probe*")):
        pytest.fail(f"probe module not built in {directory}")
    if directory not in sys.path:
        sys.path.insert(0, directory)
    import _quorix_probe

    return _quorix_probe
