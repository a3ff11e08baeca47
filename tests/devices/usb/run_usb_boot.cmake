# Boots a copy of a USB disk image under the emulator: the guest must print
# USBOK, the firmware's log must name every line of LINES (separated by
# "|"), and the log must not show the machine broken.
#   -DPROGRAM=... -DRC=... -DIMAGE=... -DCOPY=... -DLOG=... -DLINES=... -DLOG_CHECK=...
# The disk is the boot sector followed by zeros, 1 MiB in all.
file(COPY_FILE "${IMAGE}" "${COPY}")
execute_process(COMMAND truncate -s 1M "${COPY}")
file(REMOVE "${LOG}")
execute_process(COMMAND ${PROGRAM} -q -benchmark 100 -f ${RC}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(report "exit code ${rc}\nstdout:\n${out}\nstderr:\n${err}")
execute_process(COMMAND ${LOG_CHECK} "${LOG}" OUTPUT_VARIABLE verdict RESULT_VARIABLE bad)
if(NOT bad EQUAL 0)
  message(FATAL_ERROR "${verdict}\n${report}")
endif()
if(NOT out MATCHES "USBOK\n")
  message(FATAL_ERROR "the guest did not print USBOK\n${report}")
endif()
file(READ "${LOG}" log)
string(REPLACE "|" ";" lines "${LINES}")
foreach(line ${lines})
  string(FIND "${log}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the log lacks '${line}'\n${report}")
  endif()
endforeach()
