# Runs the sound card's test ROM (see roms/sb16_tone.asm) and checks its
# files with Debian's tools: sox finds a 440 Hz tone of one second in the
# VOC file, midicsv lists the MPU-401's A4 and the OPL tune's C4 E4 G4
# in the MIDI file, and timidity renders that file to sound that is not
# silent with the freepats patch set.
#   -DPROGRAM -DARGS -DLOG -DLOG_CHECK as for run_firmware.cmake
#   -DWAVE=path -DMIDI=path  the files the configuration names
#   -DBITS=8|16              the sample width the ROM plays
#   -DALSA_CONFIG=file       ALSA reads this configuration (the wave output
#                            then goes to ALSA, whose file plugin writes WAVE)
#   -DHOST=ON                the configuration sends both to the host's
#                            devices instead: on a host without them the
#                            log says so once for each and the guest goes on
set(STDOUT "SB16 OK")
file(REMOVE "${WAVE}" "${MIDI}")
if(DEFINED ALSA_CONFIG)
  set(ENV{ALSA_CONFIG_PATH} "/usr/share/alsa/alsa.conf:${ALSA_CONFIG}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../support/run_firmware.cmake)
if(HOST)
  file(STRINGS "${LOG}" lines REGEX "\\[SOUND\\] no host ")
  list(LENGTH lines count)
  if(EXISTS /dev/snd)
    message(STATUS "this host has sound devices: ${count} lines say none")
  elseif(NOT count EQUAL 2 OR NOT lines MATCHES "no host wave output"
         OR NOT lines MATCHES "no host MIDI output")
    message(FATAL_ERROR "the log does not say once each that there is no host output:\n${lines}")
  endif()
  return()
endif()

foreach(tool sox midicsv timidity)
  find_program(${tool}_program ${tool})
  if(NOT ${tool}_program)
    message(FATAL_ERROR "${tool} is missing: scripts/setup installs it")
  endif()
endforeach()

execute_process(COMMAND ${sox_program} --i "${WAVE}" OUTPUT_VARIABLE info ERROR_VARIABLE info)
foreach(expected "Channels *: 1" "Sample Rate *: 22050" "Precision *: ${BITS}-bit")
  if(NOT info MATCHES "${expected}")
    message(FATAL_ERROR "the VOC file is not '${expected}':\n${info}")
  endif()
endforeach()
execute_process(COMMAND ${sox_program} "${WAVE}" -n stat ERROR_VARIABLE stat OUTPUT_QUIET)
if(NOT stat MATCHES "Rough +frequency: +([0-9]+)")
  message(FATAL_ERROR "sox measured no frequency:\n${stat}")
endif()
set(frequency ${CMAKE_MATCH_1})
if(NOT stat MATCHES "Length \\(seconds\\): +1\\.000000")
  message(FATAL_ERROR "the tone is not one second long:\n${stat}")
endif()
if(frequency LESS 430 OR frequency GREATER 450)
  message(FATAL_ERROR "the tone is ${frequency} Hz, not about 440:\n${stat}")
endif()

execute_process(COMMAND ${midicsv_program} "${MIDI}" OUTPUT_VARIABLE csv RESULT_VARIABLE bad)
if(bad)
  message(FATAL_ERROR "midicsv cannot read the MIDI file:\n${csv}")
endif()
string(REGEX MATCHALL "Note_on_c, [0-9]+, [0-9]+, 127" opl_notes "${csv}")
string(REGEX REPLACE "Note_on_c, [0-9]+, ([0-9]+), 127" "\\1" opl_notes "${opl_notes}")
if(NOT csv MATCHES "Note_on_c, 0, 69, 100" OR NOT opl_notes STREQUAL "60;64;67"
   OR NOT csv MATCHES "Tempo, 500000")
  message(FATAL_ERROR "the MIDI file lacks the MPU's A4 or the OPL's C4 E4 G4:\n${csv}")
endif()

set(rendered "${MIDI}.wav")
set(patches /etc/timidity/freepats.cfg)
if(NOT EXISTS ${patches})
  message(FATAL_ERROR "${patches} is missing: scripts/setup installs freepats")
endif()
execute_process(COMMAND ${timidity_program} -c ${patches} -Ow -o "${rendered}" "${MIDI}"
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE bad)
execute_process(COMMAND ${sox_program} "${rendered}" -n stat ERROR_VARIABLE stat OUTPUT_QUIET)
if(bad OR NOT stat MATCHES "Maximum amplitude: +([0-9.]+)")
  message(FATAL_ERROR "timidity rendered nothing:\n${out}\n${stat}")
endif()
if(CMAKE_MATCH_1 LESS 0.01)
  message(FATAL_ERROR "the rendered MIDI file is silent:\n${stat}")
endif()
