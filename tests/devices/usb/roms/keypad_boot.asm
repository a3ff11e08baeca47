; A boot sector for the USB disk that waits for one key through INT 16h:
; it marks 0x500 when it starts waiting, stores the key's scan code at
; 0x501 and its character at 0x502, then ends the run through the
; shutdown port.
;
; Assemble with: nasm -f bin -i ../../storage/roms/ -o keypad_boot.bin keypad_boot.asm

%include "boot.inc"

main:
        mov     byte [0x500], 0x55
        mov     ah, 0
        int     0x16
        mov     [0x501], ah
        mov     [0x502], al
        jmp     finish

        times   510-($-$$) db 0
        dw      0xAA55
