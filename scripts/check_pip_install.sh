#!/usr/bin/env bash
# pip install of the Python package from a fresh clone: clones the
# committed tree of SOURCE_DIR into a temporary directory, installs it with
# `pip install --no-build-isolation --no-index` (pyproject.toml: setup.py
# builds the extension module with the project's CMake) into a virtual
# environment made with `python3 -m venv --system-site-packages`, then
# retrieves a pixel through the installed package and a granule through
# its installed landaod-process, both of which must give exactly what the
# package and the batch program of BUILD_DIR give.  CTest runs it (label
# pip) with the demo data set of the tests.
#
#   scripts/check_pip_install.sh SOURCE_DIR BUILD_DIR DEMO_DIR
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
demo="$(cd "$3" && pwd)"
python=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

commit="$(git -C "$source_dir" rev-parse HEAD)"
git clone -q "$source_dir" "$work/src"
git -C "$work/src" checkout -q --detach "$commit"
"$python" -m venv --system-site-packages "$work/venv"
# No index: whatever the package needs must come from Debian's packages.
(cd "$work/src" && "$work/venv/bin/pip" install -q --no-build-isolation --no-index .)

# The package imported from the environment, not from a build tree.
cd "$work"
unset PYTHONPATH
where="$("$work/venv/bin/python" -c 'import landaod; print(landaod.__file__)')"
case "$where" in
  "$work/venv/"*) ;;
  *) echo "check_pip_install: landaod imported from $where" >&2; exit 1 ;;
esac

# The reader program that parses L1B files apart, executable in the package.
"$work/venv/bin/python" -c 'import landaod, os, sys
p = os.path.join(os.path.dirname(landaod.__file__), "retrieve_land_aod_reader")
sys.exit(0 if os.access(p, os.X_OK) else "check_pip_install: no executable " + p)'

# Every console command of the build, installed and answering --help.
for command in "$build"/python/bin/*; do
  name="$(basename "$command")"
  [ -x "$work/venv/bin/$name" ] || { echo "check_pip_install: no $name installed" >&2; exit 1; }
  "$work/venv/bin/$name" --help > /dev/null
done

# One pixel, to the last bit as the build's package retrieves it.
pixel='import landaod
d = landaod.load("'"$demo"'/seed1/MODIS", "MODIS")
r = landaod.retrieve(d, refw466=0.11475, refw644=0.0862, refw212=0.12, solar_zenith=35.0,
                     solar_azimuth=150.0, view_zenith=20.0, view_azimuth=30.0,
                     longitude=-60.3, latitude=-10.2, height_km=0.2, month=8)
assert r["aod553"] == r["aod553"], "no optical depth retrieved"
print(repr(r["aod553"]), r["aod553"].tobytes().hex())'
installed="$("$work/venv/bin/python" -c "$pixel")"
built="$(PYTHONPATH="$build/python" "$python" -c "$pixel")"
if [ "$installed" != "$built" ]; then
  echo "check_pip_install: the installed package retrieves $installed, the build's $built" >&2
  exit 1
fi

# A granule through the installed command, the same bytes of optical depth
# as the batch program's.
granule="$demo/seed1_granule/MODIS"
"$work/venv/bin/landaod-process" --instrument MODIS --data "$granule" --out "$work/out" \
  --workers 1 "$granule/granule.nc" > /dev/null
"$build/retrieve_land_aod_batch" -q --instrument MODIS --data "$granule" -o "$work/batch.nc" \
  "$granule/granule.nc"
outputs=("$work"/out/*.nc)
[ "${#outputs[@]}" -eq 1 ] && [ -f "${outputs[0]}" ] ||
  { echo "check_pip_install: landaod-process wrote ${outputs[*]}" >&2; exit 1; }
"$python" - "${outputs[0]}" "$work/batch.nc" <<'PY'
import sys

import netCDF4
import numpy as np

with netCDF4.Dataset(sys.argv[1]) as a, netCDF4.Dataset(sys.argv[2]) as b:
    for name in ("aod553", "status"):
        x, y = a[name][...], b[name][...]
        if x.shape != y.shape or not np.array_equal(np.ma.getmaskarray(x), np.ma.getmaskarray(y)) \
                or not np.array_equal(x.filled(0).view(np.uint8), y.filled(0).view(np.uint8)):
            sys.exit(f"check_pip_install: {name} of landaod-process differs from the batch program's")
        if name == "aod553" and np.ma.count(x) == 0:
            sys.exit("check_pip_install: the granule has no retrieved pixel")
PY
echo "check_pip_install: landaod $("$work/venv/bin/python" -c 'import landaod; print(landaod.__version__)') installed by pip from a clone, retrieved as the build does"
