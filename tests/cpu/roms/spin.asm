; Spins with interrupts off: only the benchmark stop ends the run.
%include "rom.inc"
start:
  cli
  jmp $
RESET_VECTOR start
