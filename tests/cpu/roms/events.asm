; Interrupt requests between instructions: a request that arrives while IF
; is clear waits; after STI one more instruction runs before it is taken;
; a halted processor wakes for the next one. The test raises the requests
; from timers through the local APIC: vector 0x40, then 0x51 (the first
; gets no EOI, so the second is of a higher priority class).
%include "rom.inc"

start:
  REAL_MODE_SETUP
  VECTOR 0x40, first_handler
  VECTOR 0x51, wake_handler
  cli
  mov cx, 1000                    ; the first request arrives meanwhile
delay:
  loop delay
  mov al, 'S'
  sti
  out 0xE9, al                    ; runs before the pending interrupt
  hlt                             ; wakes for the second request
  PUTC '!'
  SHUTDOWN

first_handler:
  push ax
  PUTC 'I'
  pop ax
  iret

wake_handler:
  PUTC 'W'
  PUTC 10
  SHUTDOWN

RESET_VECTOR start
