; Repeated string instructions for the string benchmark: each loop starts
; at a fixed offset, where the benchmark points the processor.
%include "rom.inc"

; 16 KB copies item by item (16-bit addressing has no block steps).
times 0x100 - ($ - $$) db 0x90
copy_items:
  xor ax, ax
  mov ds, ax
  mov es, ax
.again:
  mov si, 0x1000
  mov di, 0x8000
  mov cx, 0x1000
  rep movsd
  jmp .again

; The same copies in page steps.
times 0x200 - ($ - $$) db 0x90
copy_blocks:
  xor ax, ax
  mov ds, ax
  mov es, ax
.again:
  mov esi, 0x1000
  mov edi, 0x8000
  mov ecx, 0x1000
  a32 rep movsd
  jmp .again

; 16 KB fills in page steps.
times 0x300 - ($ - $$) db 0x90
fill_blocks:
  xor ax, ax
  mov es, ax
.again:
  mov edi, 0x8000
  mov ecx, 0x4000
  a32 rep stosb
  jmp .again

; Word input from a port without a device, in page steps.
times 0x400 - ($ - $$) db 0x90
input_blocks:
  xor ax, ax
  mov es, ax
  mov dx, 0x1234
.again:
  mov edi, 0x8000
  mov ecx, 0x2000
  a32 rep insw
  jmp .again

start:
  jmp copy_items
RESET_VECTOR start
