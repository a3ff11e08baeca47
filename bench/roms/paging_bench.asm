; Paging benchmark: 32-bit protected mode with 4 KB pages, a loop that
; reads one dword from each of 2048 pages in turn, more than the TLB holds,
; so that every read walks the page tables.
bits 16
org 0xF0000

PD equ 0x100000
PT equ 0x101000                   ; four tables: 0-16 MB identity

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
  xor eax, eax
.pte:
  mov ebx, eax
  shl ebx, 12
  or ebx, 3
  mov [PT + eax * 4], ebx
  inc eax
  cmp eax, 4096
  jb .pte
  xor eax, eax
.pde:
  mov ebx, eax
  shl ebx, 12
  add ebx, PT | 3
  mov [PD + eax * 4], ebx
  inc eax
  cmp eax, 4
  jb .pde
  mov eax, PD
  mov cr3, eax
  mov eax, cr0
  or eax, 0x80000000
  mov cr0, eax
.again:
  mov esi, 0x400000
  mov ecx, 2048
.touch:
  mov eax, [esi]
  add esi, 4096
  dec ecx
  jnz .touch
  jmp .again

  times 0xFFF0 - ($ - $$) db 0xFF
bits 16
  jmp 0xF000:start16 - $$
  times 0x10000 - ($ - $$) db 0xFF
