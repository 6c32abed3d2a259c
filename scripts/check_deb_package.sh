#!/usr/bin/env bash
# Makes the Debian package of a build (cpack -G DEB), installs it on this
# machine with apt-get (which resolves its declared dependencies), runs the
# demo from the installed programs and the Python package from Debian's
# python3 and the console commands, then removes the package again.  Needs
# root (or sudo).  CI runs it from run_tests.sh.
#
#   scripts/check_deb_package.sh [BUILD_DIR]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

(cd "$build" && cpack -G DEB > /dev/null)
deb="$(ls -t "$build"/land-aod_*.deb | head -n 1)"
if dpkg-query -W -f='${Status}' land-aod 2>/dev/null | grep -q "install ok installed"; then
  echo "check_deb_package: land-aod is already installed; not touching it" >&2
  exit 1
fi
work="$(mktemp -d)"
cleanup() {
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q land-aod > /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" > /dev/null

# The demo, from the installed programs, outside the source tree, with no
# PYTHONPATH and a PATH of the system's directories only.
cd "$work"
export PATH=/usr/bin:/bin
unset PYTHONPATH
make_demo_data --instrument MODIS --seed 1 --out demo > /dev/null
(cd demo && retrieve_land_aod > /dev/null && grep -q '^  3, 0.4738, ' land_retrieval.csv)
retrieve_land_aod_batch --instrument MODIS --data demo -q -o granule_aod.nc demo/granule.nc
granule_truth demo/granule.nc granule_aod.nc | grep -q '^pixels: 81920 in the granule'
# The batch command hands granules over to the whole program beside it;
# CSV runs load none of its file libraries.
dpkg -L land-aod | grep -x /usr/bin/retrieve_land_aod_batch_netcdf > /dev/null
if LD_TRACE_LOADED_OBJECTS=1 retrieve_land_aod_batch | grep -e libnetcdf -e libhdf5 -e libmfhdf; then
  echo "check_deb_package: retrieve_land_aod_batch loads the file libraries above" >&2
  exit 1
fi
version="$(retrieve_land_aod_batch --version)"
[ "$(python3 -c 'import landaod; print("retrieve_land_aod_batch", landaod.__version__)')" = "$version" ]
python3 -c 'import landaod, sys; sys.exit(not landaod.__file__.startswith("/usr/lib/"))'
MPLBACKEND=Agg landaod-quicklook granule_aod.nc -o quicklook.png
[ -s quicklook.png ]
man -w retrieve_land_aod_batch > /dev/null 2>&1 || [ -f /usr/share/man/man1/retrieve_land_aod_batch.1 ]
echo "check_deb_package: $(basename "$deb") installed, ran the demo and the Python package, removed"
