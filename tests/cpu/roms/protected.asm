; Protection, paging, interrupts and tasks: a 64 KB system BIOS that
; switches to protected mode and checks its cases one by one, printing
; "PASS name" or "FAIL name code eip" on port 0xE9 for each. The last case
; triple-faults; the reset that follows starts the ROM again, which then
; reports the reset and ends the run through the shutdown port.
;
; Every case starts from the same state (reset_env): flat ring-0 segments,
; paging off, fresh GDT, IDT and TSSs. Faults and INT 0x40 (the way back
; from ring 3 and virtual-8086 mode) go to exc_common, which records the
; vector, error code and frame and resumes at the address a case armed with
; RECOVER_AT or probe.
bits 16
org 0xF0000

%define ABS(x) ((x) - $$ + 0xF0000)
%define IP16(x) ((x) - $$)

; ------------------------------------------------------------------ memory
TRIPLE_MARK   equ 0x500           ; survives the reset
VARS          equ 0x600
exc_vector    equ VARS + 0x00
exc_error     equ VARS + 0x04
exc_eip       equ VARS + 0x08
exc_cs        equ VARS + 0x0C
exc_eflags    equ VARS + 0x10
exc_esp       equ VARS + 0x14
exc_es        equ VARS + 0x18
exc_fs        equ VARS + 0x1C
exc_gs        equ VARS + 0x20
exc_eax       equ VARS + 0x24
exc_ebx       equ VARS + 0x28
exc_ecx       equ VARS + 0x2C
recover_eip   equ VARS + 0x30
recover_esp   equ VARS + 0x34
test_esp      equ VARS + 0x38
test_name     equ VARS + 0x3C
df_count      equ VARS + 0x40
df_error      equ VARS + 0x44
df_link       equ VARS + 0x48
df_eip        equ VARS + 0x4C
scratch       equ VARS + 0x50     ; 32 dwords for the cases

GDT_BASE      equ 0x1800          ; entries from index 256 lie in page 0x2000
IDT_BASE      equ 0x3000
TSS_MAIN      equ 0x10000         ; with redirection map and I/O bitmap
TSS_MAIN_LIM  equ 0x2088
IOMAP         equ 0x88            ; offset of the I/O bitmap
TSS_A         equ 0x13000
TSS_B         equ 0x13100         ; 16-bit
TSS_DF        equ 0x13200
TSS_SHORT     equ 0x13300
PD            equ 0x20000
PT0           equ 0x21000         ; identity map of 0-4 MB
PT1           equ 0x22000         ; 4-8 MB, filled by the cases
PDPT          equ 0x30000
PAE_PD        equ 0x31000
PAE_PT        equ 0x32000
MAIN_STACK    equ 0x70000
RING0_STACK   equ 0x68000         ; ESP0 of the main TSS
RING3_STACK   equ 0x60000
TASK_A_STACK  equ 0x58000
DF_STACK      equ 0x48000

; selectors
CODE0   equ 0x08
DATA0   equ 0x10
CODE3   equ 0x1B
DATA3   equ 0x23
SEL_TSS_MAIN equ 0x28
SEL_TSS_A    equ 0x30
SEL_TSS_B    equ 0x38
SEL_TSS_DF   equ 0x40
SEL_CALLGATE equ 0x48
SEL_CONFORM  equ 0x50
SEL_TSS_SHORT equ 0x58
SEL_CODE16   equ 0x60
SEL_DATA16   equ 0x68
SEL_TASKGATE equ 0x70
SEL_NOTPRESENT equ 0x78
SEL_FAR_GDT  equ 0x800            ; in the page after the GDT's own

; ------------------------------------------------------------------ macros
%macro DESC 4                     ; base, 20-bit limit, access byte, flags nibble
  dw (%2) & 0xFFFF
  dw (%1) & 0xFFFF
  db ((%1) >> 16) & 0xFF
  db %3
  db (((%2) >> 16) & 0x0F) | ((%4) << 4)
  db ((%1) >> 24) & 0xFF
%endmacro

%macro GATE 4                     ; selector, offset, access byte, count
  dw (%2) & 0xFFFF
  dw %1
  db %4
  db %3
  dw ((%2) >> 16) & 0xFFFF
%endmacro

; A condition that must hold (jcc suffix), else the case fails with the
; source line as its code.
%macro ASSERT 1
  j%1 %%ok
  mov eax, __LINE__
  jmp test_fail
%%ok:
%endmacro

%macro CHECK 2                    ; operand, expected value
  cmp %1, %2
  ASSERT e
%endmacro

%macro RECOVER_AT 1
  mov dword [recover_eip], %1
  mov [recover_esp], esp
%endmacro

; The instruction must raise vector with error code (-1: none).
%macro FAULTS 3+
  RECOVER_AT %%caught
  %3
  mov eax, __LINE__
  jmp test_fail
%%caught:
  cmp byte [exc_vector], %1
  ASSERT e
  cmp dword [exc_error], %2
  ASSERT e
%endmacro

%macro RUN 2
  mov edi, %1
  mov esi, %%name
  call run_test
  jmp %%next
%%name: db %2, 0
%%next:
%endmacro

%macro USER_DS 0                  ; data selectors a ring-3 routine can use
  mov ax, DATA3
  mov ds, ax
  mov es, ax
%endmacro

; ------------------------------------------------------------ reset entry
start16:
  xor ax, ax
  mov ds, ax
  cmp dword [TRIPLE_MARK], 'TRIP'
  jne .first
  mov dword [TRIPLE_MARK], 0
  mov si, IP16(msg_triple)
.print:
  mov al, [cs:si]
  test al, al
  jz .done
  out 0xE9, al
  inc si
  jmp .print
.done:
  mov dx, 0x8900
  mov si, IP16(msg_shutdown)
.sd:
  mov al, [cs:si]
  test al, al
  jz .hang
  out dx, al
  inc si
  jmp .sd
.hang:
  hlt
  jmp .hang
.first:
  cli
  o32 lgdt [cs:IP16(boot_gdtr)]
  mov eax, cr0
  or al, 1
  mov cr0, eax
  jmp dword CODE0:pm_start

msg_triple: db "PASS triple fault resets the machine", 10, 0
msg_shutdown: db "Shutdown", 0

align 8
boot_gdt:
  dq 0
  DESC 0, 0xFFFFF, 0x9B, 0xC
  DESC 0, 0xFFFFF, 0x93, 0xC
boot_gdtr:
  dw 3 * 8 - 1
  dd boot_gdt

; ------------------------------------------------------- tables in the ROM
align 8
gdt_template:
  dq 0                                        ; 0x00
  DESC 0, 0xFFFFF, 0x9A, 0xC                  ; 0x08 ring-0 code
  DESC 0, 0xFFFFF, 0x92, 0xC                  ; 0x10 ring-0 data
  DESC 0, 0xFFFFF, 0xFA, 0xC                  ; 0x18 ring-3 code
  DESC 0, 0xFFFFF, 0xF2, 0xC                  ; 0x20 ring-3 data
  DESC TSS_MAIN, TSS_MAIN_LIM, 0x89, 0        ; 0x28 main task
  DESC TSS_A, 0x67, 0x89, 0                   ; 0x30 task A
  DESC TSS_B, 0x2B, 0x81, 0                   ; 0x38 task B, 16-bit
  DESC TSS_DF, 0x67, 0x89, 0                  ; 0x40 double-fault task
  GATE CODE0, ABS(gate_target), 0xEC, 3       ; 0x48 call gate, DPL 3
  DESC 0, 0xFFFFF, 0x9E, 0xC                  ; 0x50 conforming code, DPL 0
  DESC TSS_SHORT, 0x66, 0x89, 0               ; 0x58 TSS one byte short
  DESC 0xF0000, 0xFFFF, 0x9A, 0               ; 0x60 16-bit code
  DESC 0x40000, 0xFFFF, 0x92, 0               ; 0x68 16-bit stack
  GATE SEL_TSS_A, 0, 0xE5, 0                  ; 0x70 task gate, DPL 3
  DESC 0, 0xFFFFF, 0x12, 0xC                  ; 0x78 data, not present
gdt_template_end:

gdtr_ram:
  dw 0xFFF
  dd GDT_BASE
idtr_ram:
  dw 256 * 8 - 1
  dd IDT_BASE

hexdigits: db "0123456789ABCDEF"

; ------------------------------------------------------------ the run
bits 32
pm_start:
  mov ax, DATA0
  mov ds, ax
  mov es, ax
  mov fs, ax
  mov gs, ax
  mov ss, ax
  mov esp, MAIN_STACK
  RUN t_pf_codes, "page-fault error codes"
  RUN t_accessed_dirty, "accessed and dirty bits"
  RUN t_global_pages, "global pages and TLB flushes"
  RUN t_pae, "PAE paging"
  RUN t_call_gate, "call gate with stack switch and parameters"
  RUN t_far_rules, "far transfer privilege rules"
  RUN t_outer_return, "IRET and RETF to an outer level"
  RUN t_iret_flags, "IRET flag masks and nested task"
  RUN t_task_call, "task switch by CALL and IRET"
  RUN t_task_jmp, "task switch by JMP"
  RUN t_task_int, "task switch by interrupt"
  RUN t_task16, "16-bit task and TSS limits"
  RUN t_task_faults, "faults in the new task"
  RUN t_v86_iret, "IRET to virtual-8086 mode"
  RUN t_v86_int, "virtual-8086 interrupt redirection"
  RUN t_io_bitmap, "I/O permission bitmap"
  RUN t_double_fault, "double fault through a task gate"
  RUN t_pf_in_gp, "page fault while delivering #GP"
  RUN t_msr, "RDMSR and WRMSR"
  RUN t_crregs, "control and debug registers"
  RUN t_descriptors, "descriptor instructions"
  RUN t_sysenter, "SYSENTER and SYSEXIT"
  call reset_env
  ; Last: a fault that cannot be delivered, with the IDT gone.
  mov dword [TRIPLE_MARK], 'TRIP'
  lidt [null_idtr]
  ud2
  mov esi, msg_no_triple
  call print
  jmp shutdown

null_idtr:
  dw 0
  dd 0
msg_no_triple: db "FAIL triple fault did not reset", 10, 0

shutdown:
  mov dx, 0x8900
  mov esi, msg_shutdown
.l:
  mov al, [esi]
  test al, al
  jz .hang
  out dx, al
  inc esi
  jmp .l
.hang:
  hlt
  jmp .hang

; ------------------------------------------------------------ reporting
print:                            ; esi: zero-terminated
  mov al, [esi]
  test al, al
  jz .done
  out 0xE9, al
  inc esi
  jmp print
.done:
  ret

print_hex:                        ; ebx
  mov ecx, 8
.l:
  rol ebx, 4
  mov eax, ebx
  and eax, 0xF
  mov al, [hexdigits + eax]
  out 0xE9, al
  loop .l
  ret

; edi: the case, esi: its name. A case returns with eax 0, or leaves
; through test_fail with a code in eax.
run_test:
  mov [test_name], esi
  push edi
  call reset_env
  pop edi
  mov [test_esp], esp
  call edi
  xor eax, eax
report:
  push eax
  call reset_env
  pop eax
  test eax, eax
  jnz .fail
  mov esi, msg_pass
  call print
  mov esi, [test_name]
  call print
  mov al, 10
  out 0xE9, al
  ret
.fail:
  push eax
  mov esi, msg_fail
  call print
  mov esi, [test_name]
  call print
  mov al, ' '
  out 0xE9, al
  pop ebx
  call print_hex
  mov al, ' '
  out 0xE9, al
  mov ebx, [exc_eip]
  call print_hex
  mov al, 10
  out 0xE9, al
  ret

test_fail:
  mov bx, DATA0
  mov ds, bx
  mov es, bx
  mov ss, bx
  mov esp, [test_esp]
  jmp report

msg_pass: db "PASS ", 0
msg_fail: db "FAIL ", 0

; ------------------------------------------------------------ environment
; ecx dwords at edi
zero_dwords:
  mov dword [edi], 0
  add edi, 4
  loop zero_dwords
  ret

; ecx dwords from esi to edi
copy_dwords:
  mov eax, [esi]
  mov [edi], eax
  add esi, 4
  add edi, 4
  loop copy_dwords
  ret

; IDT entry ebx: handler eax, selector CODE0, access byte dl
set_gate:
  mov [IDT_BASE + ebx * 8], ax
  mov word [IDT_BASE + ebx * 8 + 2], CODE0
  mov byte [IDT_BASE + ebx * 8 + 4], 0
  mov [IDT_BASE + ebx * 8 + 5], dl
  shr eax, 16
  mov [IDT_BASE + ebx * 8 + 6], ax
  ret

reset_env:
  mov eax, cr0
  and eax, 0x7FFEFFF7             ; paging, WP and TS off
  mov cr0, eax
  xor eax, eax
  mov cr4, eax
  mov cr3, eax
  push dword 2
  popfd
  ; GDT
  mov edi, GDT_BASE
  mov ecx, 0x1000 / 4
  call zero_dwords
  mov esi, gdt_template
  mov edi, GDT_BASE
  mov ecx, (gdt_template_end - gdt_template) / 4
  call copy_dwords
  lgdt [gdtr_ram]
  mov ax, DATA0
  mov ds, ax
  mov es, ax
  mov fs, ax
  mov gs, ax
  mov ss, ax
  ; IDT: the exception stubs, INT 0x40 for everyone, 0x41 to task A
  mov edi, IDT_BASE
  mov ecx, 256 * 2
  call zero_dwords
  xor ebx, ebx
.gates:
  mov eax, ebx
  shl eax, 5
  add eax, exc_stubs
  mov dl, 0x8E
  call set_gate
  inc ebx
  cmp ebx, 32
  jb .gates
  mov ebx, 0x40
  mov eax, exc_stub_40
  mov dl, 0xEE
  call set_gate
  mov dword [IDT_BASE + 0x41 * 8], SEL_TSS_A << 16
  mov dword [IDT_BASE + 0x41 * 8 + 4], 0xE500
  lidt [idtr_ram]
  ; TSSs
  mov edi, TSS_MAIN
  mov ecx, 0x3400 / 4
  call zero_dwords
  mov dword [TSS_MAIN + 4], RING0_STACK
  mov dword [TSS_MAIN + 8], DATA0
  mov dword [TSS_MAIN + 28], PD
  mov word [TSS_MAIN + 0x66], IOMAP
  mov edi, TSS_MAIN + 0x68        ; no vector redirected
  mov ecx, 8
.redir:
  mov dword [edi], 0xFFFFFFFF
  add edi, 4
  loop .redir
  mov byte [TSS_MAIN + TSS_MAIN_LIM], 0xFF
  mov edi, TSS_A
  mov eax, task_a_entry
  mov ebx, TASK_A_STACK
  call init_tss32
  mov edi, TSS_DF
  mov eax, df_entry
  mov ebx, DF_STACK
  call init_tss32
  mov word [TSS_B + 14], IP16(task_b_entry)
  mov word [TSS_B + 16], 2
  mov word [TSS_B + 26], 0xFFF0
  mov word [TSS_B + 34], DATA0
  mov word [TSS_B + 36], SEL_CODE16
  mov word [TSS_B + 38], SEL_DATA16
  mov word [TSS_B + 40], DATA0
  mov ax, SEL_TSS_MAIN
  ltr ax
  xor eax, eax
  mov [recover_eip], eax
  mov [exc_vector], eax
  mov [df_count], eax
  mov dword [exc_error], -1
  mov edi, scratch
  mov ecx, 32
  call zero_dwords
  ret

; A 32-bit ring-0 task at edi: EIP eax, ESP ebx.
init_tss32:
  mov dword [edi + 28], PD
  mov [edi + 32], eax
  mov dword [edi + 36], 2
  mov [edi + 56], ebx
  mov dword [edi + 72], DATA0
  mov dword [edi + 76], CODE0
  mov dword [edi + 80], DATA0
  mov dword [edi + 84], DATA0
  mov dword [edi + 88], DATA0
  mov dword [edi + 92], DATA0
  ret

; Paging with 4 KB pages: 0-4 MB identity for everyone, 4-8 MB through PT1
; (empty).
enable_paging:
  mov edi, PD
  mov ecx, 3 * 1024
  call zero_dwords
  mov dword [PD], PT0 | 7
  mov dword [PD + 4], PT1 | 7
  xor eax, eax
.id:
  mov ebx, eax
  shl ebx, 12
  or ebx, 7
  mov [PT0 + eax * 4], ebx
  inc eax
  cmp eax, 1024
  jb .id
  mov eax, PD
  mov cr3, eax
  mov eax, cr0
  or eax, 0x80000000
  mov cr0, eax
  ret

flush_tlb:
  mov eax, cr3
  mov cr3, eax
  ret

; Runs the routine eax at CPL 0 (ebx 0) or CPL 3 (ebx 3, EFLAGS edx). The
; routine ends with INT 0x40 or a fault; either way probe returns with
; exc_* describing it.
probe:
  pop ecx
  mov [recover_eip], ecx
  mov [recover_esp], esp
  test ebx, ebx
  jnz .ring3
  jmp eax
.ring3:
  push dword DATA3
  push dword RING3_STACK
  push edx
  push dword CODE3
  push eax
  iretd

; Enters virtual-8086 mode at F000:ip eax with EFLAGS edx (VM added), SS:SP
; 4000:FFF0 and DS 0x5000; returns like probe.
enter_v86:
  pop ecx
  mov [recover_eip], ecx
  mov [recover_esp], esp
  push dword 0                    ; GS
  push dword 0                    ; FS
  push dword 0x5000               ; DS
  push dword 0                    ; ES
  push dword 0x4000               ; SS
  push dword 0xFFF0               ; ESP
  or edx, 0x20000
  push edx
  push dword 0xF000
  push eax
  iretd

; ------------------------------------------------ exceptions and INT 0x40
align 32
exc_stubs:
%assign v 0
%rep 32
  align 32
  push eax
  mov ax, DATA0
  mov ds, ax
  pop eax
  mov byte [exc_vector], v
  jmp exc_common
%assign v v + 1
%endrep
exc_stub_40:
  push eax
  mov ax, DATA0
  mov ds, ax
  pop eax
  mov byte [exc_vector], 0x40
  jmp exc_common

exc_common:
  mov [exc_eax], eax
  mov [exc_ebx], ebx
  mov [exc_ecx], ecx
  mov [exc_esp], esp
  mov [exc_es], es
  mov [exc_fs], fs
  mov [exc_gs], gs
  movzx eax, byte [exc_vector]
  mov ebx, esp
  mov dword [exc_error], -1
  cmp eax, 32
  jae .no_error
  mov ecx, 0x00027D00             ; vectors 8, 10-14, 17
  bt ecx, eax
  jnc .no_error
  mov ecx, [ss:ebx]
  mov [exc_error], ecx
  add ebx, 4
.no_error:
  mov ecx, [ss:ebx]
  mov [exc_eip], ecx
  mov ecx, [ss:ebx + 4]
  mov [exc_cs], ecx
  mov ecx, [ss:ebx + 8]
  mov [exc_eflags], ecx
  mov eax, [recover_eip]
  test eax, eax
  jz .unexpected
  mov dword [recover_eip], 0
  mov bx, DATA0
  mov es, bx
  mov fs, bx
  mov gs, bx
  mov ss, bx
  mov esp, [recover_esp]
  jmp eax
.unexpected:
  movzx eax, byte [exc_vector]
  or eax, 0xEE000000
  jmp test_fail

; The double-fault task, also the #TS and #SS handler where a case needs
; one that does not use the faulting task's stack: records the error code,
; the back link and the interrupted task's EIP, sends that task to the
; recovery point with a usable stack and returns to it.
df_entry:
  pop eax
  mov [df_error], eax
  movzx ebx, word [TSS_DF]
  mov [df_link], bx
  and ebx, 0xFFF8
  mov eax, [GDT_BASE + ebx + 2]   ; the interrupted task's TSS base
  and eax, 0x00FFFFFF
  movzx ecx, byte [GDT_BASE + ebx + 7]
  shl ecx, 24
  or eax, ecx
  mov ecx, [eax + 32]
  mov [df_eip], ecx
  mov ecx, [recover_eip]
  mov [eax + 32], ecx
  mov ecx, [recover_esp]
  mov [eax + 56], ecx
  mov dword [eax + 80], DATA0
  inc dword [df_count]
  mov dword [recover_eip], 0
  iretd
  jmp df_entry

; ============================================================== the cases

; ------------------------------------------------------------ paging
; A row: PDE of 4-8 MB, PTE of 0x400000, CR0.WP, CR4, CPL, routine,
; expected vector (0x40: no fault), expected error code.
%define PDE_PT1 (PT1 | 7)
pf_table:
  dd PDE_PT1, 0x500007, 0, 0, 3, r_read, 0x40, -1
  dd PDE_PT1, 0x500003, 0, 0, 3, r_read, 14, 5
  dd PDE_PT1, 0x500005, 0, 0, 3, r_write, 14, 7
  dd PDE_PT1, 0x500005, 0, 0, 3, r_read, 0x40, -1
  dd PDE_PT1, 0x500001, 0, 0, 0, r_write, 0x40, -1
  dd PDE_PT1, 0x500001, 0x10000, 0, 0, r_write, 14, 3
  dd PDE_PT1, 0x500000, 0, 0, 0, r_read, 14, 0
  dd PDE_PT1, 0, 0, 0, 3, r_write, 14, 6
  dd PT1 | 5, 0x500007, 0, 0, 3, r_write, 14, 7
  dd PT1 | 3, 0x500007, 0, 0, 3, r_read, 14, 5
  dd 0x00402087, 0, 0, 0x10, 0, r_read, 14, 9
  dd 0x00400087, 0, 0, 0x10, 3, r_read, 0x40, -1
  dd 0, 0, 0, 0, 0, r_write, 14, 2
  dd -1

r_read:
  USER_DS
  mov eax, [0x400ABC]
  int 0x40
r_write:
  USER_DS
  mov dword [0x400ABC], 0x5A5A5A5A
  int 0x40

t_pf_codes:
  call enable_paging
  mov esi, pf_table
.row:
  cmp dword [esi], -1
  je .done
  mov eax, [esi]
  mov [PD + 4], eax
  mov eax, [esi + 4]
  mov [PT1], eax                  ; the entry of 0x400000
  mov eax, cr0
  and eax, ~0x10000
  or eax, [esi + 8]
  mov cr0, eax
  mov eax, [esi + 12]
  mov cr4, eax
  call flush_tlb
  mov byte [exc_vector], 0
  push esi
  mov eax, [esi + 20]
  mov ebx, [esi + 16]
  mov edx, 2
  call probe
  pop esi
  movzx eax, byte [exc_vector]
  cmp eax, [esi + 24]
  ASSERT e
  cmp eax, 14
  jne .next
  mov eax, [exc_error]
  cmp eax, [esi + 28]
  ASSERT e
  mov eax, cr2
  cmp eax, 0x400ABC
  ASSERT e
.next:
  add esi, 32
  jmp .row
.done:
  ret

t_accessed_dirty:
  call enable_paging
  mov dword [PT1], 0x500007
  call flush_tlb
  mov eax, [0x400000]             ; a read sets A, not D
  mov eax, [PT1]
  and eax, 0x60
  CHECK eax, 0x20
  test dword [PD + 4], 0x20
  ASSERT nz
  mov dword [0x400000], 1         ; the first write walks again: D
  test dword [PT1], 0x40
  ASSERT nz
  and dword [PT1], ~0x40
  mov dword [0x400000], 2         ; the second write hits the TLB
  test dword [PT1], 0x40
  ASSERT z
  invlpg [0x400000]
  mov dword [0x400000], 3
  test dword [PT1], 0x40
  ASSERT nz
  ; a 4 MB page keeps A and D in its PDE
  mov dword [PD + 4], 0x00400087
  mov eax, 0x10
  mov cr4, eax
  call flush_tlb
  mov eax, [0x412340]
  mov eax, [PD + 4]
  and eax, 0x60
  CHECK eax, 0x20
  mov dword [0x412340], 4
  test dword [PD + 4], 0x40
  ASSERT nz
  ; INVLPG of one address inside a 4 MB page drops the whole mapping
  mov dword [PD + 4], 0
  invlpg [0x7FF000]
  FAULTS 14, 0, mov eax, [0x412340]
  ret

; A global page survives a CR3 write only while CR4.PGE is set.
t_global_pages:
  mov dword [0x500000], 'OLD '
  mov dword [0x501000], 'NEW '
  call enable_paging
  mov eax, 0x80                   ; PGE
  mov cr4, eax
  mov dword [PT1], 0x500107       ; global
  invlpg [0x400000]
  CHECK dword [0x400000], 'OLD '
  mov dword [PT1], 0x501107
  call flush_tlb
  CHECK dword [0x400000], 'OLD '  ; kept
  invlpg [0x400000]
  CHECK dword [0x400000], 'NEW '
  mov dword [PT1], 0x500007       ; not global: gone with CR3
  invlpg [0x400000]
  CHECK dword [0x400000], 'OLD '
  mov dword [PT1], 0x501007
  call flush_tlb
  CHECK dword [0x400000], 'NEW '
  mov dword [PT1], 0x500107       ; global, but PGE cleared: CR3 drops it
  invlpg [0x400000]
  CHECK dword [0x400000], 'OLD '
  xor eax, eax
  mov cr4, eax
  mov dword [PT1], 0x501107
  call flush_tlb
  CHECK dword [0x400000], 'NEW '
  ret

r_read401:
  mov eax, [0x401000]
  int 0x40

t_pae:
  mov dword [0x500ABC], 0xCAFE0001
  mov dword [0x612344], 0xCAFE0002
  mov edi, PDPT
  mov ecx, 3 * 1024 + 1024
  call zero_dwords
  mov dword [PDPT], PAE_PD | 1
  mov dword [PAE_PD], 0x87                ; 0-2 MB, a 2 MB page
  mov dword [PAE_PD + 2 * 8], PAE_PT | 7  ; 4-6 MB
  mov dword [PAE_PD + 3 * 8], 0x600087    ; 6-8 MB
  mov dword [PAE_PT], 0x500007
  mov dword [PAE_PT + 8], 0x501007
  mov dword [PAE_PT + 12], 0x100          ; bit 40: reserved
  mov dword [PDPT + 0x20], PAE_PD | 3     ; a second PDPT with bit 1 set
  mov eax, 0x20
  mov cr4, eax
  mov eax, PDPT
  mov cr3, eax
  mov eax, cr0
  or eax, 0x80000000
  mov cr0, eax
  CHECK dword [0x400ABC], 0xCAFE0001
  CHECK dword [0x612344], 0xCAFE0002
  test dword [PAE_PT], 0x20
  ASSERT nz
  mov eax, r_read401
  xor ebx, ebx
  call probe
  CHECK byte [exc_vector], 14
  CHECK dword [exc_error], 9
  mov ebx, PDPT + 0x20
  FAULTS 13, 0, mov cr3, ebx
  mov eax, cr3
  CHECK eax, PDPT
  ret

; ------------------------------------------------------------ far transfers
r_callgate:
  USER_DS
  mov [scratch], esp
  push dword 0x11111111
  push dword 0x22222222
  push dword 0x33333333
  call SEL_CALLGATE | 3:0
.back:
  mov [scratch + 4], esp
  mov ax, cs
  mov [scratch + 8], ax
  int 0x40

gate_target:                      ; ring 0, reached through the call gate
  mov [scratch + 12], esp
  mov ax, cs
  mov [scratch + 16], ax
  mov ecx, 7
  mov esi, esp
  mov edi, scratch + 20
.copy:
  mov eax, [ss:esi]
  mov [edi], eax
  add esi, 4
  add edi, 4
  loop .copy
  retf 12

t_call_gate:
  mov eax, r_callgate
  mov ebx, 3
  mov edx, 2
  call probe
  CHECK byte [exc_vector], 0x40
  CHECK word [scratch + 16], CODE0
  CHECK dword [scratch + 12], RING0_STACK - 28
  CHECK dword [scratch + 20], r_callgate.back
  CHECK dword [scratch + 24], CODE3
  CHECK dword [scratch + 28], 0x33333333
  CHECK dword [scratch + 32], 0x22222222
  CHECK dword [scratch + 36], 0x11111111
  mov eax, [scratch]
  sub eax, 12
  CHECK [scratch + 40], eax
  CHECK dword [scratch + 44], DATA3
  mov eax, [scratch]
  CHECK [scratch + 4], eax     ; RETF 12 dropped the parameters
  CHECK word [scratch + 8], CODE3
  ret

r_jmpgate:
  jmp SEL_CALLGATE | 3:0
  int 0x40

r_conforming:
  USER_DS
  call SEL_CONFORM | 3:conforming_target
  int 0x40
conforming_target:
  mov ax, cs
  mov [scratch], ax
  retf

t_far_rules:
  ; a JMP through a call gate never raises privilege
  mov eax, r_jmpgate
  mov ebx, 3
  mov edx, 2
  call probe
  CHECK byte [exc_vector], 13
  CHECK dword [exc_error], CODE0
  ; conforming code keeps the caller's CPL
  mov eax, r_conforming
  mov ebx, 3
  mov edx, 2
  call probe
  CHECK byte [exc_vector], 0x40
  CHECK word [scratch], SEL_CONFORM | 3
  ; a not-present data segment, a null SS
  mov ax, SEL_NOTPRESENT
  FAULTS 11, SEL_NOTPRESENT, mov ds, ax
  xor eax, eax
  FAULTS 13, 0, mov ss, ax
  mov ax, DATA3
  FAULTS 13, DATA3 & 0xFFFC, mov ss, ax
  ret

r_segments:                       ; ring 3, DS may be null: SS is flat
  mov [ss:scratch], ds
  mov [ss:scratch + 4], es
  mov [ss:scratch + 8], fs
  mov [ss:scratch + 12], gs
  int 0x40

t_outer_return:
  mov ax, DATA3
  mov es, ax
  mov ax, SEL_CONFORM
  mov gs, ax
  mov eax, r_segments
  mov ebx, 3
  mov edx, 2
  call probe
  CHECK byte [exc_vector], 0x40
  CHECK word [scratch], 0
  CHECK word [scratch + 4], DATA3
  CHECK word [scratch + 8], 0
  CHECK word [scratch + 12], SEL_CONFORM
  ; the same by RETF
  mov dword [scratch], 0xFFFF
  mov ax, DATA3
  mov es, ax
  mov ax, SEL_CONFORM
  mov gs, ax
  RECOVER_AT .retf_done
  push dword DATA3
  push dword RING3_STACK
  push dword CODE3
  push dword r_segments
  retf
.retf_done:
  CHECK byte [exc_vector], 0x40
  CHECK word [scratch], 0
  CHECK word [scratch + 4], DATA3
  CHECK word [scratch + 8], 0
  CHECK word [scratch + 12], SEL_CONFORM
  ret

r_iret_flags:                     ; ring 3, IOPL 0: IF and IOPL stay
  USER_DS
  pushfd
  or dword [esp], 0x3200
  push cs
  push dword .next
  iretd
.next:
  pushfd
  pop eax
  mov [scratch], eax
  int 0x40

t_iret_flags:
  mov eax, r_iret_flags
  mov ebx, 3
  mov edx, 2
  call probe
  CHECK byte [exc_vector], 0x40
  test dword [scratch], 0x3200
  ASSERT z
  ; at CPL 0 IOPL, VIF and VIP change
  pushfd
  or dword [esp], 0x183000
  push cs
  push dword .ring0
  iretd
.ring0:
  pushfd
  pop eax
  and eax, 0x1A3000
  CHECK eax, 0x183000
  ; NT set, back link to an available TSS: #TS(link)
  mov word [TSS_MAIN], SEL_TSS_A
  pushfd
  or dword [esp], 0x4000
  popfd
  FAULTS 10, SEL_TSS_A, iretd
  ret

; ------------------------------------------------------------ tasks
; Task A: records what it sees, then IRET back to its caller.
task_a_entry:
  pushfd
  pop eax
  mov [scratch], eax
  mov ax, [TSS_A]
  mov [scratch + 4], ax
  mov eax, [GDT_BASE + SEL_TSS_MAIN + 4]
  mov [scratch + 8], eax
  mov eax, [GDT_BASE + SEL_TSS_A + 4]
  mov [scratch + 12], eax
  str ax
  mov [scratch + 16], ax
  mov ebx, 0xAAAAAAAA
  iretd
  jmp task_a_entry

; Task A entered by JMP: the same records, then back by JMP.
task_a_jmp_entry:
  pushfd
  pop eax
  mov [scratch], eax
  mov eax, [GDT_BASE + SEL_TSS_MAIN + 4]
  mov [scratch + 8], eax
  mov eax, [GDT_BASE + SEL_TSS_A + 4]
  mov [scratch + 12], eax
  jmp SEL_TSS_MAIN:0
  jmp task_a_jmp_entry

; After task A ran as a nested task and returned.
check_nested_return:
  test dword [scratch], 0x4000    ; NT in the nested task
  ASSERT nz
  CHECK word [scratch + 4], SEL_TSS_MAIN
  test dword [scratch + 8], 0x200 ; both busy meanwhile
  ASSERT nz
  test dword [scratch + 12], 0x200
  ASSERT nz
  CHECK word [scratch + 16], SEL_TSS_A
  test dword [GDT_BASE + SEL_TSS_A + 4], 0x200
  ASSERT z
  test dword [GDT_BASE + SEL_TSS_MAIN + 4], 0x200
  ASSERT nz
  str ax
  CHECK ax, SEL_TSS_MAIN
  pushfd
  test dword [esp], 0x4000
  ASSERT z
  popfd
  ret

t_task_call:
  mov ebx, 0x12345678
  call SEL_TSS_A:0
  CHECK ebx, 0x12345678
  call check_nested_return
  ; the returning task's image was saved with NT clear
  test dword [TSS_A + 36], 0x4000
  ASSERT z
  ret

t_task_jmp:
  mov dword [TSS_A + 32], task_a_jmp_entry
  jmp SEL_TSS_A:0
  test dword [scratch], 0x4000
  ASSERT z
  test dword [scratch + 8], 0x200 ; the old task's busy bit went
  ASSERT z
  test dword [scratch + 12], 0x200
  ASSERT nz
  test dword [GDT_BASE + SEL_TSS_A + 4], 0x200
  ASSERT z
  test dword [GDT_BASE + SEL_TSS_MAIN + 4], 0x200
  ASSERT nz
  CHECK word [TSS_A], 0        ; no back link
  ret

t_task_int:
  mov ebx, 0x12345678
  int 0x41
  CHECK ebx, 0x12345678
  call check_nested_return
  ret

bits 16
task_b_entry:
  mov [scratch], eax
  mov [scratch + 4], fs
  mov [scratch + 8], gs
  mov [scratch + 12], sp
  jmp SEL_TSS_MAIN:0
bits 32

t_task16:
  xor eax, eax
  jmp SEL_TSS_B:0
  CHECK dword [scratch], 0xFFFF0000
  CHECK word [scratch + 4], 0
  CHECK word [scratch + 8], 0
  CHECK word [scratch + 12], 0xFFF0
  FAULTS 10, SEL_TSS_SHORT, jmp SEL_TSS_SHORT:0
  ret

; Checks after the registers are loaded belong to the new task: its EIP,
; its TR; the busy bits have moved. A fault of its stack segment needs a
; handler with a stack of its own: a task gate.
%macro TASK_GATE_FOR 1
  mov dword [IDT_BASE + %1 * 8], SEL_TSS_DF << 16
  mov dword [IDT_BASE + %1 * 8 + 4], 0x8500
%endmacro

t_task_faults:
  TASK_GATE_FOR 10
  mov dword [TSS_A + 80], 0       ; null SS: #TS(0)
  RECOVER_AT .ts_done
  jmp SEL_TSS_A:0
  mov eax, __LINE__
  jmp test_fail
.ts_done:
  CHECK dword [df_count], 1
  CHECK dword [df_error], 0
  CHECK word [df_link], SEL_TSS_A
  CHECK dword [df_eip], task_a_entry
  str ax
  CHECK ax, SEL_TSS_A
  test dword [GDT_BASE + SEL_TSS_MAIN + 4], 0x200
  ASSERT z
  call reset_env
  mov dword [TSS_A + 84], SEL_NOTPRESENT     ; DS: #NP on the new stack
  FAULTS 11, SEL_NOTPRESENT, jmp SEL_TSS_A:0
  CHECK dword [exc_eip], task_a_entry
  str ax
  CHECK ax, SEL_TSS_A
  call reset_env
  TASK_GATE_FOR 12
  mov dword [TSS_A + 80], SEL_NOTPRESENT     ; SS: #SS
  RECOVER_AT .ss_done
  jmp SEL_TSS_A:0
  mov eax, __LINE__
  jmp test_fail
.ss_done:
  CHECK dword [df_count], 1
  CHECK dword [df_error], SEL_NOTPRESENT
  ret

; ------------------------------------------------------------ virtual-8086
bits 16
v86_read:
  mov bx, [0x10]                  ; DS 0x5000
  mov cx, ss
  int 0x40
v86_limit:
  mov ax, [0xFFFF]                ; a word across the 64 KB limit
v86_iret32:
  o32 iret
v86_int30:
  int 0x30
  hlt
v86_int40:
  int 0x40
  hlt
; INT 0x30 through the virtual-8086 vector table
v86_handler30:
  xor ax, ax
  mov ds, ax
  mov bp, sp
  mov ax, [bp + 4]
  mov [scratch], ax               ; the FLAGS image pushed
  pushf
  pop ax
  mov [scratch + 4], ax           ; the image inside the handler
  iret
bits 32

t_v86_iret:
  mov word [0x50010], 0x1234
  mov eax, IP16(v86_read)
  mov edx, 0x3002                 ; IOPL 3
  call enter_v86
  CHECK byte [exc_vector], 0x40
  CHECK word [exc_ebx], 0x1234
  CHECK word [exc_ecx], 0x4000
  test dword [exc_eflags], 0x20000
  ASSERT nz
  CHECK dword [exc_cs], 0xF000
  mov ebx, [exc_esp]
  CHECK dword [ebx + 16], 0x4000     ; SS
  CHECK dword [ebx + 20], 0          ; ES
  CHECK dword [ebx + 24], 0x5000     ; DS
  CHECK word [exc_es], 0             ; nulled in the handler
  ; the limit is 64 KB
  mov eax, IP16(v86_limit)
  mov edx, 0x3002
  call enter_v86
  CHECK byte [exc_vector], 13
  CHECK dword [exc_eip], IP16(v86_limit)
  ; a 32-bit IRET needs IOPL 3
  mov eax, IP16(v86_iret32)
  mov edx, 0x2
  call enter_v86
  CHECK byte [exc_vector], 13
  CHECK dword [exc_error], 0
  CHECK dword [exc_eip], IP16(v86_iret32)
  ret

; A row: CR4, EFLAGS, routine, expected vector, expected EIP (0: any),
; whether the handler in the vector table ran.
v86_int_table:
  dd 0, 0x3002, IP16(v86_int40), 0x40, 0, 0
  dd 0, 0x0002, IP16(v86_int40), 13, IP16(v86_int40), 0
  dd 1, 0x0002, IP16(v86_int30), 13, IP16(v86_int30) + 2, 1
  dd 1, 0x3002, IP16(v86_int30), 13, IP16(v86_int30) + 2, 1
  dd 1, 0x3002, IP16(v86_int40), 0x40, 0, 0
  dd 1, 0x0002, IP16(v86_int40), 13, IP16(v86_int40), 0
  dd -1

t_v86_int:
  mov word [0x30 * 4], IP16(v86_handler30)
  mov word [0x30 * 4 + 2], 0xF000
  and byte [TSS_MAIN + 0x68 + 6], 0xFE    ; redirect vector 0x30
  mov esi, v86_int_table
.row:
  cmp dword [esi], -1
  je .done
  mov eax, [esi]
  mov cr4, eax
  mov dword [scratch], 0
  push esi
  mov eax, [esi + 8]
  mov edx, [esi + 4]
  call enter_v86
  pop esi
  movzx eax, byte [exc_vector]
  cmp eax, [esi + 12]
  ASSERT e
  mov eax, [esi + 16]
  test eax, eax
  jz .any_eip
  cmp eax, [exc_eip]
  ASSERT e
.any_eip:
  cmp dword [scratch], 0
  setne al
  movzx eax, al
  cmp eax, [esi + 20]
  ASSERT e
  add esi, 24
  jmp .row
.done:
  ; VME at IOPL 0 with VIF set: the pushed image shows IOPL 3 and IF = VIF,
  ; the handler runs with VIF clear, and IRET gives VIF back, not IF.
  mov eax, 1
  mov cr4, eax
  mov eax, IP16(v86_int30)
  mov edx, 0x80002
  call enter_v86
  CHECK byte [exc_vector], 13
  mov eax, [scratch]
  and eax, 0x3200
  CHECK eax, 0x3200
  mov eax, [scratch + 4]
  and eax, 0x3200
  CHECK eax, 0x3000
  mov eax, [exc_eflags]
  and eax, 0x83200
  CHECK eax, 0x80000
  ret

; A row: routine, how it runs (3 ring 3, 0x86 virtual-8086 mode), EFLAGS,
; expected vector. A fault must name the routine's first instruction.
io_table:
  dd r_io80, 3, 0x0002, 0x40
  dd r_io81, 3, 0x0002, 13
  dd r_io87w, 3, 0x0002, 13       ; its second byte's port is refused
  dd r_io81, 3, 0x3002, 0x40      ; IOPL 3: no bitmap
  dd IP16(v86_io80), 0x86, 0x3002, 0x40
  dd IP16(v86_io81), 0x86, 0x3002, 13    ; always the bitmap
  dd -1

r_io80:
  in al, 0x80
  int 0x40
r_io81:
  in al, 0x81
  int 0x40
r_io87w:
  in ax, 0x87
  int 0x40
bits 16
v86_io80:
  in al, 0x80
  int 0x40
v86_io81:
  in al, 0x81
  int 0x40
bits 32

t_io_bitmap:
  mov byte [TSS_MAIN + IOMAP + 0x10], 0x02        ; port 0x81
  mov byte [TSS_MAIN + IOMAP + 0x11], 0x01        ; port 0x88
  mov esi, io_table
.row:
  cmp dword [esi], -1
  je .done
  push esi
  mov eax, [esi]
  mov edx, [esi + 8]
  cmp dword [esi + 4], 3
  jne .v86
  mov ebx, 3
  call probe
  jmp .ran
.v86:
  call enter_v86
.ran:
  pop esi
  movzx eax, byte [exc_vector]
  cmp eax, [esi + 12]
  ASSERT e
  cmp eax, 13
  jne .next
  mov eax, [exc_eip]
  cmp eax, [esi]
  ASSERT e
.next:
  add esi, 16
  jmp .row
.done:
  ; a map base beyond the TSS limit refuses every port
  mov word [TSS_MAIN + 0x66], TSS_MAIN_LIM + 1
  mov eax, r_io80
  mov ebx, 3
  mov edx, 2
  call probe
  CHECK byte [exc_vector], 13
  ret

; ------------------------------------------------------------ nested faults
t_double_fault:
  call enable_paging
  mov dword [TSS_DF + 28], PD
  TASK_GATE_FOR 8
  ; #NP while delivering #PF
  and byte [IDT_BASE + 14 * 8 + 5], 0x7F
  RECOVER_AT .np_done
  mov eax, [0x400000]
  mov eax, __LINE__
  jmp test_fail
.np_done:
  CHECK dword [df_count], 1
  CHECK dword [df_error], 0
  CHECK word [df_link], SEL_TSS_MAIN
  mov eax, cr2
  CHECK eax, 0x400000
  test dword [GDT_BASE + SEL_TSS_DF + 4], 0x200
  ASSERT z
  ; #PF while delivering #PF: the stack is not mapped
  or byte [IDT_BASE + 14 * 8 + 5], 0x80
  RECOVER_AT .pf_done
  mov esp, 0x401000
  mov eax, [0x402000]
  mov eax, __LINE__
  jmp test_fail
.pf_done:
  CHECK dword [df_count], 2
  mov eax, cr2
  CHECK eax, 0x400FFC
  ret

t_pf_in_gp:
  call enable_paging
  mov dword [PT0 + 2 * 4], 0      ; the page after the GDT's first
  mov word [IDT_BASE + 13 * 8 + 2], SEL_FAR_GDT
  call flush_tlb
  mov ax, 0x7FF8                  ; beyond the GDT limit: #GP
  FAULTS 14, 0, mov ds, ax
  mov eax, cr2
  CHECK eax, GDT_BASE + SEL_FAR_GDT
  ret

; ------------------------------------------------------------ system registers
%macro MSR_OK 3                   ; index, edx, eax: written and read back
  mov ecx, %1
  mov edx, %2
  mov eax, %3
  wrmsr
  xor eax, eax
  xor edx, edx
  rdmsr
  CHECK eax, %3
  CHECK edx, %2
%endmacro

%macro MSR_REFUSED 3
  mov ecx, %1
  mov edx, %2
  mov eax, %3
  FAULTS 13, 0, wrmsr
%endmacro

t_msr:
  mov ecx, 0xFE
  rdmsr
  CHECK eax, 0x508
  CHECK edx, 0
  MSR_REFUSED 0xFE, 0, 0x508
  mov ecx, 0x1B
  rdmsr
  CHECK eax, 0xFEE00900
  MSR_OK 0x174, 0, 0x1234
  MSR_OK 0x277, 0x00070406, 0x00070407    ; 7 is a PAT type
  MSR_REFUSED 0x277, 0x00070406, 0x00070402
  MSR_OK 0x250, 0x06060606, 0x05040100
  MSR_REFUSED 0x250, 0x06060606, 0x07040100  ; not a memory type
  MSR_OK 0x201, 0, 0xFFFFF800
  MSR_REFUSED 0x201, 0, 0xFFFFF801
  MSR_OK 0x200, 0, 0x12345006
  MSR_REFUSED 0x200, 0, 0x12345106
  MSR_OK 0x2FF, 0, 0xC06
  MSR_REFUSED 0x2FF, 0, 0x1806
  ; the user MSR 0x123: bit 0 reserved, bit 4 ignored
  mov ecx, 0x123
  rdmsr
  CHECK eax, 5
  MSR_REFUSED 0x123, 0, 4
  mov ecx, 0x123
  xor edx, edx
  mov eax, 0x17
  wrmsr
  rdmsr
  CHECK eax, 7
  ; unknown registers
  mov ecx, 0x124
  FAULTS 13, 0, rdmsr
  mov ecx, 0x1000
  FAULTS 13, 0, rdmsr
  ; the time-stamp counter counts from what was written
  mov ecx, 0x10
  mov edx, 1
  xor eax, eax
  wrmsr
  rdtsc
  CHECK edx, 1
  cmp eax, 100
  ASSERT b
  mov ebx, eax
  rdtsc
  cmp eax, ebx
  ASSERT a
  ret

t_crregs:
  mov eax, 0x80000000             ; PG without PE
  FAULTS 13, 0, mov cr0, eax
  mov eax, 0x2000                 ; VMXE is never offered
  FAULTS 13, 0, mov cr4, eax
  mov eax, cr0
  CHECK eax, 0x60000011        ; ET reads 1
  xor eax, eax
  lmsw ax                         ; cannot clear PE
  mov eax, cr0
  test al, 1
  ASSERT nz
  smsw eax
  test al, 1
  ASSERT nz
  mov eax, 0x2000                 ; DR7.GD
  mov dr7, eax
  FAULTS 1, -1, mov dr0, eax
  mov eax, dr6
  test eax, 0x2000
  ASSERT nz
  mov eax, dr7
  test eax, 0x2000
  ASSERT z
  mov eax, 0xFFFFFFFF             ; DR4 is DR6 without CR4.DE
  mov dr4, eax
  mov eax, dr6
  CHECK eax, 0xFFFFEFFF
  mov eax, 8
  mov cr4, eax
  FAULTS 6, -1, mov dr4, eax
  ret

t_descriptors:
  mov ax, SEL_TSS_MAIN            ; busy: a second LTR fails
  FAULTS 13, SEL_TSS_MAIN, ltr ax
  mov ax, 0xFFF8
  lar eax, ax
  ASSERT nz
  mov ax, CODE0
  lar eax, ax
  ASSERT z
  and eax, ~0x100                 ; accessed or not
  CHECK eax, 0x00CF9A00
  mov ax, DATA3
  lsl eax, ax
  ASSERT z
  CHECK eax, 0xFFFFFFFF
  mov ax, SEL_TSS_B
  lsl eax, ax
  ASSERT z
  CHECK eax, 0x2B
  mov ax, SEL_CALLGATE
  lsl eax, ax
  ASSERT nz
  mov ax, CODE0
  verr ax
  ASSERT z
  verw ax
  ASSERT nz
  mov ax, DATA0
  verw ax
  ASSERT z
  mov word [scratch], CODE3 & 0xFFFC   ; ARPL raises a lower RPL
  mov ax, 3
  arpl [scratch], ax
  ASSERT z
  CHECK word [scratch], CODE3
  mov ax, 2
  arpl [scratch], ax
  ASSERT nz
  CHECK word [scratch], CODE3
  mov ax, SEL_NOTPRESENT
  verr ax                         ; not present: still readable data
  ASSERT z
  ret

r_sysexit:                        ; ring 3 after SYSEXIT
  mov [scratch], cs
  mov [scratch + 4], ss
  mov [scratch + 8], esp
  mov ecx, esp
  sysenter
sysenter_target:
  mov [scratch + 12], cs
  mov [scratch + 16], ss
  mov [scratch + 20], esp
  int 0x40

t_sysenter:
  mov ecx, 0x174
  xor edx, edx
  mov eax, CODE0
  wrmsr
  mov ecx, 0x175
  mov eax, RING0_STACK - 0x100
  wrmsr
  mov ecx, 0x176
  mov eax, sysenter_target
  wrmsr
  mov ax, DATA3
  mov ds, ax
  RECOVER_AT .back
  mov ecx, RING3_STACK
  mov edx, r_sysexit
  sysexit
.back:
  CHECK byte [exc_vector], 0x40
  CHECK word [scratch], CODE3
  CHECK word [scratch + 4], DATA3
  CHECK dword [scratch + 8], RING3_STACK
  CHECK word [scratch + 12], CODE0
  CHECK word [scratch + 16], DATA0
  CHECK dword [scratch + 20], RING0_STACK - 0x100
  ret

; ------------------------------------------------------------ reset vector
  times 0xFFF0 - ($ - $$) db 0xFF
bits 16
  jmp 0xF000:IP16(start16)
  times 0x10000 - ($ - $$) db 0xFF
