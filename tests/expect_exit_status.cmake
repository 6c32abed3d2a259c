# Runs PROGRAM with the arguments ARGS (a list) and fails unless it exits
# with STATUS.
#
#   cmake -DPROGRAM=... "-DARGS=a;b" -DSTATUS=N -P expect_exit_status.cmake
execute_process(COMMAND "${PROGRAM}" ${ARGS} RESULT_VARIABLE got OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT got STREQUAL "${STATUS}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit status ${got}, expected ${STATUS}\n${out}${err}")
endif()
