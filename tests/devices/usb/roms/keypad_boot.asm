; A boot sector for the USB disk that waits for one key through INT 16h:
; it marks 0x500 when it starts waiting, stores the key's scan code at
; 0x501 and its character at 0x502, then ends the run through the
; shutdown port.
bits 16
org 0x7c00
  xor ax, ax
  mov ds, ax
  mov byte [0x500], 0x55
  mov ah, 0
  int 0x16
  mov [0x501], ah
  mov [0x502], al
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
shut: db "Shutdown", 0
times 510-($-$$) db 0
dw 0xaa55
