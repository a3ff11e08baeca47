; e9: the test guests' copy of standard input to I/O port 0xE9, the
; emulator's debug output port. A static i386 Linux program without libc:
; it asks the kernel for the port (ioperm) and writes each block it reads
; with one string output. Without the permission it still reads its input
; to the end, so that a pipe into it never breaks.
bits 32
global _start

section .text
_start:
        mov eax, 101            ; ioperm(0xE9, 1, 1)
        mov ebx, 0xE9
        mov ecx, 1
        mov edx, 1
        int 0x80
        mov [allowed], eax      ; 0 when granted
.read:  mov eax, 3              ; read(0, buffer, size)
        xor ebx, ebx
        mov ecx, buffer
        mov edx, buffer_size
        int 0x80
        cmp eax, 0
        jle .exit
        cmp dword [allowed], 0
        jne .read
        mov esi, buffer
        mov ecx, eax
        mov dx, 0xE9
        cld
        rep outsb
        jmp .read
.exit:  mov eax, 1              ; exit(0)
        xor ebx, ebx
        int 0x80

section .bss
buffer_size equ 4096
buffer: resb buffer_size
allowed: resd 1
