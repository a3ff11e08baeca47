; A floppy boot program that drives the VGA BIOS's VBE functions and
; reports on port 0xE9. Variants (nasm -D):
;   (none)   4F00 (controller info), 4F01 for the modes it looks for, the
;            PCI function's BAR0, 4F02 into 1024 x 768 x 32 with a pixel
;            written and read back through the LFB, then 640 x 480 x 8 with
;            colour bands; the run ends through the shutdown port.
;   TEXT     a text screen of its own (mode 3 set again, a line through the
;            teletype, a coloured word, the cursor hidden): the characters,
;            attributes, the 8 x 16 font, the DAC and the attribute
;            controller's palette registers go to port 0xE9 as hex, then it
;            halts with the screen shown.
;   BANNER   the same report of the screen SeaBIOS left (its banner and boot
;            lines; mode, text and cursor untouched), with the CRTC's cursor
;            registers first, then it halts.
;   BANDS    640 x 480 x 8 with the colour bands, then it halts.
;   MODES    1024 x 768 x 32 with one pixel, then modes 0x13 and 0x12 set
;            through INT 10h AH=00h with pixels written at A000 (chained,
;            then through write mode 2 and the map mask). Before each next
;            mode it waits until the watcher has seen the pixels: it
;            writes the step it is at to the inter-application area at
;            0x4F0 and waits for 0x4F1 to reach it.
;
; Assemble with: nasm -f bin [-DTEXT|-DBANNER|-DBANDS|-DMODES] -o vbe.img vbe_boot.asm

        bits    16
        org     0x7C00

SECTORS         equ     16              ; the program after the boot sector
%ifdef TEXT
%define TEXT_REPORT 1                   ; the screen report below
%elifdef BANNER
%define TEXT_REPORT 1
%else
%define TEXT_REPORT 0
%endif
INFO            equ     0x0600          ; 4F00 buffer (512 bytes)
MODEINFO        equ     0x0800          ; 4F01 buffer (256 bytes)

start:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, 0x7C00
        sti
        cld
        mov     ax, 0x0200 + SECTORS    ; the rest of the program
        mov     cx, 0x0002
        xor     dh, dh
        mov     bx, 0x7E00
        int     0x13
        jc      fail
        jmp     main

; ds:si: a NUL-terminated text to port 0xE9.
print:
        push    ax
.next:
        lodsb
        test    al, al
        jz      .done
        out     0xE9, al
        jmp     .next
.done:
        pop     ax
        ret

newline:
        push    ax
        mov     al, 10
        out     0xE9, al
        pop     ax
        ret

; al, ax, eax as 2, 4, 8 hexadecimal digits.
hex8:
        push    ax
        shr     al, 4
        call    .digit
        pop     ax
        push    ax
        and     al, 0x0F
        call    .digit
        pop     ax
        ret
.digit:
        add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 'A' - '9' - 1
.out:
        out     0xE9, al
        ret

hex16:
        xchg    al, ah
        call    hex8
        xchg    al, ah
        jmp     hex8

hex32:
        ror     eax, 16
        call    hex16
        ror     eax, 16
        jmp     hex16

fail:
        mov     si, fail_text
        call    print
        call    hex16
        call    newline
shutdown:
        mov     si, shutdown_text
        mov     dx, 0x8900
.next:
        lodsb
        test    al, al
        jz      halt
        out     dx, al
        jmp     .next
halt:
        sti
        hlt
        jmp     halt

fail_text:      db      "FAIL ", 0
shutdown_text:  db      "Shutdown", 0

        times   510 - ($ - $$) db 0
        dw      0xAA55

; ---------------------------------------------------------------- program

main:
%ifdef TEXT
        jmp     text_screen
%elifdef BANNER
        jmp     dump_screen
%elifdef BANDS
        mov     cx, 640
        mov     dx, 480
        mov     bl, 8
        call    find_mode
        jmp     bands
%elifdef MODES
        jmp     modes
%else
        ; 4F00 with the VBE 2.0 signature asked for.
        mov     dword [INFO], 'VBE2'
        mov     di, INFO
        mov     ax, 0x4F00
        int     0x10
        mov     si, info_text
        call    print
        call    hex16
        mov     si, sig_text
        call    print
        mov     eax, [INFO]
        mov     [sig], eax
        mov     si, sig
        call    print
        mov     si, ver_text
        call    print
        mov     ax, [INFO + 4]
        call    hex16
        mov     si, mem_text
        call    print
        mov     ax, [INFO + 0x12]
        call    hex16
        call    newline

        call    find_bar0
        mov     si, bar_text
        call    print
        call    hex32
        call    newline

        call    deep_pixel

        mov     cx, 640
        mov     dx, 480
        mov     bl, 8
        call    find_mode
%endif
        jmp     bands

; 1024 x 768 x 32 through 4F02 with the linear frame buffer; the pixel at
; (200, 100) written as 0x123456 and read back.
deep_pixel:
        mov     cx, 1024
        mov     dx, 768
        mov     bl, 32
        call    find_mode
        mov     bx, [mode]
        or      bx, 0x4000
        mov     ax, 0x4F02
        int     0x10
        mov     si, set_text
        call    print
        call    hex16
        call    newline
        cmp     ax, 0x004F
        jne     fail
        call    unreal
        mov     edi, [lfb]
        add     edi, (100 * 1024 + 200) * 4
        mov     dword [fs:edi], 0x00123456
        mov     eax, [fs:edi]
        mov     si, back_text
        call    print
        call    hex32
        call    newline
        ret

; 640 x 480 x 8 through the LFB: eight bands of 80 columns, colours 1-8.
bands:
        mov     bx, [mode]
        or      bx, 0x4000
        mov     ax, 0x4F02
        int     0x10
        cmp     ax, 0x004F
        jne     fail
        ; The DAC: the colours of the bands, 6 bits each.
        mov     dx, 0x3C8
        mov     al, 1
        out     dx, al
        inc     dx
        mov     si, band_colours
        mov     cx, 8 * 3
.dac:
        lodsb
        out     dx, al
        loop    .dac
        call    unreal
        mov     edi, [lfb]
        mov     dx, 480
.line:
        mov     eax, 0x01010101
        mov     bx, 8
.band:
        mov     cx, 80 / 4
.dword:
        mov     [fs:edi], eax
        add     edi, 4
        loop    .dword
        add     eax, 0x01010101
        dec     bx
        jnz     .band
        dec     dx
        jnz     .line
        mov     si, drawn_text
        call    print
%ifdef BANDS
        mov     si, ready_text
        call    print
        jmp     halt
%else
        jmp     shutdown
%endif

; cx x dx x bl: the mode's number in [mode] and its LFB in [lfb], with a
; line that names them; fails when the list has no such mode.
find_mode:
        mov     [want_x], cx
        mov     [want_y], dx
        mov     [want_bpp], bl
        mov     dword [INFO], 'VBE2'
        mov     di, INFO
        mov     ax, 0x4F00
        int     0x10
        cmp     ax, 0x004F
        jne     fail
        lgs     si, [INFO + 0x0E]
.next:
        mov     cx, [gs:si]
        cmp     cx, 0xFFFF
        je      .none
        add     si, 2
        push    si
        push    gs
        mov     di, MODEINFO
        mov     ax, 0x4F01
        int     0x10
        pop     gs
        pop     si
        cmp     ax, 0x004F
        jne     .next
        mov     ax, [MODEINFO + 0x12]
        cmp     ax, [want_x]
        jne     .next
        mov     ax, [MODEINFO + 0x14]
        cmp     ax, [want_y]
        jne     .next
        mov     al, [MODEINFO + 0x19]
        cmp     al, [want_bpp]
        jne     .next
        test    byte [MODEINFO], 0x80   ; a linear frame buffer
        jz      .next
        mov     [mode], cx
        mov     eax, [MODEINFO + 0x28]
        mov     [lfb], eax
        mov     si, mode_text
        call    print
        mov     ax, [want_x]
        call    hex16
        mov     al, 'x'
        out     0xE9, al
        mov     ax, [want_y]
        call    hex16
        mov     al, 'x'
        out     0xE9, al
        mov     al, [want_bpp]
        call    hex8
        mov     si, number_text
        call    print
        mov     ax, [mode]
        call    hex16
        mov     si, lfb_text
        call    print
        mov     eax, [lfb]
        call    hex32
        mov     si, pitch_text
        call    print
        mov     ax, [MODEINFO + 0x10]
        call    hex16
        call    newline
        ret
.none:
        mov     ax, 0xDEAD
        jmp     fail

; eax: BAR0 of the first 1234:1111 function on bus 0 (0 when none).
find_bar0:
        mov     ebx, 0x80000000
.next:
        mov     dx, 0xCF8
        mov     eax, ebx
        out     dx, eax
        mov     dx, 0xCFC
        in      eax, dx
        cmp     eax, 0x11111234
        je      .found
        add     ebx, 0x800
        cmp     ebx, 0x80010000
        jb      .next
        xor     eax, eax
        ret
.found:
        mov     dx, 0xCF8
        lea     eax, [ebx + 0x10]
        out     dx, eax
        mov     dx, 0xCFC
        in      eax, dx
        and     eax, 0xFFFFFFF0
        ret

; fs reaches all 4 GB (a flat descriptor's limit kept in real mode).
unreal:
        cli
        push    ds
        lgdt    [gdt_pointer]
        mov     eax, cr0
        or      al, 1
        mov     cr0, eax
        jmp     $ + 2
        mov     bx, 0x08
        mov     fs, bx
        and     al, 0xFE
        mov     cr0, eax
        pop     ds
        sti
        ret

%ifdef MODES
STEP            equ     0x4F0           ; the step the program is at
SEEN            equ     0x4F1           ; the last step the watcher has seen

; al: the step reached; returns once the watcher has seen it.
wait_seen:
        mov     [STEP], al
        mov     si, step_text
        call    print
        call    hex8
        call    newline
.wait:
        cmp     [SEEN], al
        je      .done
        sti
        hlt
        jmp     .wait
.done:
        ret

; The pixel table walks: dw offset, db value; ends at offset 0xFFFF.
modes:
        mov     byte [SEEN], 0
        call    deep_pixel
        mov     al, 1
        call    wait_seen

        ; Mode 0x13: one byte per pixel at A000:(y * 320 + x), the BIOS's
        ; 256-colour DAC.
        mov     ax, 0x0013
        int     0x10
        push    es
        mov     ax, 0xA000
        mov     es, ax
        mov     si, chained_pixels
.chained:
        lodsw
        cmp     ax, 0xFFFF
        je      .chained_done
        mov     di, ax
        movsb
        jmp     .chained
.chained_done:
        pop     es
        mov     al, 2
        call    wait_seen

        ; Mode 0x12: four planes, 80 bytes a line, eight pixels a byte.
        mov     ax, 0x0012
        int     0x10
        push    es
        mov     ax, 0xA000
        mov     es, ax
        mov     dx, 0x3CE
        mov     ax, 0x0205              ; write mode 2: the byte is a colour
        out     dx, ax
        mov     si, planar_pixels
.planar:
        lodsw
        cmp     ax, 0xFFFF
        je      .planar_done
        mov     di, ax
        lodsw                           ; al: bit mask, ah: colour
        mov     bl, ah
        mov     ah, al
        mov     al, 0x08
        out     dx, ax
        mov     al, [es:di]             ; the latches: the other pixels stay
        mov     [es:di], bl
        jmp     .planar
.planar_done:
        mov     ax, 0xFF08
        out     dx, ax
        mov     ax, 0x0005              ; write mode 0
        out     dx, ax
        ; Eight pixels in colour 9 through the map mask (planes 0 and 3).
        mov     dx, 0x3C4
        mov     ax, 0x0902
        out     dx, ax
        mov     byte [es:240 * 80 + 40], 0xFF
        mov     ax, 0x0F02
        out     dx, ax
        pop     es
        mov     al, 3
        call    wait_seen
        mov     si, ready_text
        call    print
        jmp     halt

; (x, y) in 320 x 200: white, yellow, light red, blue and green side by
; side, the last pixel.
chained_pixels:
        dw      0 * 320 + 0
        db      15
        dw      3 * 320 + 7
        db      14
        dw      100 * 320 + 160
        db      1
        dw      100 * 320 + 161
        db      2
        dw      150 * 320 + 33
        db      12
        dw      199 * 320 + 319
        db      4
        dw      0xFFFF

; (x, y) in 640 x 480: offset, bit mask, colour. Two pixels of one byte in
; two writes, the first and the last pixel.
planar_pixels:
        dw      50 * 80 + 100 / 8
        db      0x80 >> (100 % 8), 12
        dw      50 * 80 + 103 / 8
        db      0x80 >> (103 % 8), 14
        dw      0
        db      0x80, 15
        dw      479 * 80 + 639 / 8
        db      0x80 >> (639 % 8), 2
        dw      0xFFFF

step_text:      db      "STEP ", 0
%endif

%ifdef BANNER
; The screen as SeaBIOS left it: start address and cursor (CRTC 0x0A-0x0F),
; then the same report as the TEXT screen's.
dump_screen:
        mov     si, crtc_text
        call    print
        mov     dx, 0x3D4
        mov     bl, 0x0A
.crtc:
        mov     al, bl
        out     dx, al
        inc     dx
        in      al, dx
        dec     dx
        call    hex8
        inc     bl
        cmp     bl, 0x10
        jb      .crtc
        call    newline
        jmp     report_screen

crtc_text:      db      "CRTC ", 0
%endif

%ifdef TEXT
; Mode 3 set again, a line of text through the teletype and a coloured
; word, then the report of that screen.
text_screen:
        mov     ax, 0x0003
        int     0x10
        mov     si, banner
.char:
        lodsb
        test    al, al
        jz      .colour
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     .char
.colour:
        mov     ah, 0x01                ; no cursor: every cell stays as drawn
        mov     cx, 0x2000
        int     0x10
        mov     ax, 0x1300              ; a coloured word at row 5, column 10
        mov     bx, 0x001E
        mov     cx, colour_end - colour_word
        mov     dx, 0x050A
        push    ds
        pop     es
        mov     bp, colour_word
        int     0x10
        jmp     report_screen

banner:         db      "Tamvu VBE test: text screen", 13, 10
                db      "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz", 13, 10, 0
colour_word:    db      "yellow on blue"
colour_end:
%endif

%if TEXT_REPORT
; The screen as the adapter holds it (80 x 25 character and attribute
; bytes), the BIOS's 8 x 16 font, the DAC's first 64 entries and the
; sixteen palette registers with the overscan colour.
report_screen:
        mov     si, screen_text
        call    print
        push    ds
        mov     ax, 0xB800
        mov     ds, ax
        xor     si, si
        mov     cx, 80 * 25 * 2
.cell:
        lodsb
        call    hex8
        loop    .cell
        pop     ds
        call    newline
        mov     ax, 0x1130
        mov     bh, 0x06
        int     0x10                    ; es:bp: the 8 x 16 font
        mov     si, font_text
        call    print
        mov     cx, 256 * 16
.glyph:
        mov     al, [es:bp]
        inc     bp
        call    hex8
        loop    .glyph
        call    newline
        mov     si, dac_text          ; the DAC's first 64 entries
        call    print
        mov     dx, 0x3C7
        xor     al, al
        out     dx, al
        mov     dx, 0x3C9
        mov     cx, 64 * 3
.dac:
        in      al, dx
        call    hex8
        loop    .dac
        call    newline
        push    ds
        pop     es
        mov     ax, 0x1009              ; es:dx: the palette registers
        mov     dx, INFO
        int     0x10
        mov     si, palette_text
        call    print
        mov     si, INFO
        mov     cx, 17
.palette:
        lodsb
        call    hex8
        loop    .palette
        call    newline
        mov     si, ready_text
        call    print
        jmp     halt

screen_text:    db      "SCREEN ", 0
font_text:      db      "FONT ", 0
dac_text:       db      "DAC ", 0
palette_text:   db      "PALETTE ", 0
%endif

gdt:            dq      0
                dq      0x00CF92000000FFFF
gdt_pointer:    dw      15
                dd      gdt

; Black, red, green, blue, white, yellow, cyan, magenta.
band_colours:   db      0, 0, 0,  63, 0, 0,  0, 63, 0,  0, 0, 63
                db      63, 63, 63,  63, 63, 0,  0, 63, 63,  63, 0, 63

info_text:      db      "VBE 4F00 ax=", 0
sig_text:       db      " sig=", 0
ver_text:       db      " version=", 0
mem_text:       db      " memory=", 0
bar_text:       db      "BAR0 ", 0
set_text:       db      "SET ax=", 0
back_text:      db      "READBACK ", 0
mode_text:      db      "MODE ", 0
number_text:    db      " number=", 0
lfb_text:       db      " lfb=", 0
pitch_text:     db      " pitch=", 0
drawn_text:     db      "DRAWN", 10, 0
ready_text:     db      "READY", 10, 0
sig:            dd      0
                db      0
mode:           dw      0
lfb:            dd      0
want_x:         dw      0
want_y:         dw      0
want_bpp:       db      0

        times   512 * (SECTORS + 1) - ($ - $$) db 0
        times   1474560 - ($ - $$) db 0
