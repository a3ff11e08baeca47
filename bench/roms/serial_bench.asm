; A guest writing to COM1 as fast as the port takes it: FIFO on, 16 bytes
; per transmitter-empty status, for ever.
%include "rom.inc"

start:
  REAL_MODE_SETUP
  mov dx, 0x3FB
  mov al, 0x80        ; divisor 1: 115200 baud
  out dx, al
  mov dx, 0x3F8
  mov al, 1
  out dx, al
  inc dx
  xor al, al
  out dx, al
  mov dx, 0x3FB
  mov al, 0x03        ; 8 data bits
  out dx, al
  mov dx, 0x3FA
  mov al, 0x07        ; FIFO on and emptied
  out dx, al
  mov bl, 'a'
block:
  mov dx, 0x3FD
idle:
  in al, dx
  test al, 0x20
  jz idle
  mov dx, 0x3F8
  mov cx, 16
  mov al, bl
put:
  out dx, al
  loop put
  inc bl
  cmp bl, 'z' + 1
  jb block
  mov bl, 'a'
  jmp block

RESET_VECTOR start
