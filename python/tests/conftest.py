"""The package under test: the build tree's (KEST_PYTHON_PACKAGE, a folder
that holds the module) or, without it, the one installed for this
interpreter. kest-motion, for the comparisons with the tool: KEST_MOTION_TOOL
or the one on PATH; the clips: KEST_CLIPS_DIR (default /var/cache/kest-clips).
"""
import os
import shutil
import sys

import pytest

_package = os.environ.get("KEST_PYTHON_PACKAGE")
if _package:
    sys.path.insert(0, _package)

import kestmotion  # noqa: E402


def pytest_report_header(config):
    return "kestmotion %s from %s" % (kestmotion.__version__, kestmotion.__file__)


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("KEST_MOTION_TOOL") or shutil.which("kest-motion")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("kest-motion is not built or installed")
    return path


@pytest.fixture(scope="session")
def clips():
    folder = os.environ.get("KEST_CLIPS_DIR", "/var/cache/kest-clips")
    if not os.path.exists(os.path.join(folder, "vtest.avi")):
        pytest.skip("no vtest.avi in %s (scripts/fetch-test-clips)" % folder)
    return folder
