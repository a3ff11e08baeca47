; Local APIC interrupts into a real-mode program. An SMI (port 0xB2 in the
; test machine) lets the SMM handler widen the saved DS limit to 4 GB, so
; that after RSM the program reaches the APIC's register page at
; 0xFEE00000 with 32-bit offsets. The periodic APIC timer then interrupts
; three times through the vector table, each handler ending with an EOI;
; a self-IPI waits while the task priority holds its class back.
; Expected output: TTT (timer), I (the self-IPI after the TPR drops).
%include "rom.inc"

APIC equ 0xFEE00000
TIMER_COUNT equ 0x500
IPI_COUNT equ 0x501

start:
  REAL_MODE_SETUP
  VECTOR 0x40, timer_handler
  VECTOR 0x41, ipi_handler
  VECTOR 0xFF, spurious_handler
  mov byte [TIMER_COUNT], 0
  mov byte [IPI_COUNT], 0
  mov ax, 0x3800
  mov ds, ax
  COPY_TO_RAM smm_handler, smm_handler_end, 0
  xor ax, ax
  mov ds, ax
  out 0xB2, al                    ; SMI: DS comes back with a 4 GB limit

  mov dword [dword APIC + 0xF0], 0x1FF     ; software enabled, spurious 0xFF
  mov dword [dword APIC + 0x3E0], 0xB      ; divide by 1
  mov dword [dword APIC + 0x320], 0x20040  ; periodic, vector 0x40
  mov dword [dword APIC + 0x380], 1000
  sti
.wait:
  hlt
  cmp byte [TIMER_COUNT], 3
  jb .wait
  cli
  mov dword [dword APIC + 0x380], 0        ; stops the timer
  test dword [dword APIC + 0x120], 1       ; 0x40 no longer in service
  jnz bad

  mov dword [dword APIC + 0x80], 0x40      ; TPR: class 4 and below wait
  mov dword [dword APIC + 0x300], 0x40041  ; self-IPI, vector 0x41
  sti
  nop
  nop
  cmp byte [IPI_COUNT], 0
  jne bad
  mov dword [dword APIC + 0x80], 0         ; taken at the next boundary
  nop
  cmp byte [IPI_COUNT], 1
  jne bad
  PUTC 10
  SHUTDOWN
bad:
  PUTC '!'
  PUTC 10
  SHUTDOWN

timer_handler:
  push ax
  inc byte [TIMER_COUNT]
  PUTC 'T'
  mov dword [dword APIC + 0xB0], 0         ; EOI
  pop ax
  iret

ipi_handler:
  push ax
  inc byte [IPI_COUNT]
  PUTC 'I'
  mov dword [dword APIC + 0xB0], 0
  pop ax
  iret

spurious_handler:
  push ax
  PUTC '?'
  pop ax
  iret

; At SMBASE + 0x8000: the saved DS limit becomes 4 GB.
smm_handler:
  mov dword [cs:0xFF30], 0xFFFFFFFF
  rsm
smm_handler_end:

RESET_VECTOR start
