# Boots a copy of a FreeDOS floppy whose AUTOEXEC.BAT writes a line and the
# answer of VER into a file on the floppy and shows that file through port
# 0xE9 (E9TYPE.COM), so DOS reads and writes its disk without a serial port;
# then the file must be on the copy as the host reads it.
#   -DRUNNER=... -DPROGRAM=... -DSOURCE=image -DE9TYPE=program -DWORK=folder
file(COPY_FILE "${SOURCE}" "${WORK}/floppy.img")
file(WRITE "${WORK}/AUTOEXEC.BAT"
  "@ECHO OFF\r\nECHO FREEDOS-BOOTED> OUT.TXT\r\nVER >> OUT.TXT\r\nE9TYPE OUT.TXT\r\n")
foreach(copy "${WORK}/AUTOEXEC.BAT|::AUTOEXEC.BAT" "${E9TYPE}|::E9TYPE.COM")
  string(REPLACE "|" ";" copy "${copy}")
  list(GET copy 0 from)
  list(GET copy 1 to)
  execute_process(COMMAND mcopy -o -i "${WORK}/floppy.img" "${from}" "${to}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mcopy of ${from} failed: ${rc}")
  endif()
endforeach()
execute_process(COMMAND "${RUNNER}" --log "${WORK}/tamvu.log" --million 3000 --guard 300
                        --expect FREEDOS-BOOTED --expect "FreeCom version"
                        -- "${PROGRAM}" -qf "${WORK}/freedos.rc"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the FreeDOS run failed")
endif()
execute_process(COMMAND mtype -i "${WORK}/floppy.img" ::OUT.TXT
                OUTPUT_VARIABLE written RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT written MATCHES "FREEDOS-BOOTED.*FreeCom version")
  message(FATAL_ERROR "OUT.TXT on the floppy holds '${written}'")
endif()
