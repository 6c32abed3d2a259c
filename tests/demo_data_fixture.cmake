# Makes the demo data sets of one instrument that the tests share, afresh,
# under ROOT (run as a CTest fixture test, see tests/CMakeLists.txt):
#
#   ROOT/seed1/INSTRUMENT          seed 1, without the demo granule
#   ROOT/seed5/INSTRUMENT          seed 5, without the demo granule
#   ROOT/seed1_granule/INSTRUMENT  seed 1 with granule.nc, as make_demo_data
#                                  writes by default
#   ROOT/full_size/INSTRUMENT      seed 1 with granule.nc and, in full_size/,
#                                  the L1B files at the products' real size
#                                  (only when SETS names it)
#
#   cmake -DGENERATOR=make_demo_data -DINSTRUMENT=MODIS|VIIRS -DROOT=DIR
#         [-DSETS=full_size] -P demo_data_fixture.cmake
foreach(v GENERATOR INSTRUMENT ROOT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "demo_data_fixture.cmake: -D${v}=... is required")
  endif()
endforeach()

cmake_minimum_required(VERSION 3.20)
if(NOT DEFINED SETS)
  set(SETS seed1 seed5 seed1_granule)
endif()
foreach(name ${SETS})
  string(REGEX MATCH "[0-9]+" seed "${name}")
  set(option --no-granule)
  if(name MATCHES "_granule$")
    set(option "")
  elseif(name STREQUAL "full_size")
    set(seed 1)
    set(option --full-size)
  endif()
  set(dir "${ROOT}/${name}/${INSTRUMENT}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(
    COMMAND "${GENERATOR}" --instrument ${INSTRUMENT} --seed ${seed} --out "${dir}" ${option}
    RESULT_VARIABLE status
    ERROR_VARIABLE err)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "make_demo_data failed (${status}) for ${name}/${INSTRUMENT}: ${err}")
  endif()
endforeach()
