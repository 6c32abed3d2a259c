# The Debian package (cpack -G DEB in the build directory): the programs,
# the man pages, the Python package for Debian's python3 and the console
# commands, installed under /usr.  The shared libraries the programs link
# are found by dpkg-shlibdeps; the Python package's needs are declared.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME land-aod)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Aerosol optical depth over land from satellite reflectances (MODIS, VIIRS)")
# One string (set() would join several with ";" into the control file), in
# lines that fit the 80 columns of a control file's description.
set(CPACK_PACKAGE_DESCRIPTION
    "Programs for one pixel, a batch of pixels or a NetCDF granule, the demo\ndata generator, and the Python package landaod (numpy, xarray, Dask)\nover the same retrieval core.")
set(CPACK_PACKAGE_CONTACT "land_aod developers <land-aod@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The installed programs and the extension module without their symbols.
set(CPACK_STRIP_FILES ON)
# The extension module is built for this interpreter's version.
if(AOD_PYTHON)
  execute_process(COMMAND ${AOD_PYTHON} -c "import sys; print(f'{sys.version_info[0]}.{sys.version_info[1]}')"
                  OUTPUT_VARIABLE aod_python_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "." ";" aod_python_parts "${aod_python_version}")
  list(GET aod_python_parts 1 aod_python_minor)
  math(EXPR aod_python_next "${aod_python_minor} + 1")
  # What the modules of python/landaod import (scripts/check_deb_package.sh
  # holds every import to this list): the console commands' needs are
  # depended on, and so are cartopy's GSHHS shore polygons, without which
  # make_demo_data writes no granule; the GeoTIFF output (rioxarray), the
  # quick-looks' coastlines (pyshp reading those polygons) and the reading
  # of L1B files into a satpy Scene (satpy, pyresample for its areas) are
  # recommended.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3 (>= ${aod_python_version}), python3 (<< 3.${aod_python_next}), python3-numpy, python3-xarray, python3-netcdf4, python3-dask, python3-distributed, python3-matplotlib, python3-pyproj, python-cartopy-data")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "python3-rioxarray, python3-pyshp, python3-satpy, python3-pyresample")
endif()
include(CPack)
