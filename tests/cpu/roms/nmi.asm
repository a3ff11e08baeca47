; NMIs that arrive while they are blocked wait for the end of the block:
; an NMI raised inside an NMI handler is taken right after its IRET, and
; one raised by an instruction that opens a MOV SS shadow is taken after
; the next instruction. The machine raises an NMI on a write to port 0xF0
; and on a read of the device word at A000:0000 (which reads 0).
%include "rom.inc"

start:
  cli
  REAL_MODE_SETUP
  VECTOR 2, nmi_handler
  mov byte [count], 0
  PUTC 'a'
  out 0xF0, al                    ; taken at once: no block
  PUTC 'b'
  mov ax, 0xA000
  mov es, ax
  xor bx, bx
  mov ss, [es:0]                  ; raises an NMI inside its own shadow
  mov bl, 1
  mov bl, 2
  mov al, [seen_bl]
  add al, '0'
  out 0xE9, al
  PUTC 10
  SHUTDOWN

nmi_handler:
  mov [seen_bl], bl
  inc byte [count]
  mov al, [count]
  add al, '0'
  out 0xE9, al
  cmp byte [count], 1
  jne .done
  out 0xF0, al                    ; blocked until this handler's IRET
  PUTC 'x'
.done:
  iret

count equ 0x600
seen_bl equ 0x601

RESET_VECTOR start
