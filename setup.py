"""Builds the Python package skewreg for pip: the pure-Python files of
python/skewreg and the compiled module _skewreg, made by CMake from the same
library as the program (pyproject.toml holds the package's description).

The compiled module is built in a CMake build folder of its own under
build/pip (configured with the tests off, only the module's target built),
or, when SKEWREG_CMAKE_BUILD_DIR names an already configured build folder
(build/release), in that one, so that a wheel costs no second build of the
library. CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs (default:
every core the process may use).
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
# setuptools' own build and metadata folders, beside the CMake presets' ones.
BUILD_BASE = "build/pip"
MODULE = "skewreg._skewreg"
MODULE_TARGET = "_skewreg"


def project_version():
    """The project's version, SKEWREG_VERSION_STRING of include/skewreg/version.hpp
    (where CMake reads it too)."""
    text = (ROOT / "include" / "skewreg" / "version.hpp").read_text(encoding="utf-8")
    found = re.search(r'^#define\s+SKEWREG_VERSION_STRING\s+"([0-9][0-9.]*)"', text, re.M)
    if not found:
        sys.exit("setup.py: no SKEWREG_VERSION_STRING in include/skewreg/version.hpp")
    return found.group(1)


def build_jobs():
    """Compile jobs for cmake --build, unless CMake's own variable sets them."""
    if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        return []
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return ["-j", str(max(cores, 1))]


def run(command):
    print("+", " ".join(str(c) for c in command), flush=True)
    subprocess.run([str(c) for c in command], check=True)


class FreshBuildPy(build_py):
    """Lays out the package anew, so that a file no longer in python/skewreg
    does not stay in the wheel from an earlier build."""

    def run(self):
        shutil.rmtree(Path(self.build_lib) / "skewreg", ignore_errors=True)
        super().run()


class CMakeBuild(build_ext):
    """Builds the compiled module with CMake and puts it where the wheel takes it."""

    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        reused = os.environ.get("SKEWREG_CMAKE_BUILD_DIR")
        if reused:
            build_dir = Path(reused).resolve()
            if not (build_dir / "CMakeCache.txt").exists():
                sys.exit(f"setup.py: SKEWREG_CMAKE_BUILD_DIR={reused} is not a configured CMake build folder")
        else:
            # Configured for the interpreter behind this one (a virtual
            # environment's python is a link to it): its headers, its suffix.
            build_dir = (ROOT / BUILD_BASE / "cmake").resolve()
            build_dir.mkdir(parents=True, exist_ok=True)
            run(["cmake", "-S", ROOT, "-B", build_dir,
                 "-DCMAKE_BUILD_TYPE=Release", "-DSKEWREG_TESTS=OFF", "-DSKEWREG_PYTHON=ON",
                 f"-DPython3_EXECUTABLE={os.path.realpath(sys.executable)}"])
        try:
            run(["cmake", "--build", build_dir, "--target", MODULE_TARGET, *build_jobs()])
        except subprocess.CalledProcessError:
            sys.exit("setup.py: the compiled module could not be built; when the CMake output "
                     "above says the Python module is skipped, install what it names "
                     "(Debian: pybind11-dev python3-dev)")
        # The module's file name carries this interpreter's suffix; a reused
        # build made for another interpreter does not hold it.
        built = build_dir / "python" / "skewreg" / (MODULE_TARGET + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.exists():
            sys.exit(f"setup.py: {built} was not built: the build folder {build_dir} was "
                     f"configured for another Python than {sys.executable}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


os.makedirs(ROOT / BUILD_BASE, exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension(MODULE, sources=[])],
    cmdclass={"build_py": FreshBuildPy, "build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    zip_safe=False,
)
