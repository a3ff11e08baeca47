; An instruction that crosses a page end: MOV AX, imm16 at 0000:1FFE has its
; immediate's high byte on the next page. The loop rewrites both immediate
; bytes, one on each page, and must see both changes.
%include "rom.inc"

start:
  REAL_MODE_SETUP
  COPY_TO_RAM prog, prog_end, 0x1FFB
  jmp 0x0000:0x1FFB
done:
  PUTC 10
  SHUTDOWN
  hlt

; Runs at 0000:1FFB.
prog:
  mov cx, 3                        ; 1FFB
again:
  mov ax, 0x4241                   ; 1FFE-2000: 'A', 'B'
  out 0xE9, al
  mov al, ah
  out 0xE9, al
  mov al, [0x1FFF]
  mov ah, [0x2000]
  mov [0x2000], al                 ; swap the two immediate bytes
  mov [0x1FFF], ah
  loop again
  jmp 0xF000:done
prog_end:

RESET_VECTOR start
