; Data movement, stack and branch instructions in real mode, each case
; checked by the ROM itself: one line "PASS name" or "FAIL name got
; XXXXXXXX" per case on port 0xE9, then "DONE".
; DS = 0 with scratch words at 0000:0600, SS = 1000, SP = 8000.
%include "rom.inc"

SCRATCH equ 0x0600

; CHECK value, expected, "name": compares the dword value (anything MOV EAX
; takes) with expected. Clobbers EAX, SI and the flags.
%macro CHECK 3
  jmp %%code
%%name: db %3, 0
%%code:
  mov eax, %1
  cmp eax, %2
  je %%pass
  mov si, fail_text
  call puts
  mov si, %%name
  call puts
  mov si, got_text
  call puts
  call hex32
  jmp %%end
%%pass:
  mov si, pass_text
  call puts
  mov si, %%name
  call puts
%%end:
  PUTC 10
%endmacro

; JCC_BIT c: sets bit c of BX when condition c holds for the flags image
; at SCRATCH.
%macro JCC_BIT 1
  push word [SCRATCH]
  popf
  db 0x70 + %1, 2                  ; taken: over the JMP
  jmp short %%no
  or bx, 1 << %1
%%no:
%endmacro

; JCC_ALL image: BX = the conditions that hold for the flags image.
%macro JCC_ALL 1
  mov word [SCRATCH], %1
  xor bx, bx
%assign c 0
%rep 16
  JCC_BIT c
%assign c c + 1
%endrep
%endmacro

start:
  xor ax, ax
  mov ds, ax
  mov ax, 0x1000
  mov ss, ax
  mov esp, 0x8000

; ------------------------------------------------------------- moves
  mov eax, 0x11223344
  mov ah, 0x55
  CHECK eax, 0x11225544, "mov ah, imm"

  mov eax, 0x11223344
  mov ax, 0x5566
  CHECK eax, 0x11225566, "mov ax, imm keeps bits 16-31"

  mov byte [SCRATCH], 0x80
  movsx eax, byte [SCRATCH]
  CHECK eax, 0xFFFFFF80, "movsx eax, byte"

  mov word [SCRATCH], 0x8000
  movzx eax, word [SCRATCH]
  CHECK eax, 0x00008000, "movzx eax, word"

  mov ax, 0x0080
  mov es, ax
  mov dword [es:0x0700], 0xCAFEBABE
  mov dword [0x0700], 0x12345678
  mov eax, [es:0x0700]             ; the moffs form, 16-bit offset
  CHECK eax, 0xCAFEBABE, "mov eax, [es:moffs]"

  mov bx, 0xFF00
  mov si, 0xF000
  mov eax, 0xFFFFFFFF
  lea eax, [bx + si + 0x10]
  CHECK eax, 0x0000EF10, "lea wraps at 64K"

  mov dword [SCRATCH], 0x12345678
  mov eax, 0x9ABCDEF0
  xchg [SCRATCH], eax
  CHECK eax, 0x12345678, "xchg mem, eax: register"
  CHECK dword [SCRATCH], 0x9ABCDEF0, "xchg mem, eax: memory"

  mov eax, 0x11223344
  bswap eax
  CHECK eax, 0x44332211, "bswap eax"

  mov eax, 0x11223344
  db 0x0F, 0xC8                    ; bswap ax
  CHECK eax, 0x11220000, "bswap ax clears ax"

  mov eax, 1
  mov ebx, 2
  cmp eax, eax
  cmovnz eax, ebx
  CHECK eax, 1, "cmov false keeps"
  cmovz eax, ebx
  CHECK eax, 2, "cmov true moves"

; ------------------------------------------------------------- stack
  mov esp, 0x56780000
  mov ax, 0xBEEF
  push ax
  mov edx, esp
  CHECK edx, 0x5678FFFE, "push at sp 0 wraps"
  movzx eax, word [ss:0xFFFE]
  CHECK eax, 0xBEEF, "push at sp 0 stores at ss:fffe"
  pop ax
  CHECK esp, 0x56780000, "pop at sp fffe wraps"
  mov esp, 0x8000

  xor eax, eax
  push sp
  pop ax
  CHECK eax, 0x00008000, "push sp pushes the old sp"

  push dword 0x11111111
  push dword 0x22222222
  pop dword [esp + 4]
  CHECK esp, 0x7FFC, "pop [esp+4]: esp"
  CHECK dword [ss:0x8000], 0x22222222, "pop [esp+4] uses the new esp"
  CHECK dword [ss:0x7FFC], 0x11111111, "pop [esp+4] leaves the slot below"
  mov esp, 0x8000

  pusha
  movzx eax, word [ss:0x7FF6]
  CHECK eax, 0x8000, "pusha stores the old sp"
  mov word [ss:0x7FF6], 0x1234
  popa
  CHECK esp, 0x8000, "popa ignores the stored sp"

  mov word [ss:0x8FFE], 0xAAAA
  mov word [ss:0x8FFC], 0xBBBB
  mov ebp, 0x9000
  enter 4, 3
  CHECK esp, 0x7FF4, "enter 4, 3: sp"
  CHECK ebp, 0x7FFE, "enter 4, 3: bp"
  movzx eax, word [ss:0x7FFC]
  CHECK eax, 0xAAAA, "enter 4, 3 copies the outer frames"
  movzx eax, word [ss:0x7FFA]
  CHECK eax, 0xBBBB, "enter 4, 3 copies the outer frames in order"
  movzx eax, word [ss:0x7FF8]
  CHECK eax, 0x7FFE, "enter 4, 3 pushes the frame pointer"
  leave
  CHECK esp, 0x8000, "leave restores sp"
  CHECK ebp, 0x9000, "leave restores bp"

  enter 0, 33
  CHECK esp, 0x7FFC, "enter 0, 33 is level 1"
  leave

  mov esp, 0x12348000
  push ax
  push ax
  call ret4
  CHECK esp, 0x12348000, "ret 4 on a 16-bit stack keeps bits 16-31"
  mov esp, 0x8000

; ---------------------------------------------------------- branches
  JCC_ALL 0x0002
  CHECK ebx, 0xAAAA, "jcc, no flags"
  JCC_ALL 0x0043
  CHECK ebx, 0x6A56, "jcc, cf zf"
  JCC_ALL 0x0082
  CHECK ebx, 0x59AA, "jcc, sf"
  JCC_ALL 0x0806
  CHECK ebx, 0x56A9, "jcc, of pf"

  mov ecx, 0x00010003
  xor edx, edx
.loop16:
  inc edx
  loop .loop16
  CHECK edx, 3, "loop counts cx"
  CHECK ecx, 0x00010000, "loop keeps bits 16-31 of ecx"

  mov ecx, 0x00010002
  xor edx, edx
.loop32:
  inc edx
  a32 loop .loop32
  CHECK edx, 0x10002, "a32 loop counts ecx"

  mov ecx, 5
  or al, 1                         ; ZF = 0
  loope .loope_taken
  jmp .loope_done
.loope_taken:
  CHECK 0, 1, "loope is not taken on zf 0"
.loope_done:
  CHECK ecx, 4, "loope falls through on zf 0 and counts"

  mov ecx, 0x00010000
  xor edx, edx
  jcxz .cx_zero
  inc edx
.cx_zero:
  CHECK edx, 0, "jcxz tests cx"

  ; 2000:FFF0 jumps short to 2000:0010 across the 64 KB wrap.
  mov ax, 0x2000
  mov es, ax
  mov word [es:0xFFF0], 0x1EEB     ; jmp short +1E
  mov byte [es:0x0010], 0x66       ; mov eax, 1
  mov byte [es:0x0011], 0xB8
  mov dword [es:0x0012], 1
  mov byte [es:0x0016], 0xEA       ; jmp far F000:wrapped
  mov word [es:0x0017], wrapped
  mov word [es:0x0019], 0xF000
  xor eax, eax
  jmp 0x2000:0xFFF0
  CHECK 0, 1, "not reached"
wrapped:
  CHECK eax, 1, "ip wraps at 64K"

  xor eax, eax
  mov word [SCRATCH], .far_mem
  mov word [SCRATCH + 2], 0xF000
  jmp far [SCRATCH]
  mov eax, 0xBAD
.far_mem:
  or eax, 1
  CHECK eax, 1, "jmp far [mem]"

  push dword 0xFFFFFFFF
  push dword 0xFFFFFFFF
  add sp, 8
  call dword 0xF000:far32
far32_ret:
  CHECK esp, 0x8000, "o32 retf pops eight bytes"

  push dword 0xDEADF000
  push dword .retf_target
  o32 retf
  CHECK 0, 1, "not reached"
.retf_target:
  CHECK cs, 0xF000, "o32 retf takes the low word of the selector slot"
  CHECK esp, 0x8000, "o32 retf: esp"

  mov si, done_text
  call puts
  SHUTDOWN
  hlt

; The frame of a 32-bit far call: EIP, then CS zero-extended.
far32:
  mov bp, sp
  CHECK dword [bp], far32_ret, "o32 call far pushes eip"
  CHECK dword [bp + 4], 0x0000F000, "o32 call far pushes cs zero-extended"
  o32 retf

ret4:
  ret 4

; ------------------------------------------------------------ output
puts:                              ; the string at CS:SI
  mov al, [cs:si]
  inc si
  test al, al
  jz .end
  out 0xE9, al
  jmp puts
.end:
  ret

hex32:                             ; EAX as 8 hex digits
  mov cx, 8
.digit:
  rol eax, 4
  push eax
  and al, 0x0F
  add al, '0'
  cmp al, '9'
  jbe .out
  add al, 'A' - '9' - 1
.out:
  out 0xE9, al
  pop eax
  loop .digit
  ret

pass_text: db "PASS ", 0
fail_text: db "FAIL ", 0
got_text: db " got ", 0
done_text: db "DONE", 10, 0

RESET_VECTOR start
