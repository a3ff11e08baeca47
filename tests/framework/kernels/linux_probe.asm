; A stand-in for a Linux kernel's 32-bit entry, for the 32-bit kernel
; loader: like the kernel it takes its stack from the boot parameter page
; that ESI points to, then it prints through port 0xE9 what the loader
; left (ESI, the descriptor table, the segment selectors, the interrupt
; flag and the boot page's memory and RAM disk fields) and ends the run
; through the shutdown port.
bits 32
org 0x100000

start:
        mov [saved_esi], esi
        ; The stack runs down over the fields below the scratch field.
        mov eax, [esi + 0x1E0]
        mov [saved_mem_k], eax
        lea esp, [esi + 0x1E8]          ; the boot page's scratch field
        pushfd
        pop dword [saved_eflags]
        sgdt [gdt_image]

        mov esi, text_esi
        call puts
        mov eax, [saved_esi]
        call hex32
        mov esi, text_gdt
        call puts
        mov eax, [gdt_image + 2]
        call hex32
        mov al, '/'
        call putc
        movzx eax, word [gdt_image]
        call hex16
        mov esi, text_cs
        call puts
        mov ax, cs
        call hex16
        mov esi, text_ds
        call puts
        mov ax, ds
        call hex16
        mov esi, text_es
        call puts
        mov ax, es
        call hex16
        mov esi, text_ss
        call puts
        mov ax, ss
        call hex16
        mov esi, text_if
        call puts
        mov eax, [saved_eflags]
        shr eax, 9
        and al, 1
        add al, '0'
        call putc

        mov ebx, [saved_esi]
        mov esi, text_mem
        call puts
        mov eax, [saved_mem_k]
        call hex32
        mov esi, text_initrd
        call puts
        mov eax, [ebx + 0x218]
        call hex32
        mov al, '+'
        call putc
        mov eax, [ebx + 0x21C]
        call hex32
        mov esi, text_boot
        call puts
        mov eax, [ebx + 0x1FC]
        call hex32
        mov al, 10
        call putc

        mov esi, shutdown
        mov dx, 0x8900
.word:  lodsb
        test al, al
        jz .halt
        out dx, al
        jmp .word
.halt:  cli
        hlt
        jmp .halt

; al to port 0xE9
putc:   push edx
        mov dx, 0xE9
        out dx, al
        pop edx
        ret

; the zero-terminated text at esi
puts:   lodsb
        test al, al
        jz .done
        call putc
        jmp puts
.done:  ret

; eax, or its low 16 bits, in hexadecimal
hex32:  push eax
        shr eax, 16
        call hex16
        pop eax
hex16:  push eax
        mov al, ah
        call hex8
        pop eax
hex8:   push eax
        shr al, 4
        call nibble
        pop eax
nibble: and al, 15
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'a' - '9' - 1
.out:   jmp putc

text_esi:    db "esi=", 0
text_gdt:    db " gdt=", 0
text_cs:     db " cs=", 0
text_ds:     db " ds=", 0
text_es:     db " es=", 0
text_ss:     db " ss=", 0
text_if:     db " if=", 0
text_mem:    db " mem_k=", 0
text_initrd: db " initrd=", 0
text_boot:   db " boot=", 0
shutdown:    db "Shutdown", 0

align 4
saved_esi:    dd 0
saved_eflags: dd 0
saved_mem_k:  dd 0
gdt_image:    times 6 db 0
