; e9type: a DOS program that copies the file named on its command line to
; I/O port 0xE9, so that a test sees what DOS wrote there without a serial
; port or a screen.
        bits    16
        org     0x100

        mov     si, 0x81                ; the command tail
.skip:  lodsb
        cmp     al, ' '
        je      .skip
        cmp     al, 0x0D
        je      .fail
        lea     dx, [si - 1]
.name:  lodsb
        cmp     al, ' '
        ja      .name
        mov     byte [si - 1], 0
        mov     ax, 0x3D00              ; open for reading
        int     0x21
        jc      .fail
        mov     bx, ax
.read:  mov     ah, 0x3F
        mov     cx, 512
        mov     dx, buffer
        int     0x21
        jc      .fail
        test    ax, ax
        jz      .done
        mov     cx, ax
        mov     si, buffer
        mov     dx, 0xE9
        rep     outsb
        jmp     .read
.done:  mov     ax, 0x4C00
        int     0x21
.fail:  mov     si, failed
        mov     dx, 0xE9
        mov     cx, failed_end - failed
        rep     outsb
        mov     ax, 0x4C01
        int     0x21

failed: db      "E9TYPE-FAILED", 13, 10
failed_end:
buffer:
