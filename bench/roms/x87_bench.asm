; x87 loops for the x87 benchmark: each starts at a fixed offset, where the
; benchmark points the processor, loads its operands and then repeats one
; instruction, or a pair where one alone would overflow, vanish or settle
; on an exact value, 16 to a pass and one jump back.
%include "rom.inc"

%macro TIMES16 1+
%rep 16
  %1
%endrep
%endmacro

; ST0 grows by ST1 = 1.
times 0x100 - ($ - $$) db 0x90
fadd_loop:
  fninit
  fld1
  fldz
.again:
  TIMES16 fadd st0, st1
  jmp .again

; ST0 times 3, then times 1/3 (inexact): it stays near 1.
times 0x200 - ($ - $$) db 0x90
fmul_loop:
  fninit
  fld dword [cs:third]
  fld dword [cs:three]
  fld1
.again:
%rep 8
  fmul st0, st1
  fmul st0, st2
%endrep
  jmp .again

; The same with FDIV: by 3, then by 1/3.
times 0x300 - ($ - $$) db 0x90
fdiv_loop:
  fninit
  fld dword [cs:third]
  fld dword [cs:three]
  fld1
.again:
%rep 8
  fdiv st0, st1
  fdiv st0, st2
%endrep
  jmp .again

; x = sqrt(x) + 1, which tends to the irrational 2.618...
times 0x400 - ($ - $$) db 0x90
fsqrt_loop:
  fninit
  fld1
  fld1
.again:
%rep 8
  fsqrt
  fadd st0, st1
%endrep
  jmp .again

; x = sin(x) + 1, which tends to 1.935...
times 0x500 - ($ - $$) db 0x90
fsin_loop:
  fninit
  fld1
  fld1
.again:
%rep 8
  fsin
  fadd st0, st1
%endrep
  jmp .again

; The operands of the multiply and divide loops.
times 0x600 - ($ - $$) db 0x90
three: dd 3.0
third: dd 0.33333334

start:
  jmp fadd_loop
RESET_VECTOR start
