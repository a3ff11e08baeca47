; A boot sector for the USB disk: prints USBOK on port 0xE9 and ends the
; run through the shutdown port.
;
; Assemble with: nasm -f bin -i ../../storage/roms/ -o usb_boot.bin usb_boot.asm

%include "boot.inc"

main:
        mov     si, usbok_text
        call    print
        jmp     finish          ; the line's end, then the shutdown

usbok_text:     db      "USBOK", 0

        times   510-($-$$) db 0
        dw      0xAA55
