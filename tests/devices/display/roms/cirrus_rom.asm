; A 64 KB system BIOS for the Cirrus adapter on the ISA bus, where no PCI
; firmware starts the VGA BIOS: it points every interrupt vector at an
; IRET, shadows the VGA BIOS at 0xC0000 into RAM through the i440FX's PAM
; registers (the VGA BIOS keeps its variables in its own segment), calls its
; entry at C000:0003 with AX = 0xFFFF (no PCI function), runs the Cirrus
; checks (cirrus_checks.inc) and halts, so the text snapshot check can end
; the run.
;
; Assemble with: nasm -f bin -i roms/ -o cirrus_rom.bin cirrus_rom.asm

        bits    16
        org     0

start:
        cli
        cld
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, 0x7000
        xor     di, di
        mov     cx, 256
.vector:
        mov     word [di], iret_stub
        mov     word [di + 2], 0xF000
        add     di, 4
        loop    .vector
        mov     di, 0x400               ; an empty BIOS data area
        xor     ax, ax
        mov     cx, 128
        rep     stosw

        ; PAM registers 0x5A-0x5B of the host bridge: 0xC0000-0xCBFFF
        ; first "read ROM, write RAM" for the copy, then RAM both ways.
        mov     al, 0x22
        call    set_pam
        push    ds
        push    es
        mov     ax, 0xC000
        mov     ds, ax
        mov     es, ax
        xor     si, si
        xor     di, di
        mov     cx, 0x6000
        rep     movsw
        pop     es
        pop     ds
        mov     al, 0x33
        call    set_pam

        mov     ax, 0xFFFF
        call    0xC000:0x0003
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        sti
        call    cirrus_checks
halt:
        hlt
        jmp     halt

; al: the nibbles of register 0x5A and the low nibble of 0x5B.
set_pam:
        mov     bl, al
        mov     eax, 0x80000058
        mov     dx, 0xCF8
        out     dx, eax
        mov     dx, 0xCFE
        mov     al, bl
        out     dx, al
        inc     dx
        and     al, 0x0F
        out     dx, al
        ret

iret_stub:
        iret

%include "cirrus_checks.inc"

        times   0xFFF0 - ($ - $$) db 0
        jmp     0xF000:start
        times   0x10000 - ($ - $$) db 0
