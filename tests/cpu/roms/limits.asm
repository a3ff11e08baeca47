; The segment caches never skip a limit check: with DS based off a page
; boundary, a cached access near the top of the 64 KB limit must not let
; an access past the limit in the same page through. A read-for-write of
; ROM leaves the ROM as it was, also when repeated.
%include "rom.inc"

start:
  REAL_MODE_SETUP
  VECTOR 13, gp_handler
  mov ax, 0x1234                  ; base 0x12340
  mov ds, ax
  mov al, [0xFFF8]                ; page 0x22000, partly beyond the limit
  mov al, [0xFFF0]
fault_start:
  a32 mov al, [dword 0x10000]     ; the same page, past the limit
fault_end:
  PUTC 'R'
  add byte [cs:rom_byte], 1
  add byte [cs:rom_byte], 1
  mov al, [cs:rom_byte]
  out 0xE9, al
  PUTC 10
  SHUTDOWN

gp_handler:
  PUTC 'G'
  mov bp, sp
  add word [bp], fault_end - fault_start
  iret

rom_byte: db 'x'

RESET_VECTOR start
