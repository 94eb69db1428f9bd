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


# The one reason every probe test gives when the probe is absent (a wheel
# installed elsewhere, without a development build in this clone).
PROBE_MISSING = ("needs the test-only probe module _quorix_probe, which only a development "
                 "build makes (scripts/test builds it into build/dev; QUORIX_PROBE_DIR names another folder)")


def probe_built():
    return bool(glob.glob(os.path.join(_probe_dir(), "_quorix_probe*")))


@pytest.fixture(scope="session")
def probe():
    if not probe_built():
        pytest.skip(PROBE_MISSING)
    directory = _probe_dir()
    if directory not in sys.path:
        sys.path.insert(0, directory)
    import _quorix_probe

    return _quorix_probe
