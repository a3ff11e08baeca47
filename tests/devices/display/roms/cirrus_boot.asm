; A floppy boot sector for the Cirrus adapter under its VGA BIOS: reports
; the video memory through VBE, sets 640x480x8 (mode 0x101) and 800x600x16
; (mode 0x114), draws in each through the banked window and checks that a
; byte written through one bank reads back through another at the same
; video memory address, then returns to mode 3 and prints the results on
; the text screen and on port 0xE9. It halts there, so the text snapshot
; check can end the run.
;
; Assemble with: nasm -f bin -o cirrus_boot.img cirrus_boot.asm

        bits    16
        org     0x7C00

INFO    equ     0x8000          ; VBE controller information
MODE    equ     0x8200          ; VBE mode information

start:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, 0x7C00
        sti
        cld

        mov     dword [INFO], "VBE2"
        mov     di, INFO
        mov     ax, 0x4F00
        int     0x10
        cmp     ax, 0x004F
        jne     fail
        mov     ax, [INFO + 0x12]       ; total memory in 64 KB units
        mov     [memory], ax

        mov     cx, 0x0101
        mov     bx, 1                   ; write through bank 1
        call    try_mode
        mov     cx, 0x0114
        mov     bx, 3                   ; write through bank 3
        call    try_mode

        mov     ax, 0x0003
        int     0x10
        mov     si, result_text
        call    print
        mov     ax, [memory]
        call    print_word
        mov     si, banks_text
        call    print
        mov     si, [verdict]
        call    print
halt:
        hlt
        jmp     halt

fail:
        mov     word [verdict], bad_text
        mov     ax, 0x0003
        int     0x10
        mov     si, bad_text
        call    print
        jmp     halt

; Sets mode cx with the banked window, clears the first bank to colour 1,
; writes 0xA5 at offset 0 of bank bx and reads it back through bank bx - 1
; at the window granularity's distance.
try_mode:
        push    bx
        mov     di, MODE
        mov     ax, 0x4F01
        int     0x10
        cmp     ax, 0x004F
        jne     fail
        mov     bx, cx
        mov     ax, 0x4F02
        int     0x10
        cmp     ax, 0x004F
        jne     fail
        xor     dx, dx
        call    set_bank
        push    es
        mov     ax, 0xA000
        mov     es, ax
        xor     di, di
        mov     cx, 0x8000
        mov     ax, 0x0101
        rep     stosw
        pop     es
        pop     dx                      ; the bank to write through
        push    dx
        call    set_bank
        push    ds
        mov     ax, 0xA000
        mov     ds, ax
        mov     byte [0], 0xA5
        pop     ds
        pop     dx
        dec     dx
        call    set_bank
        mov     ax, [MODE + 4]          ; granularity in KB
        shl     ax, 10
        mov     si, ax
        push    ds
        mov     ax, 0xA000
        mov     ds, ax
        mov     al, [si]
        pop     ds
        cmp     al, 0xA5
        je      .same
        mov     word [verdict], bad_text
.same:
        ret

set_bank:
        mov     ax, 0x4F05
        xor     bx, bx
        int     0x10
        ret

; ds:si: a NUL-terminated text to the screen and port 0xE9.
print:
        lodsb
        test    al, al
        jz      .done
        out     0xE9, al
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     print
.done:
        ret

print_word:
        push    ax
        mov     al, ah
        call    print_byte
        pop     ax
print_byte:
        push    ax
        shr     al, 4
        call    .digit
        pop     ax
        and     al, 0x0F
.digit:
        add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 'A' - '9' - 1
.out:
        mov     [digit], al
        mov     si, digit
        jmp     print

memory:         dw      0
verdict:        dw      ok_text
result_text:    db      "CIRRUS VBE MEMORY ", 0
banks_text:     db      " BANKS ", 0
ok_text:        db      "OK", 10, 0
bad_text:       db      "BAD", 10, 0
digit:          db      0, 0

        times   510 - ($ - $$) db 0
        dw      0xAA55
        times   1474560 - ($ - $$) db 0
