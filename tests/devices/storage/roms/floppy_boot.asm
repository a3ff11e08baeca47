; A floppy image whose boot sector reads through the BIOS: a sector by CHS,
; the whole track at cylinder 1, head 1, the disk's last sector, and two
; sectors written and read back. Each step that passes prints its word;
; the line ends the run. The geometry is 80 tracks, 2 heads and 18
; sectors a track (1.44 MB) unless TRACKS, HEADS and SPT say otherwise.
;
; Assemble with: nasm -f bin -i roms/ [-DSPT=9] -o fd.img floppy_boot.asm

%include "boot.inc"

%ifndef TRACKS
%define TRACKS 80
%endif
%ifndef HEADS
%define HEADS 2
%endif
%ifndef SPT
%define SPT 18
%endif
SECTORS         equ     TRACKS * HEADS * SPT
BUFSEG          equ     0x1000

; int 13h with ah:al, the sector at cylinder %2, head %3, sector %4 and
; es:bx = BUFSEG:%5.
%macro CHS_CALL 5
        mov     ax, %1
        mov     ch, %2
        mov     cl, %4
        mov     dh, %3
        mov     dl, [drive]
        mov     bx, %5
        int     0x13
        jc      fail
%endmacro

main:
        mov     si, fd_text
        call    print
        mov     ax, BUFSEG
        mov     es, ax

        CHS_CALL 0x0201, 0, 0, 2, 0
        mov     eax, 1
        mov     cx, 1
        call    check_stamps
        mov     si, chs_text
        call    pass

        CHS_CALL 0x0200 + SPT, 1, 1, 1, 0
        mov     eax, (1 * HEADS + 1) * SPT
        mov     cx, SPT
        call    check_stamps
        mov     si, track_text
        call    pass

        CHS_CALL 0x0201, TRACKS - 1, HEADS - 1, SPT, 0
        mov     eax, SECTORS - 1
        mov     cx, 1
        call    check_stamps
        mov     si, last_text
        call    pass

        mov     al, 0xA5
        mov     cx, 1024
        call    fill_pattern
        CHS_CALL 0x0302, 0, 0, 5, 0
        CHS_CALL 0x0202, 0, 0, 5, 0x8000
        mov     cx, 1024
        call    compare_back
        mov     si, write_text
        call    pass
        jmp     finish

fd_text:        db      "FD", 0
chs_text:       db      " chs", 0
track_text:     db      " track", 0
last_text:      db      " last", 0
write_text:     db      " write", 0

        times   510 - ($ - $$) db 0
        dw      0xAA55
        STAMPED_SECTORS 1, SECTORS - 1
