; A floppy boot sector that runs the Cirrus checks (cirrus_checks.inc)
; under the VGA BIOS that the system BIOS has started, then halts, so the
; text snapshot check can end the run.
;
; Assemble with: nasm -f bin -i roms/ -o cirrus_boot.img cirrus_boot.asm

        bits    16
        org     0x7C00

start:
        cli
        jmp     0:.flat
.flat:
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, 0x7C00
        sti
        cld
        call    cirrus_checks
halt:
        hlt
        jmp     halt

%include "cirrus_checks.inc"

        times   510 - ($ - $$) db 0
        dw      0xAA55
        times   1474560 - ($ - $$) db 0
