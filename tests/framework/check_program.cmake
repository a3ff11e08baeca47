# Runs a program with standard input empty and checks its exit code and the
# texts its standard error must hold.
#   -DPROGRAM=... -DARGS=a;b -DEXIT_CODE=n -DSTDERR_HAS=t1;t2
execute_process(COMMAND ${PROGRAM} ${ARGS}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL EXIT_CODE)
  message(FATAL_ERROR "exit code ${rc}, expected ${EXIT_CODE}\nstdout:\n${out}\nstderr:\n${err}")
endif()
foreach(text ${STDERR_HAS})
  string(FIND "${err}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "standard error lacks '${text}'\nstderr:\n${err}")
  endif()
endforeach()
