; The integer arithmetic, logic, bit, shift and rotate instructions in real
; mode, checked by the ROM itself: one line "PASS name" or "FAIL name" per
; case on port 0xE9, then "DONE n" with the number of cases.
%include "rom.inc"

saved_flags equ 0x500
fault_vec   equ 0x502
fault_ip    equ 0x504
resume      equ 0x506
current_case equ 0x508
data        equ 0x600

CF equ 0x001
PF equ 0x004
AF equ 0x010
ZF equ 0x040
SF equ 0x080
OF equ 0x800

%assign case_count 0

; Prints the zero-terminated text at CS:offset through the handler of
; INT 0x40.
%macro PRINT_AT 1
  mov si, %1
  int 0x40
%endmacro

; Prints a text given in place.
%macro PRINT 1+
  jmp %%over
%%text: db %1, 0
%%over:
  PRINT_AT %%text
%endmacro

; A case: its name, the instructions and checks, END_CASE.
%macro CASE 1
  %push case
  %assign case_count case_count + 1
  jmp %%start
%$name: db %1, 0
%%start:
  mov word [current_case], %$name
%endmacro

%macro END_CASE 0
  PRINT "PASS "
  PRINT_AT %$name
  PRINT 10
  jmp %$done
%$fail:
  PRINT "FAIL "
  PRINT_AT %$name
  PRINT 10
%$done:
  %pop
%endmacro

; Loads the six arithmetic flags (and bit 1) from the image.
%macro SET_FLAGS 1
  mov bp, sp
  mov word [bp - 2], (%1) | 2
  sub sp, 2
  popf
%endmacro

; Keeps the flags of the instruction just run for EXPECT_FLAGS, and leaves
; them as they are.
%macro SAVE_FLAGS 0
  pushf
  mov bp, sp
  mov bp, [bp]
  mov [saved_flags], bp
  popf
%endmacro

%macro EXPECT 2
  cmp %1, %2
  jne %$fail
%endmacro

%macro EXPECT_FLAGS 1
  mov bp, [saved_flags]
  and bp, CF | PF | AF | ZF | SF | OF
  cmp bp, %1
  jne %$fail
%endmacro

; Runs the instruction, which must raise the exception vector, and goes on
; after it.
%macro EXPECT_FAULT 2+
  mov byte [fault_vec], 0xFF
  mov word [resume], %%after
%%at:
  %2
%%after:
  mov word [resume], 0
  cmp byte [fault_vec], %1
  jne %$fail
  cmp word [fault_ip], %%at
  jne %$fail
%endmacro

start:
  REAL_MODE_SETUP
  mov word [resume], 0
%assign v 0
%rep 32
  VECTOR v, unexpected_ %+ v
%assign v v + 1
%endrep
  VECTOR 0, divide_error
  VECTOR 6, invalid_opcode
  VECTOR 13, general_protection
  VECTOR 0x40, print

; ------------------------------------------------------------- arithmetic

CASE "add_al_80"
  mov al, 0x80
  add al, 0x80
  SAVE_FLAGS
  EXPECT al, 0
  EXPECT_FLAGS CF | OF | ZF | PF
END_CASE

CASE "add_7f_1"
  mov al, 0x7F
  add al, 1
  SAVE_FLAGS
  EXPECT al, 0x80
  EXPECT_FLAGS SF | OF | AF
END_CASE

CASE "add_memory"
  mov word [data], 0x8000
  mov ax, 0x8000
  add [data], ax
  SAVE_FLAGS
  EXPECT word [data], 0
  EXPECT_FLAGS CF | OF | ZF | PF
END_CASE

CASE "sub_loaded"
  mov word [data], 3
  mov cx, 1
  sub cx, [data]
  SAVE_FLAGS
  EXPECT cx, 0xFFFE
  EXPECT_FLAGS CF | SF | AF
END_CASE

CASE "adc_carry_wraps"
  mov eax, 0xFFFFFFFF
  SET_FLAGS CF
  adc eax, 0
  SAVE_FLAGS
  EXPECT eax, 0
  EXPECT_FLAGS CF | ZF | AF | PF
END_CASE

CASE "sbb_equal_with_carry"
  mov eax, 5
  mov ebx, 5
  SET_FLAGS CF
  sbb eax, ebx
  SAVE_FLAGS
  EXPECT eax, 0xFFFFFFFF
  EXPECT_FLAGS CF | SF | AF | PF
END_CASE

; 38 and 3A with the same ModRM: rm - reg and reg - rm.
CASE "cmp_operand_order"
  mov al, 1
  mov bl, 2
  db 0x38, 0xC3                   ; cmp bl, al
  SAVE_FLAGS
  EXPECT_FLAGS 0
  db 0x3A, 0xC3                   ; cmp al, bl
  SAVE_FLAGS
  EXPECT_FLAGS CF | SF | AF | PF
  mov byte [data], 2
  cmp [data], al
  SAVE_FLAGS
  EXPECT_FLAGS 0
END_CASE

CASE "inc_keeps_carry"
  mov eax, 0x7FFFFFFF
  SET_FLAGS CF
  inc eax
  SAVE_FLAGS
  EXPECT eax, 0x80000000
  EXPECT_FLAGS CF | PF | AF | SF | OF
END_CASE

CASE "dec_zero_keeps_carry"
  xor eax, eax
  SET_FLAGS CF
  dec eax
  SAVE_FLAGS
  EXPECT eax, 0xFFFFFFFF
  EXPECT_FLAGS CF | PF | AF | SF
END_CASE

CASE "neg_byte"
  mov al, 0
  neg al
  SAVE_FLAGS
  EXPECT_FLAGS ZF | PF
  mov al, 0x80
  neg al
  SAVE_FLAGS
  EXPECT al, 0x80
  EXPECT_FLAGS CF | OF | SF
  mov al, 0x10
  neg al
  SAVE_FLAGS
  EXPECT_FLAGS CF | SF | PF
  mov al, 1
  neg al
  SAVE_FLAGS
  EXPECT_FLAGS CF | AF | SF | PF
  mov word [data], 1
  neg word [data]
  EXPECT word [data], 0xFFFF
END_CASE

CASE "mul_80_by_2"
  mov ax, 0x0080
  mov cl, 2
  mul cl
  SAVE_FLAGS
  EXPECT ax, 0x0100
  EXPECT_FLAGS CF | OF | ZF | PF
END_CASE

CASE "imul_ff_by_ff"
  mov al, 0xFF
  mov cl, 0xFF
  imul cl
  SAVE_FLAGS
  EXPECT ax, 1
  EXPECT_FLAGS 0
END_CASE

CASE "imul_three_operands_overflow"
  mov ebx, 6
  imul eax, ebx, 0x40000000
  SAVE_FLAGS
  EXPECT eax, 0x80000000
  EXPECT_FLAGS CF | OF | SF | PF
  mov word [data], -3
  mov ax, 7
  imul ax, [data]
  SAVE_FLAGS
  EXPECT ax, -21
  EXPECT_FLAGS SF | PF
END_CASE

CASE "div_by_zero"
  mov ax, 0x1234
  mov cl, 0
  EXPECT_FAULT 0, div cl
  EXPECT ax, 0x1234
END_CASE

CASE "div_quotient_overflow"
  mov ax, 0x0100
  mov cl, 1
  EXPECT_FAULT 0, div cl
  EXPECT ax, 0x0100
  mov edx, 1
  xor eax, eax
  mov ecx, 1
  EXPECT_FAULT 0, div ecx
  EXPECT edx, 1
  EXPECT eax, 0
END_CASE

CASE "idiv_most_negative"
  mov edx, 0x80000000
  xor eax, eax
  mov ecx, 1
  EXPECT_FAULT 0, idiv ecx
  EXPECT edx, 0x80000000
  mov ax, 0xFF7F                  ; -129 does not fit in a byte
  mov cl, 1
  EXPECT_FAULT 0, idiv cl
  EXPECT ax, 0xFF7F
END_CASE

CASE "idiv_rounds_toward_zero"
  mov ax, -7
  mov cl, 2
  idiv cl
  EXPECT ax, 0xFFFD               ; quotient -3, remainder -1
  mov dx, 0xFFFF
  mov ax, -7
  mov cx, 2
  idiv cx
  EXPECT ax, -3
  EXPECT dx, -1
END_CASE

CASE "div_memory"
  mov dword [data], 10
  xor edx, edx
  mov eax, 1234567
  div dword [data]
  EXPECT eax, 123456
  EXPECT edx, 7
END_CASE

CASE "xadd"
  mov eax, 0x40000001
  xadd eax, eax
  EXPECT eax, 0x80000002
  mov word [data], 5
  mov bx, 7
  xadd [data], bx
  EXPECT word [data], 12
  EXPECT bx, 5
END_CASE

CASE "cmpxchg_memory"
  mov dword [data], 0x5678
  mov eax, 0x1234
  mov esi, 0xCAFE
  cmpxchg [data], esi
  SAVE_FLAGS
  EXPECT eax, 0x5678
  EXPECT dword [data], 0x5678
  EXPECT_FLAGS CF | SF | AF
  cmpxchg [data], esi
  SAVE_FLAGS
  EXPECT dword [data], 0xCAFE
  EXPECT_FLAGS ZF | PF
END_CASE

CASE "cmpxchg8b_changes_only_zf"
  mov dword [data], 0x33334444
  mov dword [data + 4], 0x11112222
  mov eax, 0x33334444
  mov edx, 0x11112222
  mov ebx, 0x0000BBBB
  mov ecx, 0xAAAA0000
  SET_FLAGS CF | PF | AF | SF | OF
  cmpxchg8b [data]
  SAVE_FLAGS
  EXPECT_FLAGS CF | PF | AF | SF | OF | ZF
  EXPECT dword [data], 0x0000BBBB
  EXPECT dword [data + 4], 0xAAAA0000
  SET_FLAGS CF | PF | AF | SF | OF
  cmpxchg8b [data]
  SAVE_FLAGS
  EXPECT_FLAGS CF | PF | AF | SF | OF
  EXPECT eax, 0x0000BBBB
  EXPECT edx, 0xAAAA0000
END_CASE

CASE "daa_9a"
  mov al, 0x9A
  SET_FLAGS 0
  daa
  SAVE_FLAGS
  EXPECT al, 0
  EXPECT_FLAGS CF | AF | ZF | PF
END_CASE

CASE "das_after_sub"
  mov al, 0x10
  sub al, 1
  das
  SAVE_FLAGS
  EXPECT al, 0x09
  EXPECT_FLAGS AF | PF
END_CASE

CASE "aaa_carries_into_ah"
  mov ax, 0x00FA
  SET_FLAGS 0
  aaa
  SAVE_FLAGS
  EXPECT ax, 0x0200
  EXPECT_FLAGS CF | AF | ZF | PF
  mov ax, 0x0100
  SET_FLAGS AF
  aas
  SAVE_FLAGS
  EXPECT ax, 0xFF0A
  EXPECT_FLAGS CF | AF | PF
END_CASE

CASE "aam_aad"
  mov ax, 63
  aam
  SAVE_FLAGS
  EXPECT ax, 0x0603
  EXPECT_FLAGS PF
  aad
  EXPECT ax, 63
  db 0xD4, 16                     ; aam 16
  EXPECT ax, 0x030F
  mov ax, 0x1234
  EXPECT_FAULT 0, db 0xD4, 0      ; aam 0
  EXPECT ax, 0x1234
END_CASE

CASE "sign_extensions"
  mov al, 0x80
  cbw
  EXPECT ax, 0xFF80
  cwde
  EXPECT eax, 0xFFFFFF80
  mov ax, 0x8000
  cwd
  EXPECT dx, 0xFFFF
  mov eax, 0x7FFFFFFF
  mov edx, 0x12345678
  cdq
  EXPECT edx, 0
END_CASE

CASE "xlat_wraps_at_64k"
  mov byte [0xE0], 0x5A
  mov bx, 0xFFF0
  mov al, 0xF0
  xlatb
  EXPECT al, 0x5A
END_CASE

; ------------------------------------------------------------------ logic

CASE "xor_self"
  SET_FLAGS CF | PF | AF | ZF | SF | OF
  xor eax, eax
  SAVE_FLAGS
  EXPECT eax, 0
  EXPECT_FLAGS ZF | PF
END_CASE

CASE "test_sign"
  mov al, 0x80
  test al, 0x80
  SAVE_FLAGS
  EXPECT_FLAGS SF
END_CASE

CASE "or_and_memory"
  mov word [data], 0x0F0F
  or word [data], 0xF000
  SAVE_FLAGS
  EXPECT word [data], 0xFF0F
  EXPECT_FLAGS SF | PF
  and word [data], 0x00FF
  SAVE_FLAGS
  EXPECT word [data], 0x000F
  EXPECT_FLAGS PF
END_CASE

CASE "not_keeps_flags"
  mov ax, 0x00FF
  mov byte [data], 0x0F
  SET_FLAGS CF | PF | AF | ZF | SF | OF
  not ax
  not byte [data]
  SAVE_FLAGS
  EXPECT ax, 0xFF00
  EXPECT byte [data], 0xF0
  EXPECT_FLAGS CF | PF | AF | ZF | SF | OF
END_CASE

; ------------------------------------------------------------------- bits

CASE "bt_memory_offsets"
  mov dword [data - 4], 0x80000000
  mov dword [data], 0
  mov dword [data + 4], 8
  mov si, data
  mov eax, -1                     ; bit 31 of the dword below
  SET_FLAGS OF | ZF
  bt [si], eax
  SAVE_FLAGS
  EXPECT_FLAGS OF | ZF | CF
  mov eax, 35                     ; bit 3 of the next dword
  SET_FLAGS OF | ZF
  bt [si], eax
  SAVE_FLAGS
  EXPECT_FLAGS OF | ZF | CF
  mov eax, 34
  SET_FLAGS OF | ZF
  bt [si], eax
  SAVE_FLAGS
  EXPECT_FLAGS OF | ZF
END_CASE

CASE "bt_offset_wraps_at_64k"
  mov dword [0xFFFC], 0x40000000
  mov si, 4
  mov eax, -34                    ; bit 30 at 4 - 8, that is 0xFFFC
  SET_FLAGS 0
  bt [si], eax
  SAVE_FLAGS
  EXPECT_FLAGS CF
END_CASE

CASE "bt_register_offset_modulo_width"
  mov eax, 2
  SET_FLAGS SF | PF
  bt eax, 33
  SAVE_FLAGS
  EXPECT_FLAGS SF | PF | CF
END_CASE

CASE "bts_btr_btc"
  mov word [data], 0
  SET_FLAGS 0
  bts word [data], 3
  SAVE_FLAGS
  EXPECT word [data], 8
  EXPECT_FLAGS 0
  SET_FLAGS 0
  bts word [data], 3
  SAVE_FLAGS
  EXPECT word [data], 8
  EXPECT_FLAGS CF
  SET_FLAGS 0
  btr word [data], 3
  SAVE_FLAGS
  EXPECT word [data], 0
  EXPECT_FLAGS CF
  mov cx, 15
  SET_FLAGS 0
  btc [data], cx
  SAVE_FLAGS
  EXPECT word [data], 0x8000
  EXPECT_FLAGS 0
END_CASE

CASE "bsf_bsr"
  mov ecx, 0xDEAD
  xor eax, eax
  SET_FLAGS 0
  bsf ecx, eax
  SAVE_FLAGS
  EXPECT ecx, 0xDEAD
  EXPECT_FLAGS ZF
  mov eax, 0x80000000
  bsr ecx, eax
  SAVE_FLAGS
  EXPECT ecx, 31
  EXPECT_FLAGS 0
  mov eax, 0x10
  bsf ecx, eax
  SAVE_FLAGS
  EXPECT ecx, 4
  EXPECT_FLAGS 0
END_CASE

; POPCNT exists only where CPUID offers it.
CASE "popcnt"
  mov eax, 1
  cpuid
  test ecx, 1 << 23
  jz %$absent
  xor eax, eax
  SET_FLAGS CF | SF | PF
  popcnt ecx, eax
  SAVE_FLAGS
  EXPECT ecx, 0
  EXPECT_FLAGS ZF
  mov ax, 0xF0F1
  popcnt cx, ax
  SAVE_FLAGS
  EXPECT cx, 9
  EXPECT_FLAGS 0
  jmp %$checked
%$absent:
  EXPECT_FAULT 6, popcnt ecx, eax
%$checked:
END_CASE

CASE "setcc"
  mov byte [data], 0x77
  SET_FLAGS ZF
  setz al
  setnz byte [data]
  EXPECT al, 1
  EXPECT byte [data], 0
  SET_FLAGS SF
  setl bl
  setnle bh
  EXPECT bl, 1
  EXPECT bh, 0
END_CASE

; ------------------------------------------------------ shifts and rotates

CASE "shift_counts_are_masked"
  mov eax, 0x12345678
  SET_FLAGS CF | PF | AF | ZF | SF | OF
  mov cl, 32
  shl eax, cl
  mov cl, 64
  rol eax, cl
  SAVE_FLAGS
  EXPECT eax, 0x12345678
  EXPECT_FLAGS CF | PF | AF | ZF | SF | OF
  mov cl, 0x21
  shl eax, cl
  SAVE_FLAGS
  EXPECT eax, 0x2468ACF0
  EXPECT_FLAGS PF
END_CASE

CASE "shl_byte_past_width"
  mov ax, 0x0181
  shl al, 8
  SAVE_FLAGS
  EXPECT ax, 0x0100
  EXPECT_FLAGS CF | OF | ZF | PF
  mov ax, 0x0181
  shl al, 9
  SAVE_FLAGS
  EXPECT ax, 0x0100
  EXPECT_FLAGS ZF | PF
END_CASE

CASE "shr_sar"
  mov ax, 0xFFFF
  shr ax, 17
  SAVE_FLAGS
  EXPECT ax, 0
  EXPECT_FLAGS ZF | PF
  mov al, 0x80
  sar al, 10
  SAVE_FLAGS
  EXPECT al, 0xFF
  EXPECT_FLAGS CF | SF | PF
  mov al, 0x80
  shr al, 1
  SAVE_FLAGS
  EXPECT_FLAGS OF
  mov al, 0x80
  shr al, 2
  SAVE_FLAGS
  EXPECT_FLAGS 0
  mov word [data], 0x8000
  sar word [data], 1
  EXPECT word [data], 0xC000
END_CASE

CASE "rotates"
  mov al, 0x81
  SET_FLAGS SF | ZF | AF | PF | OF
  rol al, 8                       ; flags only
  SAVE_FLAGS
  EXPECT al, 0x81
  EXPECT_FLAGS CF | SF | ZF | AF | PF
  SET_FLAGS CF
  rcl al, 9                       ; nothing
  mov bx, 0x8001
  rcr bx, 17
  SAVE_FLAGS
  EXPECT al, 0x81
  EXPECT bx, 0x8001
  EXPECT_FLAGS CF
  xor eax, eax
  SET_FLAGS CF
  rcl eax, 1
  SAVE_FLAGS
  EXPECT eax, 1
  EXPECT_FLAGS 0
END_CASE

CASE "double_shifts"
  mov ax, 0x1234
  mov bx, 0xABCD
  shld ax, bx, 20
  SAVE_FLAGS
  EXPECT ax, 0xBCD1
  EXPECT_FLAGS OF | SF | PF
  mov ax, 0x1234
  shrd ax, bx, 20
  SAVE_FLAGS
  EXPECT ax, 0x4ABC
  EXPECT_FLAGS OF
  mov eax, 0x12345678
  mov ebx, 0x9ABCDEF0
  mov cl, 8
  shld eax, ebx, cl
  SAVE_FLAGS
  EXPECT eax, 0x3456789A
  EXPECT_FLAGS PF
END_CASE

CASE "shift_memory_by_zero_still_faults"
  EXPECT_FAULT 13, shl dword [0xFFFE], 0
END_CASE

%defstr case_text case_count
  PRINT "DONE ", case_text, 10
  SHUTDOWN

; ------------------------------------------------------------ the handlers

print:
  mov al, [cs:si]
  test al, al
  jz .end
  out 0xE9, al
  inc si
  jmp print
.end:
  iret

divide_error:
  mov byte [fault_vec], 0
  jmp fault
invalid_opcode:
  mov byte [fault_vec], 6
  jmp fault
general_protection:
  mov byte [fault_vec], 13
; Records where the fault happened and resumes after the instruction that
; expected it; any other fault ends the run.
fault:
  cmp word [resume], 0
  je unexpected_fault
  mov bp, sp
  mov di, [bp]
  mov [fault_ip], di
  mov di, [resume]
  mov [bp], di
  iret

unexpected_fault:
  PRINT "FAIL "
  PRINT_AT [current_case]
  PRINT ": unexpected fault", 10
  SHUTDOWN

%assign v 0
%rep 32
%defstr vector_text v
unexpected_ %+ v:
  PRINT "FAIL "
  PRINT_AT [current_case]
  PRINT ": unexpected exception ", vector_text, 10
  SHUTDOWN
%assign v v + 1
%endrep

RESET_VECTOR start
