; Filled in by the test: it gives CS a 4 GB limit and starts the code it
; writes at 0000:0500.
%include "rom.inc"
start:
  hlt
RESET_VECTOR start
