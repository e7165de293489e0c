// Functions with hand-written first instructions for the hook engine's tests. Each exported
// function takes one int argument (ecx) and returns an int (eax); the comment beside each gives
// its result and the bytes the engine has to move to patch it. Tests load private copies of this
// DLL, so every copy can be hooked once.
    .intel_syntax noprefix
    .text

// bias + table[i & 3] (1000 + 10, 20, 30, 40). Moved: push rbx; mov eax, [rip+bias] (7 bytes).
    .p2align 4, 0xCC
    .globl fx_rip_relative
fx_rip_relative:
    push rbx
    mov eax, dword ptr [rip + fx_bias]
    lea rdx, [rip + fx_table]
    and ecx, 3
    mov ebx, dword ptr [rdx + rcx*4]
    add eax, ebx
    pop rbx
    ret

// 3x + 1. Moved: sub rsp, 40; call rel32 fx_triple (9 bytes).
    .p2align 4, 0xCC
    .globl fx_call_rel32
fx_call_rel32:
    sub rsp, 40
    .byte 0xE8
    .long fx_triple - 1f
1:
    add rsp, 40
    add eax, 1
    ret

    .p2align 4, 0xCC
fx_triple:
    lea eax, [rcx + rcx*2]
    ret

// x == 0: -7, else 5x. Moved: test ecx, ecx; jz rel8; lea eax, [rcx+rcx*4] (7 bytes); the jz,
// widened in the trampoline, moves the lea from offset 4 to offset 8 there.
    .p2align 4, 0xCC
    .globl fx_jcc_rel8
fx_jcc_rel8:
    test ecx, ecx
    .byte 0x74
    .byte fx_jcc_zero - 1f
1:
    lea eax, [rcx + rcx*4]
    ret
fx_jcc_zero:
    mov eax, -7
    ret

// x + 256, reached through a jmp rel32 stub. Hooking the stub hooks fx_stub_body.
    .p2align 4, 0xCC
    .globl fx_jump_stub
fx_jump_stub:
    .byte 0xE9
    .long fx_stub_body - 1f
1:
    int3
    int3
    int3

// Listed in the unwind table (as a compiled function would be): the jump above leaves its
// function for the start of another one, so it is a stub.
    .p2align 4, 0xCC
    .globl fx_stub_body
    .seh_proc fx_stub_body
fx_stub_body:
    .seh_endprologue
    lea eax, [rcx + 0x100]
    ret
    .seh_endproc

// x + 512, reached through jmp qword [rip+cell]. Hooking the stub hooks fx_indirect_body (or
// whatever code a test stores in the exported cell, in another module, say).
    .p2align 4, 0xCC
    .globl fx_indirect_stub
fx_indirect_stub:
    jmp qword ptr [rip + fx_indirect_cell]
    int3
    int3

    .p2align 4, 0xCC
    .globl fx_indirect_body
fx_indirect_body:
    lea eax, [rcx + 0x200]
    ret

// x + 768, reached through a hot-patched entry: a two-byte jump back onto a jmp rel32 in the
// padding right before the function. Hooking fx_hotpatched hooks fx_hotpatch_body.
    .p2align 4, 0xCC
    .byte 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC
    .byte 0xE9
    .long fx_hotpatch_body - 1f
1:
    .globl fx_hotpatched
fx_hotpatched:
    .byte 0xEB, 0xF9
    int3
    int3
    int3

    .p2align 4, 0xCC
    .globl fx_hotpatch_body
    .seh_proc fx_hotpatch_body
fx_hotpatch_body:
    .seh_endprologue
    lea eax, [rcx + 0x300]
    ret
    .seh_endproc

// The loops below take (int n, int base) and return base + 3n; their loop runs n times and its
// check n + 1 times. A hook on the check instead of the entry would run n + 1 times per call.

// Starts with a short jump into its own loop check; its loop head (offset 2) lies inside the
// bytes a patch would take, so it cannot be patched at all.
    .p2align 4, 0xCC
    .globl fx_loop_start
fx_loop_start:
    .byte 0xEB
    .byte 2f - 1f
1:
    add edx, 3
2:
    sub ecx, 1
    .byte 0x79
    .byte 1b - 3f
3:
    mov eax, edx
    ret

// Starts with a jmp rel32 into its own loop check: the jump is relocated (it fills the patch by
// itself), not followed. Its loop head is at offset 5.
    .p2align 4, 0xCC
    .globl fx_loop_near
fx_loop_near:
    .byte 0xE9
    .long 2f - 1f
1:
    add edx, 3
2:
    sub ecx, 1
    .byte 0x79
    .byte 1b - 3f
3:
    mov eax, edx
    ret

// Starts with a jmp rel32 onto its loop head, which is itself a long jump (to the loop check):
// neither jump leaves the image, so the entry's jump is relocated; followed, the hook would sit
// on the loop head. Its loop body is at offset 5.
    .p2align 4, 0xCC
    .globl fx_loop_long_head
fx_loop_long_head:
    .byte 0xE9
    .long 2f - 1f
1:
    add edx, 3
2:
    .byte 0xE9
    .long 3f - 4f
4:
    int3
    int3
3:
    sub ecx, 1
    .byte 0x79
    .byte 1b - 5f
5:
    mov eax, edx
    ret

// The short jump into the loop check comes after three bytes of set-up and completes the 5
// patched bytes: moved and widened to a jmp rel32 in the trampoline. Loop head at offset 5.
    .p2align 4, 0xCC
    .globl fx_loop_after_setup
fx_loop_after_setup:
    push rbx
    mov eax, edx
    .byte 0xEB
    .byte 2f - 1f
1:
    add eax, 3
2:
    sub ecx, 1
    .byte 0x79
    .byte 1b - 3f
3:
    pop rbx
    ret

// 0: ends (ret) after 3 bytes, shorter than the 5-byte patch.
    .p2align 4, 0xCC
    .globl fx_too_short
fx_too_short:
    xor eax, eax
    ret

// x + 1. Moved: push rbx; mov ebx, ecx; lea eax, [rbx+1] (6 bytes: instructions at 0, 1, 3).
    .p2align 4, 0xCC
    .globl fx_spin
fx_spin:
    push rbx
    mov ebx, ecx
    lea eax, [rbx + 1]
    pop rbx
    ret

// int fx_wait_flag(volatile int* flag): spins on its first instruction until *flag is non-zero
// and returns it. Moved: the whole loop, whose jz goes back to offset 0 (6 bytes).
    .p2align 4, 0xCC
    .globl fx_wait_flag
fx_wait_flag:
    mov eax, dword ptr [rcx]
    test eax, eax
    .byte 0x74
    .byte fx_wait_flag - 1f
1:
    ret

    .data
    .p2align 3
fx_bias:
    .long 1000
fx_table:
    .long 10, 20, 30, 40
    .globl fx_indirect_cell
fx_indirect_cell:
    .quad fx_indirect_body
