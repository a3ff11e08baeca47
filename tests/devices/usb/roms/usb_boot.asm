; A boot sector for the USB disk: prints USBOK on port 0xE9 and ends the
; run through the shutdown port.
bits 16
org 0x7c00
  xor ax, ax
  mov ds, ax
  mov si, msg
.next:
  lodsb
  or al, al
  jz .done
  out 0xe9, al
  jmp .next
.done:
  mov dx, 0x8900
  mov si, shut
.s:
  lodsb
  or al, al
  jz .h
  out dx, al
  jmp .s
.h:
  hlt
  jmp .h
msg: db "USBOK", 10, 0
shut: db "Shutdown", 0
times 510-($-$$) db 0
dw 0xaa55
