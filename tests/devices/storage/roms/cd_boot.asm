; The no-emulation boot image of a CD-ROM (El Torito): the BIOS loads it
; from the ATAPI drive, and it reads the disc's primary volume descriptor
; (block 16) and the boot record after it back through the BIOS's extended
; read, checking the descriptor's identifier. Each step that passes prints
; its word; the line ends the run.
;
; Assemble with: nasm -f bin -i roms/ -o cd_boot.bin cd_boot.asm

%include "boot.inc"

BUFSEG          equ     0x1000

main:
        mov     si, cd_text
        call    print
        cmp     byte [drive], 0xE0      ; a CD-ROM's drive number
        jb      .not_cd
        mov     si, drive_text
        call    pass

        mov     ah, 0x42
        mov     dl, [drive]
        mov     si, read_packet
        int     0x13
        jc      fail
        mov     ax, BUFSEG
        mov     es, ax
        cmp     dword [es:1], 'CD00'
        jne     .bad
        cmp     byte [es:5], '1'
        jne     .bad
        cmp     dword [es:2049], 'CD00' ; block 17: the boot record
        jne     .bad
        mov     si, read_text
        call    pass
        jmp     finish
.not_cd:
        mov     ah, [drive]
        stc
        jmp     fail
.bad:
        mov     ah, 0xEE
        stc
        jmp     fail

read_packet:    db      16, 0
                dw      2               ; 2048-byte blocks
                dw      0, BUFSEG
                dq      16

cd_text:        db      "CD ", 0
drive_text:     db      "drive ", 0
read_text:      db      "read", 0
