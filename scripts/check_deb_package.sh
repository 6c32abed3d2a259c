#!/usr/bin/env bash
# Makes the Debian package of a build (cpack -G DEB), installs it on this
# machine with apt-get (which resolves its declared dependencies), runs the
# demo from the installed programs and the Python package from Debian's
# python3 and the console commands, checks the control file, the man pages
# and the HTML documentation, then removes the package again.  Needs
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
# The validation command, against a station written here at a pixel of the
# demo granule's output (its own optical depth, so one matchup).
python3 - <<'PY'
import numpy as np
import xarray as xr

ds = xr.open_dataset("granule_aod.nc")
ok = np.argwhere((ds["status"].values == 0) & (ds["aod553_quality"].values >= 2))
y, x = ok[len(ok) // 2]
lat, lon = float(ds["latitude"][y, x]), float(ds["longitude"][y, x])
tau = float(ds["aod553"][y, x])
t = str(ds.attrs["time_coverage_start"])
with open("site.csv", "w") as f:
    f.write("site,latitude,longitude,time,aod550\n")
    f.write(f"Demo,{lat},{lon},{t},{tau}\nDemo,{lat},{lon},{t},{tau}\n")
PY
MPLBACKEND=Agg landaod-validate --stations site.csv --scatter validation.png -- granule_aod.nc |
  grep -q '^overall  *1 '
[ -s validation.png ]

# The control file: one description (a list in CMake would put ";" into
# it), and every module the Python package imports in Depends or Recommends
# (found by the file it is imported from and the package that owns it).
description="$(dpkg-deb -f "$deb" Description)"
if printf '%s\n' "$description" | grep -q ';'; then
  echo "check_deb_package: the Description has a ';': $description" >&2
  exit 1
fi
declared="$(dpkg-deb -f "$deb" Depends Recommends | sed 's/^[A-Za-z]*: //' | tr ',' '\n' |
            sed 's/^ *//; s/ .*//' | sort -u)"
python3 - $(dpkg -L land-aod | grep '/landaod/[^/]*\.py$') > "$work/imports" <<'PY'
import ast
import sys

names = set()
for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(a.name.split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
for name in sorted(names - set(sys.stdlib_module_names) - {"landaod"}):
    print(name)
PY
[ -s "$work/imports" ] || { echo "check_deb_package: found no import of the Python package" >&2; exit 1; }
while read -r module; do
  file="$(python3 -c "import $module; print($module.__file__)")" ||
    { echo "check_deb_package: landaod imports $module, which is not installed here" >&2; exit 1; }
  owner="$(dpkg -S "$(realpath "$file")" | head -n 1 | cut -d: -f1)"
  if ! printf '%s\n' "$declared" | grep -qx "$owner"; then
    echo "check_deb_package: landaod imports $module ($owner), in neither Depends nor Recommends" >&2
    exit 1
  fi
done < "$work/imports"
# The coastlines of the quick-looks come from a data package.
owner="$(dpkg -S /usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp | cut -d: -f1)"
printf '%s\n' "$declared" | grep -qx "$owner" ||
  { echo "check_deb_package: the coastlines' $owner is not declared" >&2; exit 1; }

# A man page for every command, compressed with gzip -9n (no name and no
# time in the header, maximum compression), whose first line shows the
# manual's name in full.
commands="$(dpkg -L land-aod | grep '^/usr/bin/.' | xargs -n 1 basename)"
[ "$(printf '%s\n' "$commands" | grep -c .)" -ge 9 ] ||
  { echo "check_deb_package: too few commands: $commands" >&2; exit 1; }
for c in $commands; do
  page="/usr/share/man/man1/$c.1.gz"
  [ -e "$page" ] || { echo "check_deb_package: $c has no man page" >&2; exit 1; }
  header="$(od -An -tx1 -N10 "$(realpath "$page")" | tr -d ' \n')"
  case "$header" in
    1f8b0800000000000203) ;;
    *) echo "check_deb_package: $page is not compressed with gzip -9n ($header)" >&2; exit 1 ;;
  esac
  manual="$(zcat "$page" | sed -n 's/^\.TH "[^"]*" "[^"]*" "[^"]*" "[^"]*" "\([^"]*\)"$/\1/p')"
  [ -n "$manual" ] || { echo "check_deb_package: $page has no manual name in .TH" >&2; exit 1; }
  first="$(MANWIDTH=80 man -l "$page" 2> /dev/null | head -n 1)"
  if ! printf '%s\n' "$first" | grep -qF " $manual "; then
    echo "check_deb_package: the header of $c's man page cuts \"$manual\": $first" >&2
    exit 1
  fi
done
man -w retrieve_land_aod_batch > /dev/null

# What Debian's lintian says of these points (its other findings, which
# this package does not claim to meet, are not asked for).
tags=unstripped-binary-or-object,binary-without-manpage,manpage-not-compressed
tags+=,manpage-not-compressed-with-max-compression,manpage-has-bad-whatis-entry
tags+=,manpage-has-errors-from-man,extended-description-line-too-long
tags+=,description-synopsis-is-duplicated,missing-depends-line,package-contains-timestamped-gzip
if ! findings="$(lintian --fail-on error,warning --tags "$tags" "$deb" 2>&1)"; then
  printf 'check_deb_package: lintian:\n%s\n' "$findings" >&2
  exit 1
fi

# The HTML documentation, every page it links to present.
html=/usr/share/doc/land-aod/html
python3 - "$html" <<'PY'
import html.parser
import os
import sys
import urllib.parse

root = sys.argv[1]
if not os.path.isfile(os.path.join(root, "index.html")):
    sys.exit(f"check_deb_package: no {root}/index.html")


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        for key, value in attrs:
            if key in ("href", "src") and value:
                self.links.append(value)


pages = [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith(".html")]
if len(pages) < 10:
    sys.exit(f"check_deb_package: only {len(pages)} HTML pages in {root}")
for page in pages:
    parser = Links()
    with open(page, encoding="utf-8") as f:
        parser.feed(f.read())
    for link in parser.links:
        url = urllib.parse.urlsplit(link)
        if url.scheme or url.netloc or not url.path:
            continue
        target = os.path.normpath(os.path.join(os.path.dirname(page),
                                               urllib.parse.unquote(url.path)))
        if not os.path.exists(target):
            sys.exit(f"check_deb_package: {page} links to {link}, which is not installed")
PY
echo "check_deb_package: $(basename "$deb") installed, ran the demo and the Python package, removed"
