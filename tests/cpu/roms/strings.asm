; String and port string instructions in real mode: copies, fills,
; compares and scans by both address sizes and directions, the block steps
; of 32-bit addressing, a fault at a segment limit part-way through a
; repeat, and input from a port without a device. Each check prints
; "PASS name" or "FAIL name"; the printing itself is a REP OUTSB.
%include "rom.inc"

; Prints the bytes from %1 to %2 of this image on port 0xE9.
%macro PRINT 2
  mov si, %1
  mov cx, %2 - %1
  mov dx, 0xE9
  cs rep outsb
%endmacro

; "PASS name" when ZF is set, else "FAIL name".
%macro RESULT 1
  cld
  jnz %%fail
  PRINT %%pass, %%pass_end
  jmp %%done
%%fail:
  PRINT %%fail_text, %%fail_end
  jmp %%done
%%pass: db "PASS ", %1, 10
%%pass_end:
%%fail_text: db "FAIL ", %1, 10
%%fail_end:
%%done:
%endmacro

%macro SEGMENTS 2
  mov ax, %1
  mov ds, ax
  mov ax, %2
  mov es, ax
%endmacro

start:
  REAL_MODE_SETUP
  VECTOR 13, gp_handler

; ---------------------------------------------------------------- copies
  SEGMENTS 0, 0
  mov si, text
  mov di, 0x2000
  mov cx, text_end - text
  cs rep movsb
  mov si, text
  mov di, 0x2000
  mov cx, text_end - text
  cs repe cmpsb
  jnz .copy_done
  cmp cx, 0
.copy_done:
  RESULT "rep movsb"

  ; 16 KB of dwords copied in page steps, then compared item by item.
  SEGMENTS 0x1000, 0x1000
  xor di, di
  mov eax, 0x01020304
  mov cx, 0x1000
.fill:
  stosd
  add eax, 0x11111111
  loop .fill
  SEGMENTS 0x1000, 0x2000
  xor esi, esi
  mov edi, 0x10
  mov ecx, 0x1000
  a32 rep movsd
  cmp ecx, 0
  jnz .movsd_done
  cmp esi, 0x4000
  jnz .movsd_done
  cmp edi, 0x4010
  jnz .movsd_done
  xor si, si
  mov di, 0x10
  mov cx, 0x1000
  repe cmpsd
  jnz .movsd_done
  cmp cx, 0
.movsd_done:
  RESULT "a32 rep movsd"

  ; A forward copy one byte up repeats the first byte, across pages.
  SEGMENTS 0x1000, 0x1000
  mov byte [0x500], 0x77
  mov esi, 0x500
  mov edi, 0x501
  mov ecx, 0x1800
  a32 rep movsb
  mov di, 0x500
  mov cx, 0x1801
  mov al, 0x77
  repe scasb
  RESULT "overlapping movsb"

  ; SI wraps within 16 bits and leaves the upper half of ESI alone.
  SEGMENTS 0x1000, 0x2000
  mov byte [0xFFFF], 0x11
  mov byte [0x0000], 0x22
  mov esi, 0x5555FFFF
  mov di, 0x100
  mov cx, 2
  rep movsb
  cmp esi, 0x55550001
  jnz .wrap_done
  cmp word [es:0x100], 0x2211
.wrap_done:
  RESULT "si wraps"

; ----------------------------------------------------------------- fills
  ; Downwards across a page start with 32-bit addressing.
  SEGMENTS 0, 0x3000
  mov byte [es:0x0F00], 0
  mov edi, 0x1100
  mov ecx, 0x200
  mov al, 0xA5
  std
  a32 rep stosb
  cld
  cmp edi, 0x0F00
  jnz .stos_done
  cmp byte [es:0x0F00], 0
  jnz .stos_done
  mov di, 0x0F01
  mov cx, 0x200
  repe scasb
  jnz .stos_done
  cmp cx, 0
.stos_done:
  RESULT "std rep stosb"

; ------------------------------------------------------- compares, scans
  mov ax, cs
  mov es, ax
  mov si, first
  mov di, second
  mov cx, 8
  cs repe cmpsb                   ; stops at the sixth byte
  jz .cmps_bad
  cmp cx, 2
  jnz .cmps_done
  cmp si, first + 6
  jnz .cmps_done
  cmp di, second + 6
  jmp .cmps_done
.cmps_bad:
  cmp cx, 0xFFFF                  ; clears ZF
.cmps_done:
  RESULT "repe cmpsb"

  mov di, first
  mov cx, 8
  mov al, 'd'
  repne scasb                     ; finds the fourth byte
  jnz .scas_done
  cmp cx, 4
  jnz .scas_done
  cmp di, first + 4
.scas_done:
  RESULT "repne scasb"

  ; 5 - 7: borrow, not zero, negative.
  mov ax, 5
  mov di, seven
  scasw
  lahf
  and ah, 0xC1
  cmp ah, 0x81
  RESULT "scasw flags"

  ; A count of 0 reads nothing and keeps the flags.
  mov si, first
  mov di, second
  xor cx, cx
  cmp cx, 1                       ; ZF clear
  cs repe cmpsb
  jz .zero_bad
  cmp si, first
  jnz .zero_done
  cmp di, second
  jmp .zero_done
.zero_bad:
  cmp cx, 1
.zero_done:
  RESULT "count of 0"

  mov ax, 0x1234
  mov si, first
  cs lodsb
  cmp ax, 0x1261
  jnz .lods_done
  cmp si, first + 1
.lods_done:
  RESULT "lodsb"

; ------------------------------------------------------------ port input
  ; No device answers port 0x1234: every byte and word reads all ones.
  SEGMENTS 0, 0x2000
  mov dx, 0x1234
  in ax, dx
  cmp ax, 0xFFFF
  jnz .ins_done
  mov di, 0x200
  mov cx, 16
  rep insb
  mov edi, 0x400
  mov ecx, 0x800
  a32 rep insw                    ; a page of words through the block path
  mov di, 0x200
  mov cx, 16
  mov al, 0xFF
  repe scasb
  jnz .ins_done
  mov di, 0x400
  mov cx, 0x800
  mov ax, 0xFFFF
  repe scasw
.ins_done:
  RESULT "rep insb and insw"

; --------------------------------------------------- fault at the limit
  ; DS based off a page boundary: the copy reaches offset 0xFFFF and
  ; faults at 0x10000 after 8 bytes, with the registers counting them.
  mov byte [ss:0x600], 0
  SEGMENTS 0x1234, 0x2000
  mov esi, 0xFFF8
  xor edi, edi
  mov ecx, 100
fault_ip:
  a32 rep movsb
fault_end:
  xor ax, ax
  mov ds, ax
  cmp byte [0x600], 1
  RESULT "movsb faults at the limit"

  SHUTDOWN

gp_handler:
  mov bp, sp
  cmp word [bp], fault_ip
  jne .skip
  cmp ecx, 92
  jne .skip
  cmp esi, 0x10000
  jne .skip
  cmp edi, 8
  jne .skip
  mov byte [ss:0x600], 1
.skip:
  mov word [bp], fault_end
  iret

text: db "strings in real mode"
text_end:
first: db "abcdefgh"
second: db "abcdeXgh"
seven: dw 7

RESET_VECTOR start
