# Boots a copy of an image under the emulator with standard input empty:
# the guest's line on standard output must be exactly STDOUT, and the log
# must not show the machine broken (judged by the run_log_check program, as
# every firmware run is: tests/support/run_log.h).
#   -DPROGRAM=... -DRC=... -DIMAGE=... -DCOPY=... -DLOG=... -DSTDOUT=text
#   -DLOG_CHECK=command
file(COPY_FILE "${IMAGE}" "${COPY}")
file(REMOVE "${LOG}")
# The boot programs end through the shutdown port after about 20 million
# ticks; a machine that never gets there stops at 100 million.
execute_process(COMMAND ${PROGRAM} -q -benchmark 100 -f ${RC}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(report "exit code ${rc}\nstdout:\n${out}\nstderr:\n${err}")
execute_process(COMMAND ${LOG_CHECK} "${LOG}" OUTPUT_VARIABLE verdict RESULT_VARIABLE bad)
if(NOT bad EQUAL 0)
  message(FATAL_ERROR "${verdict}\n${report}")
endif()
string(FIND "${out}" "=\n" rule REVERSE)
math(EXPR rule "${rule} + 2")
string(SUBSTRING "${out}" ${rule} -1 guest)
if(NOT guest STREQUAL "${STDOUT}\n")
  message(FATAL_ERROR "the guest's output is not '${STDOUT}'\n${report}")
endif()
