"""The Python package kestmotion, built by the project's own CMake build:

    pip install --no-build-isolation .

builds the extension module and the shared library it loads, and installs
both: kestmotion.cpython-*.so, and libKestMotionDetectDll.so.1 in
kestmotion.libs/ beside it, found through the module's run path. Debian has
setuptools (python3-setuptools) but not scikit-build-core; pybind11-dev,
cmake and a C++ compiler are what the build needs (scripts/test installs
them). --no-build-isolation builds with those instead of fetching setuptools
from an index. docs/python.md tells the other ways in (the Debian package
python3-kestmotion, cmake --install).
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# setuptools' own files (its build folders and the egg-info) in one folder of
# the build tree, out of the sources.
BUILD = os.path.join(ROOT, "build", "pip")
os.makedirs(BUILD, exist_ok=True)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(KestMotionDetectDll VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    """The one extension, from CMake: configured without the tests, the
    benchmarks and the tools, in the layout of a wheel (KEST_PYTHON_BUNDLE)."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        into = os.path.abspath(os.path.dirname(self.get_ext_fullpath(ext.name)))
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DKEST_BUILD_TESTS=OFF", "-DKEST_BUILD_BENCH=OFF", "-DKEST_BUILD_TOOLS=OFF",
                     "-DKEST_BUILD_PYTHON=ON", "-DKEST_PYTHON_BUNDLE=ON",
                     "-DPython3_EXECUTABLE=" + sys.executable]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 8)))
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build, "--target", "kestmotion", "-j", jobs])
        subprocess.check_call(["cmake", "--install", build, "--component", "python", "--prefix",
                               into])
        if not os.path.exists(self.get_ext_fullpath(ext.name)):
            raise RuntimeError("CMake did not install " + self.get_ext_fullpath(ext.name))


setup(
    name="kestmotion",
    version=project_version(),
    description="Motion detection for video frames, on the KestMotionDetect library",
    long_description=open(os.path.join(ROOT, "docs", "python.md")).read(),
    long_description_content_type="text/markdown",
    python_requires=">=3.9",
    install_requires=["numpy"],
    ext_modules=[Extension("kestmotion", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    options={"build": {"build_base": BUILD}, "egg_info": {"egg_base": BUILD}},
)
