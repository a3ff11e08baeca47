; System management mode from a real-mode program. The test machine raises
; an SMI when port 0xB2 is written, as the chipset's APM control port does.
; The handler at SMBASE + 0x8000 checks the save area, relocates SMBASE to
; 0x50000, changes the saved EBX and, through the local APIC (reachable
; with the 4 GB data segments of SMM), sends itself a second SMI, which
; waits for RSM and enters the relocated handler. That one sends an NMI,
; which waits for its RSM.
; Expected output: U (RSM outside SMM), S (first entry), R (relocated
; entry), N (the NMI), B (registers back from the save area).
%include "rom.inc"

APIC_ICR_LO equ 0xFEE00300

start:
  REAL_MODE_SETUP
  VECTOR 2, nmi_handler
  VECTOR 6, ud_handler
  rsm                             ; not in SMM: #UD
  mov ax, 0x3800                  ; SMBASE 0x30000 + 0x8000
  mov ds, ax
  COPY_TO_RAM smm_handler, smm_handler_end, 0
  mov ax, 0x5800                  ; the relocated SMBASE 0x50000 + 0x8000
  mov ds, ax
  COPY_TO_RAM smm_handler, smm_handler_end, 0
  xor ax, ax
  mov ds, ax
  mov esi, 0x13579BDF
  xor ebx, ebx
  out 0xB2, al                    ; SMI at the next instruction boundary
  cmp ebx, 0xC0DE                 ; the value the handler left in the save area
  jne bad
  cmp esi, 0x13579BDF
  jne bad
  mov ax, ds                      ; segments are back too
  test ax, ax
  jnz bad
  PUTC 'B'
  PUTC 10
  SHUTDOWN
bad:
  PUTC '!'
  PUTC 10
  SHUTDOWN

ud_handler:
  mov bp, sp
  add word [bp], 2                ; step over RSM
  PUTC 'U'
  iret

nmi_handler:
  PUTC 'N'
  iret

; Runs at SMBASE + 0x8000 with CS based at SMBASE: only relative jumps and
; CS-relative save-area offsets.
smm_handler:
  cmp dword [cs:0xFEFC], 0x20000  ; revision identifier
  jne .bad
  mov eax, [cs:0xFEF8]            ; SMBASE
  cmp eax, 0x30000
  jne .relocated
  cmp dword [cs:0xFFF0], 0        ; saved EIP: just after the OUT
  je .bad
  PUTC 'S'
  mov dword [cs:0xFEF8], 0x50000  ; the next entry saves at 0x5FE00
  mov dword [cs:0xFFDC], 0xC0DE   ; saved EBX
  mov dword [dword APIC_ICR_LO], 0x80200  ; SMI to all including self
  rsm
.relocated:
  cmp eax, 0x50000
  jne .bad
  PUTC 'R'
  mov dword [dword APIC_ICR_LO], 0x80400  ; NMI to all including self
  rsm
.bad:
  PUTC '?'
  rsm
smm_handler_end:

RESET_VECTOR start
