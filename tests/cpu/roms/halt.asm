; Halts with interrupts off: only the benchmark stop ends the run.
%include "rom.inc"
start:
  cli
  hlt
  jmp start
RESET_VECTOR start
