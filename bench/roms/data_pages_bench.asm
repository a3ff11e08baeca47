; Data pages benchmark: 32-bit protected mode with flat segments and no
; paging, a loop whose loads and stores go to four pages in turn through
; DS, as a decompressor's input, output and tables do, so that the one
; page each segment keeps at hand keeps changing.
%include "flat32.inc"

FLAT32_START
.again:
  mov esi, 0x100000               ; input
  mov edi, 0x200000               ; output
  mov ebx, 0x300000               ; table
  mov ecx, 1024
.step:
  mov eax, [esi]
  movzx edx, byte [ebx + 5]
  add eax, edx
  mov [edi], eax
  mov dx, [ebx + 0x1002]
  mov [ebx + 0x1004], dx
  add esi, 4
  add edi, 4
  dec ecx
  jnz .step
  jmp .again

FLAT32_RESET_VECTOR
