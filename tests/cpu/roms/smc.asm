; Self-modifying code: a loop in RAM patches the immediate of its own first
; instruction on every pass, through the same segment each time, and prints
; what that instruction loads.
%include "rom.inc"

start:
  REAL_MODE_SETUP
  mov ax, 0xF000
  mov es, ax
  COPY_TO_RAM prog, prog_end, 0x1000
  mov cx, 5
  jmp 0x0000:0x1000
done:
  PUTC 10
  SHUTDOWN
  hlt

; Runs at 0000:1000.
prog:
  mov al, 'A'                      ; its immediate is at 0000:1001
  out 0xE9, al
  mov si, cx
  mov al, [es:si + table - 1]
  mov [0x1001], al
  loop prog
  jmp 0xF000:done
prog_end:

table: db "vwxyz"

RESET_VECTOR start
