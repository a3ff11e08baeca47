; Integer loops for the processor benchmark: register arithmetic, logic,
; shifts, compares, memory loads and stores, and a taken branch per pass.
%include "rom.inc"

start:
  REAL_MODE_SETUP
outer:
  mov eax, 12345
  mov ebx, 0
  mov edx, 1000
inner:
  add ebx, eax
  xor eax, ebx
  shl eax, 3
  mov [0x500], ebx
  mov esi, [0x500]
  sub esi, edx
  and esi, 0xFFFF
  or edi, esi
  cmp edx, 500
  sub edx, 1
  jnz inner
  jmp outer

RESET_VECTOR start
