; Real-mode exceptions and software interrupts through the vector table:
; #UD pushes the address of the faulting instruction, INT n the address
; after it, and IRET returns with the flags restored.
%include "rom.inc"

start:
  REAL_MODE_SETUP
  VECTOR 6, ud_handler
  VECTOR 0x21, int_handler
  sti
faulting:
  ud2
  PUTC 'a'
  int 0x21
after_int:
  PUTC 'b'
  pushf
  mov bp, sp
  test word [bp], 0x200           ; IRET gave IF back
  jz bad
  add sp, 2
  PUTC 10
  SHUTDOWN
bad:
  PUTC '!'
  SHUTDOWN

ud_handler:
  mov bp, sp
  cmp word [bp], faulting         ; a fault points at the instruction
  jne bad
  pushf
  test word [bp - 2], 0x200       ; delivery clears IF
  jnz bad
  add sp, 2
  PUTC 'U'
  add word [bp], 2                ; step over UD2
  iret

int_handler:
  mov bp, sp
  cmp word [bp], after_int        ; INT n points after the instruction
  jne bad
  PUTC 'I'
  iret

RESET_VECTOR start
