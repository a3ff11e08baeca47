; A system BIOS that keeps the sound card busy until something else ends the
; run: it plays blocks of half a second of a 440 Hz square wave at 22050 Hz
; by single-cycle 8-bit DMA on channel 1, each block inside a note of its
; own on the MPU-401, and says "PLAYING" on port 0xE9 once the first block
; is done. Assembled with -DPANIC=n it starts block n + 1 with its note and
; at once sets the master interrupt controller to single mode, which the
; emulator reports at panic level; without it, it plays on forever.
;
; Assemble with: nasm -f bin [-DPANIC=n] -i tests/cpu/roms/
;     -i tests/devices/sound/roms/ -o x.bin sb16_endless.asm

        cpu     386
%include "rom.inc"
%include "sb16.inc"

IRQ_COUNT       equ     0x0500          ; word in RAM at 0000:0500
BLOCKS          equ     0x0502          ; word: blocks played
SAMPLES         equ     11025
BUFFER_SEG      equ     0x2000          ; the samples at 0x20000
HALF_PERIOD     equ     25              ; 22050 / 440 / 2, near enough

start:
        cli
        cld
        REAL_MODE_SETUP
        ALL_VECTORS ignore
        VECTOR  0x0D, irq5
        mov     word [IRQ_COUNT], 0
        mov     word [BLOCKS], 0

        ; Interrupt controllers: only IRQ 5 open.
        PIC_SETUP 0xDF, 0xFF

        DSP_RESET fail_reset

        ; MPU-401 into UART mode.
        MPU_UART

        ; The square wave, unsigned 8-bit.
        mov     ax, BUFFER_SEG
        mov     es, ax
        xor     di, di
        mov     al, 0xC0
        mov     cx, SAMPLES
        mov     bl, HALF_PERIOD
.sample:
        stosb
        dec     bl
        jnz     .same
        xor     al, 0x80                ; 0xC0 and 0x40 in turn
        mov     bl, HALF_PERIOD
.same:
        loop    .sample

        DMA_CASCADE

block:
        ; The block's note on: C4 and up, one semitone a block, by eight.
        mov     dx, 0x330
        mov     al, 0x90
        out     dx, al
        call    block_note
        out     dx, al
        mov     al, 0x64
        out     dx, al

        ; Channel 1: the whole buffer.
        DMA1_BLOCK SAMPLES

        DSP_BLOCK 0xC0, 0x00, SAMPLES   ; 8-bit mono, unsigned

%ifdef PANIC
        cmp     word [BLOCKS], PANIC
        jne     .play
        mov     al, 0x13                ; ICW1 with single mode
        out     0x20, al
        mov     si, alive_text
        call    print_text
        jmp     finish
.play:
%endif

        mov     word [IRQ_COUNT], 0
        WAIT_IRQ IRQ_COUNT

        ; The note off.
        mov     dx, 0x330
        mov     al, 0x80
        out     dx, al
        call    block_note
        out     dx, al
        xor     al, al
        out     dx, al

        inc     word [BLOCKS]
        cmp     word [BLOCKS], 1
        jne     block
        mov     si, playing_text
        call    print_text
        mov     al, 10
        out     0xE9, al
        jmp     block

fail_reset:
        mov     si, reset_text
        call    print_text
finish:
        mov     al, 10
        out     0xE9, al
        SHUTDOWN
.halt:
        hlt
        jmp     .halt

        PRINT_ROUTINES

; al = the note of the block being played.
block_note:
        mov     al, [BLOCKS]
        and     al, 7
        add     al, 60
        ret

        DSP_ROUTINES

        IRQ5_HANDLER 0x22E, IRQ_COUNT

ignore:
        iret

playing_text    db      "PLAYING", 0
alive_text      db      "still running after the panic", 0
reset_text      db      "SB16 reset failed", 0

        RESET_VECTOR start
