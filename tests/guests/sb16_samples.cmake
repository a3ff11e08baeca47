# The samples the Linux guest wrote to /dev/dsp are in the card's raw wave
# file, in order: -DSAMPLES=file -DEXPECTED=file. Linux's snd-sb16 plays
# on the 16-bit channel when it has one, so its sound layer widens 8-bit
# unsigned samples to 16-bit unsigned ones (the sample as the high byte);
# either form counts.
file(READ "${EXPECTED}" expected HEX)
if(NOT EXISTS "${SAMPLES}")
  message(FATAL_ERROR "the card wrote no wave file ${SAMPLES}")
endif()
file(READ "${SAMPLES}" samples HEX)
string(LENGTH "${samples}" length)
math(EXPR length "${length} / 2")
string(REGEX REPLACE "(..)" "00\\1" wide "${expected}")
set(found FALSE)
foreach(form expected wide)
  string(FIND "${samples}" "${${form}}" at)
  if(at GREATER -1)
    math(EXPR half_byte "${at} % 2")
    if(half_byte EQUAL 0)
      set(found TRUE)
    endif()
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "the ${length} bytes of ${SAMPLES} do not hold the guest's samples")
endif()
