; A system BIOS for the host-port devices' test. It waits with HLT for a key
; from the keyboard controller (the test types one), echoes its scancode to
; port 0xE9 as "K" and two hex digits, sends "S" through COM1 in loopback and
; echoes what comes back, prints "P" through LPT1, and ends the run through
; port 0x8900.
;
; Assemble with: nasm -f bin -i tests/cpu/roms/ -o ports_rom.bin ports_rom.asm

        cpu     386
%include "rom.inc"

KEY_BYTE        equ     0x0500          ; the scancode, in RAM at 0000:0500
KEY_SEEN        equ     0x0501

start:
        cli
        cld
        REAL_MODE_SETUP
        ALL_VECTORS ignore
        mov     word [0x09 * 4], irq1
        mov     byte [KEY_SEEN], 0

        ; The master interrupt controller at vector 8, only IRQ 1 open.
        mov     al, 0x11
        out     0x20, al
        mov     al, 0x08
        out     0x21, al
        mov     al, 0x04
        out     0x21, al
        mov     al, 0x01
        out     0x21, al
        mov     al, 0xFD
        out     0x21, al

        mov     al, 'R'                 ; ready for the key
        out     0xE9, al
        sti
.wait_key:
        hlt
        cmp     byte [KEY_SEEN], 0
        je      .wait_key
        cli
        mov     al, 'K'
        out     0xE9, al
        mov     al, [KEY_BYTE]
        call    put_hex

        ; COM1: 115200 baud, 8 data bits, loopback.
        mov     dx, 0x3FB
        mov     al, 0x80
        out     dx, al
        mov     dx, 0x3F8
        mov     al, 1
        out     dx, al
        inc     dx
        xor     al, al
        out     dx, al
        mov     dx, 0x3FB
        mov     al, 0x03
        out     dx, al
        mov     dx, 0x3FC
        mov     al, 0x10
        out     dx, al
        mov     dx, 0x3F8
        mov     al, 'S'
        out     dx, al
        mov     dx, 0x3FD
        mov     ecx, 1000000
.wait_rx:
        in      al, dx
        test    al, 0x01
        jnz     .got_rx
        dec     ecx
        jnz     .wait_rx
        mov     al, '-'
        jmp     .echo_rx
.got_rx:
        mov     dx, 0x3F8
        in      al, dx
.echo_rx:
        out     0xE9, al

        ; LPT1: data, then strobe up and down with select in and init.
        mov     dx, 0x378
        mov     al, 'P'
        out     dx, al
        mov     dx, 0x37A
        mov     al, 0x0D
        out     dx, al
        mov     al, 0x0C
        out     dx, al
        mov     dx, 0x379
        in      al, dx
        test    al, 0x40
        mov     al, 'A'                 ; acknowledged
        jz      .acked
        mov     al, 'N'
.acked:
        out     0xE9, al

        SHUTDOWN
.halt:
        hlt
        jmp     .halt

irq1:
        push    ax
        in      al, 0x60
        mov     [KEY_BYTE], al
        mov     byte [KEY_SEEN], 1
        mov     al, 0x20
        out     0x20, al
        pop     ax
        iret

ignore:
        iret

; AL as two hex digits to port 0xE9.
put_hex:
        push    ax
        shr     al, 4
        call    put_digit
        pop     ax
        and     al, 0x0F
put_digit:
        add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 'A' - '9' - 1
.out:
        out     0xE9, al
        ret

        RESET_VECTOR start
