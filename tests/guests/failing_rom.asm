; A system BIOS that says three lines on COM1 and then goes wrong in the
; way its build names (-DEND=...), for the runner's own tests:
;   halt   halts with interrupts off (only the instruction bound ends it)
;   spin   loops with interrupts off
;   fault  faults with an empty interrupt table: the #GP, then the double
;          fault, cannot be delivered either (a triple fault)
%include "rom.inc"

COM1 equ 0x3F8

start:
  cli
  REAL_MODE_SETUP
  ; 115200 baud, 8 data bits, no parity, 1 stop bit
  mov dx, COM1 + 3
  mov al, 0x80
  out dx, al
  mov dx, COM1
  mov al, 1
  out dx, al
  inc dx
  xor al, al
  out dx, al
  mov dx, COM1 + 3
  mov al, 3
  out dx, al
  mov si, words
  call say

%ifidn END, halt
.stop:
  cli
  hlt
  jmp .stop
%elifidn END, spin
  jmp $
%elifidn END, fault
  lidt [cs:empty_idt]
  int3
  jmp $
%else
  %error "END must be halt, spin or fault"
%endif

; Writes cs:si (NUL-terminated) to COM1, each byte once the transmitter
; holding register is free.
say:
  mov al, [cs:si]
  test al, al
  jz .done
  mov ah, al
  mov dx, COM1 + 5
.busy:
  in al, dx
  test al, 0x20
  jz .busy
  mov dx, COM1
  mov al, ah
  out dx, al
  inc si
  jmp say
.done:
  ret

empty_idt:
  dw 0
  dd 0

words:
  db "TAMVU-GUEST started", 13, 10
  db "TAMVU-GUEST working", 13, 10
  db "TAMVU-GUEST last words", 13, 10, 0

RESET_VECTOR start
