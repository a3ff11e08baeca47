; A system BIOS for the sound card's test: it plays one second of a 440 Hz
; sine at 22050 Hz by DMA, 8-bit on channel 1 or (assembled with
; -DWIDE) 16-bit on channel 5, waits for the end-of-block interrupt on
; IRQ 5, sends an A4 through the MPU-401 in UART mode around the tone and
; plays a short tune through the OPL registers. It prints "SB16 OK" to port
; 0xE9, or what failed, and ends the run through port 0x8900.
;
; Assemble with: nasm -f bin -i tests/cpu/roms/ -i tests/devices/sound/roms/
;     -o sb16_tone.bin sb16_tone.asm

        cpu     386
%include "rom.inc"
%include "sb16.inc"

IRQ_COUNT       equ     0x0500          ; word in RAM at 0000:0500
SAMPLES         equ     22050
BUFFER_SEG      equ     0x2000          ; the samples at 0x20000
K               equ     8214            ; the oscillator's step for 440 Hz

start:
        cli
        cld
        REAL_MODE_SETUP
        ALL_VECTORS ignore
        VECTOR  0x0D, irq5
        mov     word [IRQ_COUNT], 0

        ; Interrupt controllers: only IRQ 5 open.
        PIC_SETUP 0xDF, 0xFF

        DSP_RESET fail_reset

        ; MPU-401 into UART mode and the note on.
        MPU_UART
        mov     al, 0x90
        out     dx, al
        mov     al, 0x45
        out     dx, al
        mov     al, 0x64
        out     dx, al

        ; The tone: a sine from an integer oscillator (x -= k*y, y += k*x
        ; with k = 2 sin(pi 440 / 22050) in 16.16 fixed point).
        mov     ax, BUFFER_SEG
        mov     es, ax
        xor     di, di
        xor     ebx, ebx                ; x
        mov     ebp, 16000              ; y, the sample
        mov     cx, SAMPLES
.sample:
        mov     eax, ebp
        imul    eax, eax, K
        sar     eax, 16
        sub     ebx, eax
        mov     eax, ebx
        imul    eax, eax, K
        sar     eax, 16
        add     ebp, eax
        mov     eax, ebp
%ifdef WIDE
        stosw                           ; signed 16-bit
%else
        sar     eax, 7
        add     al, 0x80                ; unsigned 8-bit
        stosb
%endif
        loop    .sample

        DMA_CASCADE
%ifdef WIDE
        ; Mixer: 16-bit DMA on channel 5.
        mov     dx, 0x224
        mov     al, 0x81
        out     dx, al
        inc     dx
        mov     al, 0x22
        out     dx, al
        ; Channel 5: single, read from memory, words.
        mov     al, 0x05
        out     0xD4, al
        out     0xD8, al
        mov     al, 0x49
        out     0xD6, al
        xor     al, al                  ; word address 0x10000 & 0xFFFF = 0
        out     0xC4, al
        out     0xC4, al
        mov     ax, SAMPLES - 1
        out     0xC6, al
        mov     al, ah
        out     0xC6, al
        mov     al, 0x02                ; page: 0x20000
        out     0x8B, al
        mov     al, 0x01
        out     0xD4, al
%else
        DMA1_BLOCK SAMPLES
%endif

%ifdef WIDE
        DSP_BLOCK 0xB0, 0x10, SAMPLES   ; 16-bit mono, signed
%else
        DSP_BLOCK 0xC0, 0x00, SAMPLES   ; 8-bit mono, unsigned
%endif

        WAIT_IRQ IRQ_COUNT
        cmp     word [IRQ_COUNT], 1
        jne     fail_irq

        ; The note off, then the OPL tune: C4 E4 G4 on channel 0.
        mov     dx, 0x330
        mov     al, 0x80
        out     dx, al
        mov     al, 0x45
        out     dx, al
        xor     al, al
        out     dx, al

        mov     ah, 0x40
        mov     al, 0x10
        call    opl_write               ; a level: full velocity
        mov     si, tune
.note:
        mov     al, [cs:si]
        cmp     al, 0xFF
        je      .tune_done
        mov     ah, 0xA0
        call    opl_write
        mov     ah, 0xB0
        mov     al, [cs:si + 1]
        or      al, 0x20                ; key on
        call    opl_write
        mov     ecx, 400000             ; about a third of a second
.delay:
        dec     ecx
        jnz     .delay
        mov     ah, 0xB0
        mov     al, [cs:si + 1]
        call    opl_write               ; key off
        add     si, 2
        jmp     .note
.tune_done:

        mov     si, ok_text
        call    print_text
        jmp     finish
fail_reset:
        mov     si, reset_text
        call    print_text
        jmp     finish
fail_irq:
        mov     si, irq_text
        call    print_text
finish:
        mov     al, 10
        out     0xE9, al
        SHUTDOWN
.halt:
        hlt
        jmp     .halt

        PRINT_ROUTINES

        DSP_ROUTINES

; OPL register ah = al on chip 1.
opl_write:
        push    ax
        mov     dx, 0x388
        mov     al, ah
        out     dx, al
        pop     ax
        inc     dx
        out     dx, al
        ret

%ifdef WIDE
        IRQ5_HANDLER 0x22F, IRQ_COUNT
%else
        IRQ5_HANDLER 0x22E, IRQ_COUNT
%endif

ignore:
        iret

; F-number low byte, then block << 2 | F-number bits 8-9: C4, E4, G4.
tune            db      0x59, 0x11, 0xB2, 0x11, 0x04, 0x12, 0xFF
ok_text         db      "SB16 OK", 0
reset_text      db      "SB16 reset failed", 0
irq_text        db      "SB16 interrupt count wrong", 0

        RESET_VECTOR start
