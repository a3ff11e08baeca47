# Runs a program with standard input empty (or the file INPUT) and checks its
# exit code and the texts its standard error and output must hold.
#   -DPROGRAM=... -DARGS=a;b -DEXIT_CODE=n -DSTDERR_HAS=t1;t2 [-DSTDOUT_HAS=t3] [-DINPUT=file]
if(NOT INPUT)
  set(INPUT /dev/null)
endif()
execute_process(COMMAND ${PROGRAM} ${ARGS}
                INPUT_FILE ${INPUT}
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
foreach(text ${STDOUT_HAS})
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "standard output lacks '${text}'\nstdout:\n${out}")
  endif()
endforeach()
