# Linux reads its whole boot disk through the ATA driver (ata_piix, by
# bus-master DMA or, with libata.dma=0, by PIO): md5sum /dev/sda in the guest
# must equal the host's MD5 of the image, and the drive must run in the
# transfer mode asked for.
#   -DRUNNER=... -DPROGRAM=... -DSCRIPTS=scripts/guests -DWORK=folder
#   -DAPPEND=kernel words -DMODE=text of the transfer mode
# The disk appears once libata has probed the port, after modprobe returned.
set(command "i=0; while [ ! -e /dev/sda ] && [ $i -lt 60 ]; do sleep 1; i=$((i+1)); done; \
md5sum /dev/sda; cat /sys/class/ata_device/dev1.0/xfer_mode")
execute_process(COMMAND sh -c "printf '%s' \"$1\" | base64 -w0" sh "${command}"
                OUTPUT_VARIABLE encoded RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed")
endif()
execute_process(COMMAND "${SCRIPTS}/linux-disk" -o "${WORK}/disk.img"
                        -a "${APPEND} tamvu.cmd64=${encoded}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "linux-disk failed: ${rc}")
endif()
file(MD5 "${WORK}/disk.img" md5)
execute_process(COMMAND "${RUNNER}" --log "${WORK}/tamvu.log" --million 30000 --guard 600
                        --expect TAMVU-CMD-BEGIN --expect "${md5}  /dev/sda"
                        --expect "${MODE}" --expect "TAMVU-CMD-END 0"
                        -- "${PROGRAM}" -qf "${WORK}/linux_disk.rc"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Linux run failed (the image's MD5 is ${md5})")
endif()
