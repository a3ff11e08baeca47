; A system BIOS for the x87 error-reporting test: an unmasked division by
; zero, taken at the next FWAIT, reaches the processor as IRQ 13 through
; both interrupt controllers while CR0.NE is clear (the handler ends the
; request by writing port 0xF0), and as #MF (vector 16) once CR0.NE is set,
; with no IRQ 13 then. It prints what it counted to port 0xE9 and ends the
; run through port 0x8900.
;
; Assemble with: nasm -f bin -i tests/cpu/roms/ -o x87_error_rom.bin x87_error_rom.asm

        cpu     686
%include "rom.inc"

IRQ13_COUNT     equ     0x0500          ; words in RAM at 0000:0500
MF_COUNT        equ     0x0502
CW              equ     0x0504          ; a control word to load
SW              equ     0x0506          ; a status word stored

start:
        cli
        cld
        REAL_MODE_SETUP
        mov     es, ax

        ; Every vector to a bare IRET, then the two that count.
        ALL_VECTORS ignore
        mov     word [0x10 * 4], math_fault
        mov     word [0x75 * 4], irq13
        mov     word [IRQ13_COUNT], 0
        mov     word [MF_COUNT], 0

        ; Interrupt controllers: only the cascade and IRQ 13 (line 5 of the
        ; second) unmasked.
        PIC_SETUP 0xFB, 0xDF

        ; The unit on (EM and TS clear, MP set), errors reported externally.
        mov     eax, cr0
        and     eax, ~0x2C
        or      eax, 0x02
        mov     cr0, eax

        call    divide_by_zero
        sti
        fwait                           ; raises IRQ 13 and goes on
        nop
        nop
        cli
        fnstsw  [SW]                    ; the handler has cleared the flags
        mov     si, irq13_text
        call    print_text
        mov     ax, [IRQ13_COUNT]
        call    print_number
        mov     si, sw_text
        call    print_text
        mov     ax, [SW]
        and     ax, 0x80FF
        call    print_number

        ; Errors reported as #MF.
        mov     eax, cr0
        or      eax, 0x20
        mov     cr0, eax
        call    divide_by_zero
        sti
        fwait                           ; #MF, then again once cleared
        nop
        nop
        cli
        mov     si, mf_text
        call    print_text
        mov     ax, [MF_COUNT]
        call    print_number
        mov     si, still_irq13_text
        call    print_text
        mov     ax, [IRQ13_COUNT]
        call    print_number
        mov     al, 10
        out     0xE9, al

        SHUTDOWN
.halt:
        hlt
        jmp     .halt

; 1 / 0 with the division-by-zero exception unmasked: the flag and ES stay
; pending, the stack keeps both operands.
divide_by_zero:
        fninit
        mov     word [CW], 0x037B
        fldcw   [CW]
        fld1
        fldz
        fdivp   st1, st0
        ret

        PRINT_ROUTINES

irq13:
        push    ax
        push    ds
        xor     ax, ax
        mov     ds, ax
        inc     word [IRQ13_COUNT]
        fnclex
        out     0xF0, al                ; ends the request
        mov     al, 0x20
        out     0xA0, al
        out     0x20, al
        pop     ds
        pop     ax
        iret

; The fault returns to the FWAIT, which then finds nothing pending.
math_fault:
        push    ds
        push    ax
        xor     ax, ax
        mov     ds, ax
        inc     word [MF_COUNT]
        fnclex
        pop     ax
        pop     ds
        iret

ignore:
        iret

irq13_text      db      "IRQ13=", 0
sw_text         db      " SW=", 0
mf_text         db      " MF=", 0
still_irq13_text db     " IRQ13=", 0

        RESET_VECTOR start
