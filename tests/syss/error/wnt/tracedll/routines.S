# Routines of the trace-back test library, written so that their frames are
# known to the byte: plain frame-pointer routines, routines without a frame
# pointer (described by FPO records the tests write), a routine with a
# structured exception handler whose "filter" runs in its frame, and
# routines that raise access violations.
#
# Every routine calls a callback of type void (*)(void) that walks the
# stack; the return points after those calls are labelled.

    .intel_syntax noprefix
    .text
    .p2align 4, 0xcc

# void tw_plain_outer(void (*cb)(void))  -- frame pointer
    .globl _tw_plain_outer
_tw_plain_outer:
    push ebp
    mov ebp, esp
    push dword ptr [ebp+8]
    call _tw_plain_inner
    .globl _tw_plain_outer_ret
_tw_plain_outer_ret:
    add esp, 4
    pop ebp
    ret
    .globl _tw_plain_outer_end
_tw_plain_outer_end:
    .p2align 4, 0xcc

# void tw_plain_inner(void (*cb)(void))  -- frame pointer
    .globl _tw_plain_inner
_tw_plain_inner:
    push ebp
    mov ebp, esp
    call dword ptr [ebp+8]
    .globl _tw_plain_inner_ret
_tw_plain_inner_ret:
    pop ebp
    ret
    .globl _tw_plain_inner_end
_tw_plain_inner_end:
    .p2align 4, 0xcc

# void tw_tail_call(void (*cb)(void))  -- frame pointer; its last
# instruction is the call, so its return address is the first byte of the
# next routine. The callback must not return.
    .globl _tw_tail_call
_tw_tail_call:
    push ebp
    mov ebp, esp
    call dword ptr [ebp+8]
    .globl _tw_after_tail
_tw_after_tail:
    ret
    .globl _tw_after_tail_end
_tw_after_tail_end:
    .p2align 4, 0xcc

# void tw_fpo_outer(void (*cb)(void))
# No frame pointer: 2 local dwords, 2 saved registers, 1 parameter,
# prolog of 5 bytes (sub esp,8; push ebx; push esi).
    .globl _tw_fpo_outer
_tw_fpo_outer:
    sub esp, 8
    push ebx
    push esi
    mov dword ptr [esp+8], 0
    mov dword ptr [esp+12], 0
    mov ebx, 0x11111111
    mov esi, 0x22222222
    push dword ptr [esp+20]
    call _tw_fpo_inner
    .globl _tw_fpo_outer_ret
_tw_fpo_outer_ret:
    add esp, 4
    pop esi
    pop ebx
    add esp, 8
    ret
    .globl _tw_fpo_outer_end
_tw_fpo_outer_end:
    .p2align 4, 0xcc

# void tw_fpo_inner(void (*cb)(void))
# No frame pointer: 1 local dword, 1 saved register, 1 parameter, prolog of
# 4 bytes. It pushes two words for the callback, which the callback does not
# declare: the walk has to search past them.
    .globl _tw_fpo_inner
_tw_fpo_inner:
    sub esp, 4
    push edi
    mov dword ptr [esp+4], 0
    mov edi, 0x33333333
    push esp
    push 0x1234
    call dword ptr [esp+20]
    .globl _tw_fpo_inner_ret
_tw_fpo_inner_ret:
    add esp, 8
    pop edi
    add esp, 4
    ret
    .globl _tw_fpo_inner_end
_tw_fpo_inner_end:
    .p2align 4, 0xcc

# void tw_bp_outer(void (*cb)(void))
# No frame: 1 local dword, 2 saved registers (ebx, then ebp last), 1
# parameter, prolog of 5 bytes; ebp holds a value of its own.
    .globl _tw_bp_outer
_tw_bp_outer:
    sub esp, 4
    push ebx
    push ebp
    mov dword ptr [esp+8], 0
    mov ebp, 0x0BADF00D
    push dword ptr [esp+16]
    call _tw_bp_inner
    .globl _tw_bp_outer_ret
_tw_bp_outer_ret:
    add esp, 4
    pop ebp
    pop ebx
    add esp, 4
    ret
    .globl _tw_bp_outer_end
_tw_bp_outer_end:
    .p2align 4, 0xcc

# void tw_bp_inner(void (*cb)(void))
# No frame: no locals, 1 saved register (ebp), 1 parameter, prolog 1 byte.
    .globl _tw_bp_inner
_tw_bp_inner:
    push ebp
    mov ebp, 0x0DEFACED
    call dword ptr [esp+8]
    .globl _tw_bp_inner_ret
_tw_bp_inner_ret:
    pop ebp
    ret
    .globl _tw_bp_inner_end
_tw_bp_inner_end:
    .p2align 4, 0xcc

# void tw_seh_run(void (*cb)(void), void (*fault)(void), void *resume)
# Frame pointer with an exception registration in the frame, laid out as
# compiled exception handling does it: [ebp-0x18] saved esp, [ebp-0x14]
# exception pointers while a filter runs, [ebp-0x10] registration record
# (next, handler), [ebp-8], [ebp-4]. It calls `fault`, whose access
# violation reaches tw_seh_handler; the handler runs the filter code
# tw_seh_filter (part of this routine) in this routine's frame, and the
# filter calls `cb`. Execution resumes at `resume`.
    .globl _tw_seh_run
_tw_seh_run:
    push ebp
    mov ebp, esp
    sub esp, 0x18
    mov eax, [ebp+8]
    mov [_tw_seh_callback], eax
    mov eax, [ebp+16]
    mov [_tw_seh_resume], eax
    mov [ebp-0x18], esp
    mov dword ptr [ebp-0x14], 0
    mov eax, fs:[0]
    mov [ebp-0x10], eax
    mov dword ptr [ebp-0x0c], offset _tw_seh_handler
    mov dword ptr [ebp-8], 0
    mov dword ptr [ebp-4], 0
    lea eax, [ebp-0x10]
    mov fs:[0], eax
    call dword ptr [ebp+12]
    .globl _tw_seh_run_ret
_tw_seh_run_ret:
    mov eax, [ebp-0x10]
    mov fs:[0], eax
    mov esp, ebp
    pop ebp
    ret
    .globl _tw_seh_filter
_tw_seh_filter:
    call dword ptr [_tw_seh_callback]
    .globl _tw_seh_filter_ret
_tw_seh_filter_ret:
    ret
    .globl _tw_seh_run_end
_tw_seh_run_end:
    .p2align 4, 0xcc

# Bytes that end no call, so that the handler's address, which the frame
# holds, never looks like a return address.
    .fill 8, 1, 0xcc
# Handler(record, establisher, context, dispatcher): stores the exception
# pointers where the frame keeps them, runs the filter with ebp set to the
# registering routine's frame, then resumes at the routine's resume point.
_tw_seh_handler:
    push ebp
    mov ebp, esp
    push ebx
    mov eax, [ebp+8]
    mov [_tw_seh_pointers], eax
    mov eax, [ebp+16]
    mov [_tw_seh_pointers+4], eax
    mov ebx, [ebp+12]
    mov dword ptr [ebx-4], offset _tw_seh_pointers
    push ebp
    lea ebp, [ebx+0x10]
    call _tw_seh_filter
    pop ebp
    mov dword ptr [ebx-4], 0
    mov eax, [ebp+16]
    mov ecx, [_tw_seh_resume]
    mov [eax+184], ecx
    xor eax, eax
    pop ebx
    pop ebp
    ret
    .p2align 4, 0xcc

# void tw_first_fault(void)  -- no frame, nothing saved: its first
# instruction faults.
    .globl _tw_first_fault
_tw_first_fault:
    .globl _tw_first_fault_insn
_tw_first_fault_insn:
    mov eax, dword ptr ds:[0]
    .globl _tw_first_fault_resume
_tw_first_fault_resume:
    ret
    .globl _tw_first_fault_end
_tw_first_fault_end:
    .fill 4, 1, 0xcc
    .p2align 4, 0xcc

# void tw_fault(void)  -- frame pointer; faults reading address 0.
    .globl _tw_fault
_tw_fault:
    push ebp
    mov ebp, esp
    xor eax, eax
    .globl _tw_fault_insn
_tw_fault_insn:
    mov eax, [eax]
    .globl _tw_fault_resume
_tw_fault_resume:
    pop ebp
    ret
    .globl _tw_fault_end
_tw_fault_end:
    .p2align 4, 0xcc

# void tw_fpo_fault(void)  -- no frame: 1 local, 1 saved register, prolog of
# 4 bytes; faults after its prolog.
    .globl _tw_fpo_fault
_tw_fpo_fault:
    sub esp, 4
    push esi
    xor esi, esi
    .globl _tw_fpo_fault_insn
_tw_fpo_fault_insn:
    mov esi, [esi]
    .globl _tw_fpo_fault_resume
_tw_fpo_fault_resume:
    pop esi
    add esp, 4
    ret
    .globl _tw_fpo_fault_end
_tw_fpo_fault_end:
    .p2align 4, 0xcc

# void tw_bp_fault(void)  -- no frame: 2 locals, 1 saved register (ebp),
# prolog of 8 bytes (sub esp,8; xor; the faulting load; push ebp): it
# faults inside its prolog, before ebp is saved.
    .globl _tw_bp_fault
_tw_bp_fault:
    sub esp, 8
    xor eax, eax
    .globl _tw_bp_fault_insn
_tw_bp_fault_insn:
    mov eax, [eax]
    .globl _tw_bp_fault_resume
_tw_bp_fault_resume:
    push ebp
    mov ebp, 0x0BADF00D
    pop ebp
    add esp, 8
    ret
    .globl _tw_bp_fault_end
_tw_bp_fault_end:
    .p2align 4, 0xcc

    .data
    .p2align 4
    .long 0, 0, 0, 0
_tw_seh_callback:
    .long 0
_tw_seh_resume:
    .long 0
    .long 0, 0
_tw_seh_pointers:
    .long 0, 0

    .section .drectve
    .ascii " -export:tw_plain_outer -export:tw_fpo_outer -export:tw_bp_outer -export:tw_tail_call"
    .ascii " -export:tw_seh_run -export:tw_fault -export:tw_fpo_fault -export:tw_bp_fault -export:tw_first_fault"
