; A guest for the bus master test, loaded at 0000:1000: it calls the
; function at 0000:3000, reads sector 0 of the disk over it by bus-master
; DMA (the PCI IDE ports at 0xC000), calls it again and stops with
; port 0xE0, the first result in AH and the second in AL.

        bits    16
        org     0x1000

BM      equ     0xC000
TABLE   equ     0x5000
CODE    equ     0x3000

        cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, 0x0F00
        call    CODE
        mov     [first], al

        mov     dword [TABLE], CODE
        mov     dword [TABLE + 4], 0x80000200
        mov     dx, BM + 4
        mov     eax, TABLE
        out     dx, eax
        mov     dx, BM
        mov     al, 0x08                ; device to memory
        out     dx, al

        mov     dx, 0x1F6               ; READ DMA of LBA 0, one sector
        mov     al, 0xE0
        out     dx, al
        mov     dx, 0x1F2
        mov     al, 1
        out     dx, al
        xor     al, al
        inc     dx
        out     dx, al
        inc     dx
        out     dx, al
        inc     dx
        out     dx, al
        mov     dx, 0x1F7
        mov     al, 0xC8
        out     dx, al

        mov     dx, BM
        mov     al, 0x09                ; start
        out     dx, al
        mov     dx, BM + 2
.wait:
        in      al, dx
        test    al, 0x04
        jz      .wait

        call    CODE
        mov     ah, [first]
        out     0xE0, al
        hlt

first:  db      0
