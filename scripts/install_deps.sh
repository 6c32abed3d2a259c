#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build needs and the machine
# lacks.  Needs root (or sudo) only when something is missing.
#
#   scripts/install_deps.sh [--fuzz] [PACKAGE...]
#
# clang and its runtime libraries (libFuzzer, sanitizers) are for the
# sanitizer build and the fuzz targets; --fuzz is still accepted and adds
# nothing more.  Further arguments are extra packages.
set -euo pipefail

packages=(cmake make g++ libgtest-dev libbenchmark-dev libtbb-dev libcli11-dev nlohmann-json3-dev
  python3-dev pybind11-dev python3-numpy python3-xarray python3-dask python3-distributed
  python3-netcdf4 python3-pytest python3-matplotlib python3-pyresample
  python3-sphinx python3-myst-parser python-cartopy-data python3-pyshp
  libnetcdf-dev netcdf-bin libhdf5-dev zlib1g-dev libdeflate-dev libssl-dev pkgconf
  libhdf4-alt-dev python3-satpy python3-hdf4 python3-geotiepoints python3-gdal clang libclang-rt-14-dev
  python3-mypy valgrind cdo gdal-bin python3-rioxarray python3-pandas lintian)  # python3-pandas: the test that reads the CSV as a data frame; python3-mypy: the typing check of the Python API; valgrind: bench_mix's callgrind requests and bench_mix_instructions.sh; cdo, gdal-bin, python3-rioxarray: the checks of the grids with others' readers and the GeoTIFF export; lintian: the Debian package's check
for arg in "$@"; do
  case "$arg" in
    --fuzz) ;;
    *) packages+=("$arg") ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
