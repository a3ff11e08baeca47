; A hard-disk image of 4 cylinders, 16 heads and 63 sectors a track whose
; boot sector reads through the BIOS: a sector by CHS, a whole track, the
; disk's last sector by an extended (LBA) read, and two sectors written
; by an extended write and read back by CHS. Each step that passes prints
; its word; the line ends the run.
;
; Assemble with: nasm -f bin -i roms/ -o hd_boot.img hd_boot.asm

%include "boot.inc"

CYLINDERS       equ     4
HEADS           equ     16
SPT             equ     63
SECTORS         equ     CYLINDERS * HEADS * SPT
BUFSEG          equ     0x1000

main:
        mov     si, hd_text
        call    print
        mov     ax, BUFSEG
        mov     es, ax

        mov     ax, 0x0201              ; one sector at 0/0/2
        mov     cx, 0x0002
        mov     dh, 0
        mov     dl, [drive]
        xor     bx, bx
        int     0x13
        jc      fail
        mov     eax, 1
        mov     cx, 1
        call    check_stamps
        mov     si, chs_text
        call    pass

        mov     ax, 0x0200 + SPT        ; the track at cylinder 1, head 0
        mov     cx, 0x0101
        mov     dh, 0
        mov     dl, [drive]
        xor     bx, bx
        int     0x13
        jc      fail
        mov     eax, HEADS * SPT
        mov     cx, SPT
        call    check_stamps
        mov     si, track_text
        call    pass

        mov     ah, 0x42                ; the last sector by LBA
        mov     dl, [drive]
        mov     si, read_packet
        int     0x13
        jc      fail
        mov     eax, SECTORS - 1
        mov     cx, 1
        call    check_stamps
        mov     si, lba_text
        call    pass

        mov     al, 0x5A                ; sectors 2 and 3 written by LBA
        mov     cx, 1024
        call    fill_pattern
        mov     ax, 0x4300
        mov     dl, [drive]
        mov     si, write_packet
        int     0x13
        jc      fail
        mov     ax, 0x0202              ; and read back by CHS (0/0/3)
        mov     cx, 0x0003
        mov     dh, 0
        mov     dl, [drive]
        mov     bx, 0x8000
        int     0x13
        jc      fail
        mov     cx, 1024
        call    compare_back
        mov     si, write_text
        call    pass
        jmp     finish

read_packet:    db      16, 0
                dw      1, 0, BUFSEG
                dq      SECTORS - 1
write_packet:   db      16, 0
                dw      2, 0, BUFSEG
                dq      2

hd_text:        db      "HD", 0
chs_text:       db      " chs", 0
track_text:     db      " track", 0
lba_text:       db      " lba", 0
write_text:     db      " write", 0

        times   510 - ($ - $$) db 0
        dw      0xAA55
        STAMPED_SECTORS 1, SECTORS - 1
