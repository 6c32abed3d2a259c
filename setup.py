"""Builds the landaod package with the project's CMake (the extension
module and the package assembled in the build tree's python/landaod/) and
hands that directory to setuptools.  pyproject.toml says how to run it."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def _read(path):
    with open(os.path.join(HERE, path), encoding="utf-8") as f:
        return f.read()


def _version():
    return re.search(r"^project\([^)]*\bVERSION\s+([0-9.]+)", _read("CMakeLists.txt"),
                     re.MULTILINE).group(1)


def _console_commands():
    """NAME = MODULE:main for each NAME=MODULE of LANDAOD_COMMANDS, the
    commands the CMake installation writes."""
    listing = re.search(r"set\(LANDAOD_COMMANDS\s+([^)]*)\)", _read("python/CMakeLists.txt"))
    pairs = re.findall(r'"([^"=]+)=([^"]+)"', listing.group(1))
    if not pairs:
        sys.exit("setup.py: no console command in python/CMakeLists.txt")
    return [f"{name} = {module}:main" for name, module in pairs]


class BuildWithCMake(build_py):
    def run(self):
        cmake_build = os.path.abspath(os.path.join(self.build_temp_dir(), "cmake"))
        subprocess.run(["cmake", "-S", HERE, "-B", cmake_build, "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython3_EXECUTABLE={sys.executable}", "-DBUILD_TESTING=OFF",
                        "-DAOD_BENCHMARKS=OFF"], check=True)
        jobs = str(len(os.sched_getaffinity(0)))
        subprocess.run(["cmake", "--build", cmake_build, "-j", jobs, "--target", "landaod_core"],
                       check=True)
        target = os.path.join(self.build_lib, "landaod")
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(os.path.join(cmake_build, "python", "landaod"), target,
                        ignore=shutil.ignore_patterns("__pycache__"))

    def build_temp_dir(self):
        return self.get_finalized_command("build").build_temp


class BinaryDistribution(Distribution):
    """The package holds an extension module: its wheel is for this
    platform and interpreter only."""

    def has_ext_modules(self):
        return True

    def has_pure_modules(self):
        # build_py, which runs CMake, must run although the package is
        # declared to setuptools by none of its sources.
        return True


setup(
    version=_version(),
    packages=[],
    entry_points={"console_scripts": _console_commands()},
    cmdclass={"build_py": BuildWithCMake},
    distclass=BinaryDistribution,
    # Out of build/, the CMake build directory of a checkout.
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
