# Instruction forms the Wine DLLs hardly contain (VEX, EVEX, XOP, three-byte maps, odd immediate
# sizes, prefixed forms). The corpus test assembles this file and compares the decoder with the
# disassembler on every instruction.
        .intel_syntax noprefix
        .text
forms_start:
# Legacy one-byte map: immediates sized by prefixes and REX.W
        mov     rax, 0x1122334455667788
        mov     eax, 0x11223344
        mov     ax, 0x1122
        mov     al, 0x11
        movabs  al, [0x1122334455667788]
        movabs  [0x1122334455667788], rax
        addr32 mov eax, [0x11223344]
        add     ax, 0x1234
        add     rax, 0x12345678
        add     eax, 0x12345678
        add     al, 1
        add     word ptr [rax], 0x1234
        add     dword ptr [rax+rbx*4+0x10], 0x12345678
        add     qword ptr [rip+forms_start], 0x7f
        imul    eax, ecx, 0x12345678
        imul    ax, cx, 0x1234
        imul    eax, ecx, 3
        push    0x12345678
        push    0x12
        pushw   0x1234
        test    byte ptr [rcx], 0x55
        test    word ptr [rcx], 0x5555
        test    dword ptr [rcx+0x100], 0x55555555
        not     dword ptr [rcx]
        neg     byte ptr [rip+forms_start]
        test    al, 0x55
        test    eax, 0x55555555
        test    ax, 0x5555
        enter   0x100, 2
        ret     0x10
        ret
        .byte 0xca, 0x10, 0x00                  # retf 0x10
        retfq
        int     0x29
        int3
        in      al, 0x60
        out     0x60, eax
        shl     dword ptr [rax], 5
        shr     rcx, 1
        rol     byte ptr [rbx], cl
        mov     byte ptr [rsp+8], 0x12
        mov     word ptr [rsp+8], 0x1234
        mov     qword ptr [rsp+8], -1
        mov     dword ptr [rip+forms_start], 7
        xabort  0x12
        lea     rax, [rip+forms_start]
        lea     r11, [rsp+rax*8-0x80]
        lea     rax, [rbp+0x1000]
        lea     rax, [r13]
        lea     rax, [r12]
        lea     eax, [0x12345678]
        lea     rax, [rax*2+0x10]
        lea     eax, [eip+forms_start]
        mov     rax, fs:[0x30]
        mov     rax, gs:[rax]
        lock cmpxchg [rcx], edx
        lock xadd qword ptr [rip+forms_start], rax
        rep movsb
        repne scasb
        cwde
        cqo
        xlatb
        fld     tbyte ptr [rax]
        fstp    qword ptr [rip+forms_start]
        fadd    st, st(3)
        fnstsw  ax
        fnstcw  word ptr [rsp]
# fwait is an instruction of its own (the disassembler would fold it into a following x87 store)
        fwait
        nop
        call    qword ptr [rip+forms_start]
        call    rax
        jmp     qword ptr [rip+forms_start]
        jmp     qword ptr [rax*8+0x1000]
        jmp     r11
        pop     qword ptr [rsp+8]
        inc     byte ptr [rax]
        movsxd  rax, dword ptr [rcx]
        xchg    rax, r8
        nop
        pause
        hlt
# Relative branches
        jmp     forms_end
        jmp     1f
1:      je      forms_end
        jne     1f
1:      call    forms_end
        loop    1f
1:      jrcxz   1f
1:      jecxz   1f
1:      xbegin  1f
1:
# Two-byte map
        ud2
        ud1     eax, dword ptr [rcx]
        ud0     eax, dword ptr [rcx]
        syscall
        cpuid
        rdtsc
        rdtscp
        xgetbv
        endbr64
        rdfsbase rax
        lfence
        mfence
        clflush [rax]
        prefetchw [rax]
        prefetchnta [rip+forms_start]
        nop     dword ptr [rax+rax*1+0x0]
        nop     word ptr cs:[rax+rax*1+0x0]
        .byte 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00
        cmovne  rax, qword ptr [rip+forms_start]
        sete    al
        bt      eax, 5
        bts     dword ptr [rax], ecx
        shld    eax, ecx, 3
        shrd    eax, ecx, cl
        imul    rax, qword ptr [rcx]
        movzx   eax, byte ptr [rcx]
        movsx   rax, word ptr [rcx]
        popcnt  rax, rcx
        lzcnt   eax, ecx
        tzcnt   eax, ecx
        bswap   r12
        cmpxchg16b [rdi]
        rdrand  eax
        mov     rax, cr0
        mov     cr3, rax
        mov     rax, dr7
        movnti  [rax], ecx
        cmpps   xmm0, xmm1, 3
        shufps  xmm0, xmmword ptr [rip+forms_start], 0x1b
        pinsrw  xmm0, eax, 3
        pextrw  eax, xmm0, 3
        pshufd  xmm0, xmm1, 0x1b
        psrlq   xmm0, 4
        movaps  xmm0, xmmword ptr [rip+forms_start]
        movdqu  xmm8, xmmword ptr [r9+r10*2+0x20]
        addsd   xmm0, qword ptr [rip+forms_start]
        cvttss2si rax, xmm1
        movq    rax, xmm0
        emms
        femms
        pfadd   mm0, mm1
        pfmul   mm2, qword ptr [rax+8]
        extrq   xmm0, 4, 8
        insertq xmm0, xmm1, 4, 8
        extrq   xmm0, xmm1
        vmread  rax, rcx
        xsha256
        xcryptcbc
# Three-byte maps
        pshufb  xmm0, xmm1
        pshufb  xmm0, xmmword ptr [rip+forms_start]
        crc32   eax, byte ptr [rcx]
        crc32   rax, qword ptr [rcx]
        movbe   eax, dword ptr [rcx]
        aesenc  xmm0, xmm1
        sha256rnds2 xmm1, xmm2
        palignr xmm0, xmm1, 4
        pextrq  rax, xmm0, 1
        roundsd xmm0, qword ptr [rip+forms_start], 4
        pclmulqdq xmm0, xmm1, 0x11
        insertps xmm0, xmm1, 0x10
# VEX
        vzeroupper
        vzeroall
        vaddps  ymm0, ymm1, ymm2
        vaddps  ymm8, ymm9, ymmword ptr [rip+forms_start]
        vmovdqu ymm0, ymmword ptr [rax+rcx*4+0x100]
        vmovaps xmm0, xmmword ptr [rip+forms_start]
        vpshufd ymm0, ymm1, 0x1b
        vpsrlq  ymm0, ymm1, 4
        vcmpps  ymm0, ymm1, ymm2, 7
        vpermq  ymm0, ymm1, 0x1b
        vinsertf128 ymm0, ymm1, xmm2, 1
        vpextrq rax, xmm0, 1
        vfmadd231ps ymm0, ymm1, ymmword ptr [rcx]
        vpbroadcastd ymm0, xmm1
        vgatherdps ymm0, [rax+ymm1*4], ymm2
        vpshufb ymm0, ymm1, ymm2
        vblendvps ymm0, ymm1, ymm2, ymm3
        vmovq   rax, xmm0
        vmovd   xmm0, dword ptr [rip+forms_start]
        vcvtph2ps ymm0, xmm1
        vcvtps2ph xmm0, ymm1, 4
        vpinsrw xmm0, xmm1, eax, 2
        vshufps xmm0, xmm1, xmm2, 0x44
        vldmxcsr dword ptr [rsp]
        andn    rax, rbx, rcx
        bextr   eax, ecx, edx
        shlx    rax, rcx, rdx
        rorx    eax, ecx, 5
        pdep    rax, rbx, qword ptr [rip+forms_start]
        kmovw   k1, eax
        kandw   k1, k2, k3
        kshiftlw k1, k2, 3
# EVEX
        vaddps  zmm0, zmm1, zmm2
        vaddps  zmm0{k1}{z}, zmm1, zmmword ptr [rax+0x40]
        vaddps  zmm0, zmm1, dword ptr [rax]{1to16}
        vaddps  zmm30, zmm31, zmmword ptr [rip+forms_start]
        vaddps  zmm0, zmm1, zmm2, {rn-sae}
        vmovdqu64 zmm0{k1}, zmmword ptr [rax+rcx*8+0x1000]
        vmovdqu8 ymm17, ymmword ptr [rcx]
        vpternlogd zmm0, zmm1, zmm2, 0xff
        vpermt2ps zmm0, zmm1, zmm2
        vcmpps  k1, zmm1, zmm2, 3
        vpcmpeqd k1{k2}, zmm1, zmmword ptr [rip+forms_start]
        vpgatherdd zmm0{k1}, [rax+zmm1*4]
        vextracti64x4 ymm0, zmm1, 1
        vcvtps2ph ymm0, zmm1, 4
        vfixupimmps zmm0, zmm1, zmm2, 5
        vgetmantss xmm20, xmm0, dword ptr [rcx-0x100], 9
        vpshufd zmm16, zmm17, 0x1b
        vpsrlq  zmm16, zmm17, 4
        vaddph  zmm0, zmm1, zmm2
        vmovsh  xmm0{k1}, word ptr [rip+forms_start]
        vfmadd132ph zmm0, zmm1, zmm2
        vfcmulcsh xmm0, xmm1, xmm2
        vreducesh xmm0, xmm1, xmm2, 3
        vcvtsh2ss xmm0, xmm1, xmm2
        vp4dpwssd zmm0, zmm4, xmmword ptr [rax]
# XOP
        vpcmov  xmm0, xmm1, xmm2, xmm3
        vprotd  xmm0, xmm1, 5
        vprotd  xmm0, xmm1, xmm2
        vpcomb  xmm0, xmm1, xmm2, 3
        vfrczps xmm0, xmmword ptr [rip+forms_start]
        bextr   eax, ecx, 0x1234
        blcfill eax, ecx
forms_end:
        ret
