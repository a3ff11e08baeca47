; A system BIOS for the board devices' test: it programs both interrupt
; controllers, timer counter 0 and the real-time clock's periodic
; interrupt, waits with HLT until the clock's first update (one emulated
; second after power-on), prints how many timer and periodic interrupts came
; in that second to port 0xE9 and ends the run through port 0x8900.
;
; Assemble with: nasm -f bin -i tests/cpu/roms/ -o timer_irq_rom.bin timer_irq_rom.asm

        cpu     386
%include "rom.inc"

IRQ0_COUNT      equ     0x0500          ; words in RAM at 0000:0500
IRQ8_COUNT      equ     0x0502
SECOND_OVER     equ     0x0504          ; set by the clock's update interrupt

start:
        cli
        cld
        REAL_MODE_SETUP
        mov     es, ax

        ; Every vector to a bare IRET, then the two that count.
        ALL_VECTORS ignore
        mov     word [0x08 * 4], irq0
        mov     word [0x70 * 4], irq8
        mov     word [IRQ0_COUNT], 0
        mov     word [IRQ8_COUNT], 0
        mov     byte [SECOND_OVER], 0

        ; Interrupt controllers: IRQ 0, the cascade and IRQ 8 open.
        PIC_SETUP 0xFA, 0xFE

        ; Counter 0: rate generator with count 65536, 18.2 per second.
        mov     al, 0x34
        out     0x43, al
        xor     al, al
        out     0x40, al
        out     0x40, al

        ; Clock: 1024 periodic interrupts per second, and the update
        ; interrupt at the end of each second.
        mov     al, 0x0A
        out     0x70, al
        mov     al, 0x26
        out     0x71, al
        mov     al, 0x0B
        out     0x70, al
        in      al, 0x71
        or      al, 0x50                ; PIE and UIE
        mov     ah, al
        mov     al, 0x0B
        out     0x70, al
        mov     al, ah
        out     0x71, al
        mov     al, 0x0C
        out     0x70, al
        in      al, 0x71

        sti
.wait:
        hlt
        cmp     byte [SECOND_OVER], 0
        je      .wait
        cli

        mov     si, irq0_text
        call    print_text
        mov     ax, [IRQ0_COUNT]
        call    print_number
        mov     si, irq8_text
        call    print_text
        mov     ax, [IRQ8_COUNT]
        call    print_number
        mov     al, 10
        out     0xE9, al

        SHUTDOWN
.halt:
        hlt
        jmp     .halt

        PRINT_ROUTINES

irq0:
        push    ax
        push    ds
        xor     ax, ax
        mov     ds, ax
        cmp     byte [SECOND_OVER], 0
        jne     .eoi
        inc     word [IRQ0_COUNT]
.eoi:
        mov     al, 0x20
        out     0x20, al
        pop     ds
        pop     ax
        iret

irq8:
        push    ax
        push    ds
        xor     ax, ax
        mov     ds, ax
        mov     al, 0x0C                ; reading register C ends the request
        out     0x70, al
        in      al, 0x71
        cmp     byte [SECOND_OVER], 0
        jne     .eoi
        test    al, 0x40                ; periodic
        jz      .update
        inc     word [IRQ8_COUNT]
.update:
        test    al, 0x10                ; update ended
        jz      .eoi
        mov     byte [SECOND_OVER], 1
.eoi:
        mov     al, 0x20
        out     0xA0, al
        out     0x20, al
        pop     ds
        pop     ax
        iret

ignore:
        iret

irq0_text       db      "IRQ0=", 0
irq8_text       db      " IRQ8=", 0

        RESET_VECTOR start
