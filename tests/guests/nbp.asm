; The network boot program of the iPXE test: iPXE loads it by TFTP to
; 0000:7C00 and jumps to it in real mode. It reports through port 0xE9
; the text at its end, past the first TFTP blocks, so that the words only
; come out right when every block arrived in order; then it halts.
bits 16
org 0x7C00

start:
  cli
  xor ax, ax
  mov ds, ax
  mov dx, 0xE9
  mov si, marker
.next:
  lodsb
  test al, al
  jz .done
  out dx, al
  jmp .next
.done:
  hlt
  jmp .done

  times 2900 - ($ - start) db 0x5A
marker: db "TAMVU-NBP-OK loaded by TFTP", 10, 0
