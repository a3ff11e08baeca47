; Paging benchmark: 32-bit protected mode with 4 KB pages, a loop that
; reads one dword from each of 2048 pages in turn, more than the TLB holds,
; so that every read walks the page tables.
%include "flat32.inc"

PD equ 0x100000
PT equ 0x101000                   ; four tables: 0-16 MB identity

FLAT32_START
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

FLAT32_RESET_VECTOR
