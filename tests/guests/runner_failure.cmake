# Runs guest_runner on a guest that never says the last text the run waits
# for, and judges the runner's report: the runner fails (exit code 1) by
# itself, its report names the failure, and it shows the end of the guest's
# COM1 output and of the emulator's log as the files hold them after the run.
#   -DRUNNER=... -DARGS=a;b   the runner and its arguments
#   -DFAILURE=regex           the failure the report's first line names
#   -DLOG=path                the log of the run
#   -DCOM1=path               (optional) the COM1 output file of the run
#   -DGUEST=regex             (optional) also in the guest's lines of the report
#   -DENV=NAME=VALUE;...      (optional) environment of the run
foreach(required RUNNER ARGS FAILURE LOG)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "runner_failure.cmake needs -D${required}")
  endif()
endforeach()
foreach(setting IN LISTS ENV)
  string(FIND "${setting}" "=" eq)
  string(SUBSTRING "${setting}" 0 ${eq} name)
  math(EXPR eq "${eq} + 1")
  string(SUBSTRING "${setting}" ${eq} -1 value)
  set(ENV{${name}} "${value}")
endforeach()

# Well inside the test's own timeout: a runner that waits for the test's
# timeout is what this test is about.
execute_process(COMMAND ${RUNNER} ${ARGS} INPUT_FILE /dev/null TIMEOUT 90
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(report "runner: ${rc}\nstdout:\n${out}\nstderr:\n${err}")
if(NOT rc STREQUAL "1")
  message(FATAL_ERROR "the runner did not fail by itself (exit code 1)\n${report}")
endif()
if(NOT out MATCHES "guest_runner: FAILED after [0-9.]+ s: ${FAILURE}")
  message(FATAL_ERROR "the report does not name the failure '${FAILURE}'\n${report}")
endif()

# section(VAR FIRST NEXT): the report's lines after the heading FIRST up to
# the heading NEXT.
function(section var first next)
  string(FIND "${out}" "${first}" at)
  string(FIND "${out}" "${next}" end)
  if(at EQUAL -1 OR end LESS at)
    message(FATAL_ERROR "the report has no '${first}' section\n${report}")
  endif()
  math(EXPR length "${end} - ${at}")
  string(SUBSTRING "${out}" ${at} ${length} text)
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# last_line(VAR PATH): the file's last line that is not empty.
function(last_line var path)
  file(READ "${path}" text)
  string(REGEX REPLACE "[\r\n]+$" "" text "${text}")
  string(FIND "${text}" "\n" at REVERSE)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${text}" ${at} -1 line)
  string(REGEX REPLACE "\r$" "" line "${line}")
  if(line STREQUAL "")
    message(FATAL_ERROR "${path} is empty\n${report}")
  endif()
  set(${var} "${line}" PARENT_SCOPE)
endfunction()

# ends_with(TEXT LINE): the section TEXT ends with the report line of LINE.
function(ends_with text line what)
  string(LENGTH "${text}" length)
  string(LENGTH "  | ${line}\n" line_length)
  set(end "")
  if(length GREATER_EQUAL line_length)
    math(EXPR at "${length} - ${line_length}")
    string(SUBSTRING "${text}" ${at} -1 end)
  endif()
  if(NOT end STREQUAL "  | ${line}\n")
    message(FATAL_ERROR "the report's lines of ${what} do not end with its last line '${line}'\n${report}")
  endif()
endfunction()

section(guest "last lines of the guest (COM1):" "last lines of the log")
if(DEFINED COM1)
  last_line(said "${COM1}")
  ends_with("${guest}" "${said}" "the guest")
endif()
if(DEFINED GUEST AND NOT guest MATCHES "${GUEST}")
  message(FATAL_ERROR "the guest's lines in the report do not match '${GUEST}'\n${report}")
endif()

section(logged "last lines of the log" "last lines of standard error")
last_line(written "${LOG}")
ends_with("${logged}" "${written}" "the log")
