; Loops of moves, stack operations and branches for the data-movement
; benchmark, in 32-bit code: the benchmark gives CS a 32-bit default size
; and points the processor at each loop's fixed offset.
%include "rom.inc"

bits 32

; Loads, stores, extensions, LEA, XCHG, an untaken Jcc and a jump back.
times 0x100 - ($ - $$) db 0x90
moves:
  mov esi, 0x40000
.again:
  mov ecx, [esi]
  mov [esi + 4], ecx
  movzx edx, byte [esi]
  lea edi, [esi + edx * 4 + 8]
  mov eax, ecx
  mov eax, 0
  xchg ebx, eax
  test eax, eax
  jnz .again                       ; never taken: EAX is 0
  jmp .again

; PUSH, POP, CALL and RET.
times 0x200 - ($ - $$) db 0x90
stack:
  mov esp, 0x80000
.again:
  push eax
  push ebx
  call .sub
  pop ebx
  pop eax
  push 1
  pop edx
  jmp .again
.sub:
  ret

; A counted loop: a taken Jcc on every pass leaves the trace.
times 0x300 - ($ - $$) db 0x90
branches:
.again:
  dec edi
  jnz .again
  jmp .again

bits 16
RESET_VECTOR moves
