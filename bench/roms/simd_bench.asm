; Packed-integer and AES loops for the SIMD benchmark, in 16-bit code: the
; benchmark sets CR4.OSFXSR and points the processor at each loop's fixed
; offset. Each pass runs one instruction eight times and a counted branch.
%include "rom.inc"

%macro SIMD_LOOP 2
times %1 - ($ - $$) db 0x90
%%again:
  mov cx, 1000
%%pass:
%rep 8
  %2
%endrep
  dec cx
  jnz %%pass
  jmp %%again
%endmacro

SIMD_LOOP 0x100, {paddd xmm0, xmm1}
SIMD_LOOP 0x200, {pmullw xmm2, xmm3}
SIMD_LOOP 0x300, {pshufb xmm4, xmm5}
SIMD_LOOP 0x400, {aesenc xmm6, xmm7}
SIMD_LOOP 0x500, {paddd mm0, mm1}

start:
  hlt
  jmp start

RESET_VECTOR start
