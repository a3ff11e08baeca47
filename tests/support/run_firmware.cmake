# Runs the emulator on a firmware image or guest with standard input empty and
# judges the run: it must end without the exit prompt, and its log must not
# show the machine broken (a panic, an instruction or device that is missing:
# see run_log.h, which the run_log_check program applies).
#   -DPROGRAM=... -DARGS=a;b
#   -DLOG=path -DLOG_CHECK=command
#                        the log the configuration writes, and the
#                        run_log_check program that judges it
#   -DSEABIOS=ON         SeaBIOS got to its boot menu and found nothing to
#                        boot, without starting over
#   -DSTDOUT=text        standard output after the banner is exactly this line
#   -DBIOS_FIRST=text    the first line of the "BIOS" logger ends with text,
#                        and more lines of it follow
foreach(required PROGRAM LOG LOG_CHECK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_firmware.cmake needs -D${required}")
  endif()
endforeach()
file(REMOVE "${LOG}")
execute_process(COMMAND ${PROGRAM} ${ARGS}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(report "exit code ${rc}\nstdout:\n${out}\nstderr:\n${err}")
string(FIND "${err}" "Press ENTER" prompt)
if(NOT prompt EQUAL -1)
  message(FATAL_ERROR "the run ended with the exit prompt\n${report}")
endif()

set(check ${LOG_CHECK})
if(SEABIOS)
  list(APPEND check --seabios)
endif()
execute_process(COMMAND ${check} "${LOG}" OUTPUT_VARIABLE verdict RESULT_VARIABLE bad)
if(NOT bad EQUAL 0)
  message(FATAL_ERROR "${verdict}\n${report}")
endif()

if(DEFINED STDOUT)
  # The banner ends with a rule of '=' characters.
  string(FIND "${out}" "=\n" rule REVERSE)
  if(rule EQUAL -1)
    set(guest "${out}")
  else()
    math(EXPR rule "${rule} + 2")
    string(SUBSTRING "${out}" ${rule} -1 guest)
  endif()
  if(NOT guest STREQUAL "${STDOUT}\n")
    message(FATAL_ERROR "the guest's output is not '${STDOUT}'\n${report}")
  endif()
endif()
if(DEFINED BIOS_FIRST)
  file(STRINGS "${LOG}" bios_lines REGEX "\\[BIOS *\\] ")
  list(LENGTH bios_lines count)
  if(count LESS 2)
    message(FATAL_ERROR "${count} lines of the BIOS logger\n${report}")
  endif()
  list(GET bios_lines 0 first)
  string(FIND "${first}" "] ${BIOS_FIRST}" at)
  string(LENGTH "${first}" first_length)
  string(LENGTH "] ${BIOS_FIRST}" tail_length)
  math(EXPR expected_at "${first_length} - ${tail_length}")
  if(NOT at EQUAL expected_at)
    message(FATAL_ERROR "the first BIOS line is '${first}'\n${report}")
  endif()
endif()
