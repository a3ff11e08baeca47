; Packed-integer and AES loops for the SIMD benchmark, in 16-bit code: the
; benchmark sets CR4.OSFXSR and points the processor at each loop's fixed
; offset. Each pass runs one instruction (or a pair) eight times and a
; counted branch.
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

; The floating-point loops first set their operands, in every lane, to
; ordinary numbers from integers, so that no lane takes a special-value
; path: a sum that grows until it stops changing (inexact), and products
; and quotients by 3 and by 1/3 in turn, which stay near where they start.
%macro FP_LOOP 3
times %1 - ($ - $$) db 0x90
  mov eax, 3
  cvtsi2sd xmm7, eax
  cvtsi2ss xmm6, eax
  mov eax, 7
  cvtsi2sd xmm3, eax
  cvtsi2ss xmm1, eax
  cvtsi2ss xmm5, eax
  mov eax, 1
  cvtsi2sd xmm4, eax
  cvtsi2ss xmm0, eax
  %2
%%again:
  mov cx, 1000
%%pass:
%rep 8
  %3
%endrep
  dec cx
  jnz %%pass
  jmp %%again
%endmacro

%macro ADDPS_SETUP 0
  shufps xmm6, xmm6, 0
  shufps xmm1, xmm1, 0
  movaps xmm0, xmm6
%endmacro
%macro MULPD_SETUP 0
  unpcklpd xmm7, xmm7
  unpcklpd xmm4, xmm4
  divpd xmm4, xmm7
  unpcklpd xmm3, xmm3
  movapd xmm2, xmm3
%endmacro
%macro MULPD_PAIR 0
  mulpd xmm2, xmm7
  mulpd xmm2, xmm4
%endmacro
%macro DIVSS_SETUP 0
  divss xmm0, xmm6
  movss xmm4, xmm5
%endmacro
%macro DIVSS_PAIR 0
  divss xmm4, xmm6
  divss xmm4, xmm0
%endmacro

SIMD_LOOP 0x100, {paddd xmm0, xmm1}
SIMD_LOOP 0x200, {pmullw xmm2, xmm3}
SIMD_LOOP 0x300, {pshufb xmm4, xmm5}
SIMD_LOOP 0x400, {aesenc xmm6, xmm7}
SIMD_LOOP 0x500, {paddd mm0, mm1}
FP_LOOP 0x600, ADDPS_SETUP, {addps xmm0, xmm1}
FP_LOOP 0x700, MULPD_SETUP, MULPD_PAIR
FP_LOOP 0x800, DIVSS_SETUP, DIVSS_PAIR
FP_LOOP 0x900, {}, {cvttsd2si eax, xmm7}

start:
  hlt
  jmp start

RESET_VECTOR start
