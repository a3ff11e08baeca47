; Data pages benchmark: 32-bit protected mode with flat segments and no
; paging, a loop whose loads and stores go to four pages in turn through
; DS, as a decompressor's input, output and tables do, so that the one
; page each segment keeps at hand keeps changing.
bits 16
org 0xF0000

start16:
  cli
  o32 lgdt [cs:gdtr - $$]
  mov eax, cr0
  or al, 1
  mov cr0, eax
  jmp dword 0x08:start32

align 8
gdt:
  dq 0
  dq 0x00CF9B000000FFFF
  dq 0x00CF93000000FFFF
gdtr:
  dw 3 * 8 - 1
  dd gdt

bits 32
start32:
  mov ax, 0x10
  mov ds, ax
  mov es, ax
  mov ss, ax
  mov esp, 0x80000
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

  times 0xFFF0 - ($ - $$) db 0xFF
bits 16
  jmp 0xF000:start16 - $$
  times 0x10000 - ($ - $$) db 0xFF
