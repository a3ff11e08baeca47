# Boots a copy of an image under the emulator with standard input empty:
# the guest's line on standard output must be exactly STDOUT, and no panic
# line but the shutdown port's may appear in the log.
#   -DPROGRAM=... -DRC=... -DIMAGE=... -DCOPY=... -DLOG=... -DSTDOUT=text
file(COPY_FILE "${IMAGE}" "${COPY}")
file(REMOVE "${LOG}")
execute_process(COMMAND ${PROGRAM} -q -f ${RC}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(report "exit code ${rc}\nstdout:\n${out}\nstderr:\n${err}")
string(FIND "${out}" "=\n" rule REVERSE)
math(EXPR rule "${rule} + 2")
string(SUBSTRING "${out}" ${rule} -1 guest)
if(NOT guest STREQUAL "${STDOUT}\n")
  message(FATAL_ERROR "the guest's output is not '${STDOUT}'\n${report}")
endif()
file(STRINGS "${LOG}" panics REGEX "^[0-9]+p\\[")
list(FILTER panics EXCLUDE REGEX "Shutdown port: shutdown requested")
if(panics)
  string(REPLACE ";" "\n" panics "${panics}")
  message(FATAL_ERROR "panic lines in the log:\n${panics}\n${report}")
endif()
