; A null kernel for the 32-bit kernel loader: flat 32-bit code at 1 MB with
; CS and DS flat and no stack. It says whether the processor is in
; protected mode through port 0xE9 and ends the run through the shutdown
; port.
bits 32
org 0x100000

start:
        mov esi, protected
        mov eax, cr0
        test al, 1
        jnz .say
        mov esi, real
.say:   mov dx, 0xE9
.next:  lodsb
        test al, al
        jz .off
        out dx, al
        jmp .next
.off:   mov esi, shutdown
        mov dx, 0x8900
.word:  lodsb
        test al, al
        jz .halt
        out dx, al
        jmp .word
.halt:  cli
        hlt
        jmp .halt

protected: db "null kernel: 32-bit protected mode at 1 MB", 10, 0
real:      db "null kernel: not in protected mode", 10, 0
shutdown:  db "Shutdown", 0
