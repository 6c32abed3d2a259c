# The Debian package (cpack -G DEB in the build directory): the programs,
# the man pages, the Python package for Debian's python3 and the console
# commands, installed under /usr.  The shared libraries the programs link
# are found by dpkg-shlibdeps; the Python package's needs are declared.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME land-aod)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Aerosol optical depth over land from satellite reflectances (MODIS, VIIRS)")
set(CPACK_PACKAGE_DESCRIPTION
    "Programs for one pixel, a batch of pixels or a NetCDF granule, the demo data generator, "
    "and the Python package landaod (numpy, xarray, Dask) over the same retrieval core.")
set(CPACK_PACKAGE_CONTACT "land_aod developers <land-aod@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The extension module is built for this interpreter's version.
if(AOD_PYTHON)
  execute_process(COMMAND ${AOD_PYTHON} -c "import sys; print(f'{sys.version_info[0]}.{sys.version_info[1]}')"
                  OUTPUT_VARIABLE aod_python_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "." ";" aod_python_parts "${aod_python_version}")
  list(GET aod_python_parts 1 aod_python_minor)
  math(EXPR aod_python_next "${aod_python_minor} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3 (>= ${aod_python_version}), python3 (<< 3.${aod_python_next}), python3-numpy, python3-xarray, python3-netcdf4, python3-dask, python3-matplotlib")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-distributed, python-cartopy-data, python3-pyshp")
endif()
include(CPack)
