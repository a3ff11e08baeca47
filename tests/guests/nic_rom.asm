; A PCI option ROM for the NE2000 function (10EC:8029): its initialisation
; entry says TAMVU-NIC-ROM and the PCI bus/device/function the firmware
; handed it in AX through port 0xE9, then returns. Its plug-and-play
; header (no boot vectors) makes the firmware call it once, at start-up
; with the function's address, instead of as a legacy ROM at boot. The
; build fixes the checksum in the last byte.
bits 16
org 0

rom_start:
  db 0x55, 0xAA
  db rom_blocks
  jmp init
  times 0x18 - ($ - rom_start) db 0
  dw pcir
  dw pnp
  times 0x20 - ($ - rom_start) db 0

pcir:
  db "PCIR"
  dw 0x10EC, 0x8029
  dw 0                ; vital product data
  dw pcir_end - pcir
  db 0                ; structure revision
  db 0x00, 0x00, 0x02 ; class code: Ethernet controller
  dw rom_blocks
  dw 1                ; revision of the code
  db 0                ; x86 code
  db 0x80             ; the last image
  dw 0
pcir_end:

pnp:
  db "$PnP"
  db 1                ; structure revision
  db 2                ; length in 16-byte units
  dw 0                ; next header
  db 0
  db -(0x24 + 0x50 + 0x6E + 0x50 + 1 + 2 + 2 + 0x14) & 0xFF ; header checksum
  dd 0                ; device identifier
  dw 0, 0             ; manufacturer and product texts: none
  db 2, 0, 0          ; device type: network, Ethernet
  db 0x14             ; indicators: a boot device, read cacheable
  dw 0, 0, 0          ; boot connection, disconnect, bootstrap entry: none
  dw 0, 0

init:
  pushf
  push ax
  push bx
  push cx
  push dx
  push si
  push ds
  mov bx, ax
  mov ax, cs
  mov ds, ax
  mov dx, 0xE9
  mov si, banner
.text:
  lodsb
  test al, al
  jz .hex
  out dx, al
  jmp .text
.hex:
  mov cx, 4
.digit:
  rol bx, 4
  mov al, bl
  and al, 0x0F
  add al, '0'
  cmp al, '9'
  jbe .out
  add al, 'a' - '0' - 10
.out:
  out dx, al
  loop .digit
  mov al, 10
  out dx, al
  pop ds
  pop si
  pop dx
  pop cx
  pop bx
  pop ax
  popf
  retf

banner: db "TAMVU-NIC-ROM bdf=", 0

rom_blocks equ 2
  times rom_blocks * 512 - 1 - ($ - rom_start) db 0
  db 0                ; checksum
