# Boots a copy of a FreeDOS floppy whose console is COM1 and types two
# commands there: VER into a file on the floppy, then TYPE of that file, so
# DOS writes and reads its disk; then the file must be on the copy as the
# host reads it.
#   -DRUNNER=... -DPROGRAM=... -DSOURCE=image -DWORK=folder
file(COPY_FILE "${SOURCE}" "${WORK}/floppy.img")
execute_process(COMMAND "${RUNNER}" --log "${WORK}/tamvu.log" --million 4000 --guard 300
                        --com1 socket --expect FREEDOS-BOOTED --expect "A:\\>"
                        --type "VER > OUT.TXT" --expect "A:\\>"
                        --type "TYPE OUT.TXT" --expect "FreeCom version"
                        -- "${PROGRAM}" -qf "${WORK}/freedos.rc"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the FreeDOS run failed")
endif()
execute_process(COMMAND mtype -i "${WORK}/floppy.img" ::OUT.TXT
                OUTPUT_VARIABLE written RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT written MATCHES "FreeCom version")
  message(FATAL_ERROR "OUT.TXT on the floppy holds '${written}'")
endif()
