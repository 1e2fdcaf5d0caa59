// A small kernel for boot checks of the image: entered at kernel_address, it checks its own decoded bytes
// (a filler of SMOKE_FILL_WORDS pseudo-random words behind the code, so that a large payload is decoded and
// the image has to move) and reports through semihosting what it was handed, one key=value a line:
//   smoke: r0=... r1=... r2=... cpsr=... sctlr=... entry=... fill=ok|bad
// then ends the run with exit status 0 when r0 = 0, the MMU and data cache are off and the filler is intact,
// 1 otherwise. Position independent; runs in SVC or HYP mode.
#include "decompressor/arm_bits.h"

#ifndef SMOKE_FILL_WORDS
#define SMOKE_FILL_WORDS 16
#endif
#define FILL_STEP 0x9E3779B1

        .syntax unified
        .arm
        .arch armv7-a
        .arch_extension virt
        .section .text.smoke, "ax", %progbits
        .globl smoke_kernel
smoke_kernel:
        mov     r4, r0                          // r4-r6: the entry registers
        mov     r5, r1
        mov     r6, r2
        mrs     r7, cpsr
        adr     r8, smoke_kernel                // entry address
        and     r0, r7, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        mrceq   p15, 4, r9, c1, c0, 0           // HSCTLR in HYP mode
        mrcne   p15, 0, r9, c1, c0, 0           // SCTLR otherwise

        // The filler: word i is i * FILL_STEP.
        adr     r0, fill
        ldr     r1, =SMOKE_FILL_WORDS
        ldr     r2, =FILL_STEP
        mov     r3, #0                          // expected value
        mov     r10, #1                         // 1 = intact
1:      subs    r1, r1, #1
        blo     2f
        ldr     r12, [r0], #4
        cmp     r12, r3
        movne   r10, #0
        add     r3, r3, r2
        b       1b
2:
        adr     r0, s_r0
        bl      put_string
        mov     r0, r4
        bl      put_hex
        adr     r0, s_r1
        bl      put_string
        mov     r0, r5
        bl      put_hex
        adr     r0, s_r2
        bl      put_string
        mov     r0, r6
        bl      put_hex
        adr     r0, s_cpsr
        bl      put_string
        mov     r0, r7
        bl      put_hex
        adr     r0, s_sctlr
        bl      put_string
        mov     r0, r9
        bl      put_hex
        adr     r0, s_entry
        bl      put_string
        mov     r0, r8
        bl      put_hex
        cmp     r10, #1
        adreq   r0, s_fill_ok
        adrne   r0, s_fill_bad
        bl      put_string

        // Exit status: 0 when r0 = 0, MMU and data cache off and the filler intact.
        mov     r11, #1
        cmp     r4, #0
        bne     3f
        tst     r9, #(SCTLR_M | SCTLR_C)
        bne     3f
        cmp     r10, #1
        moveq   r11, #0
3:      adr     r1, exit_block
        str     r11, [r1, #4]
        mov     r0, #SEMIHOSTING_SYS_EXIT_EXTENDED
        svc     #SEMIHOSTING_SVC_ARM
4:      b       4b

// put_string(r0 = text): SYS_WRITE0. Clobbers r0, r1.
put_string:
        mov     r1, r0
        mov     r0, #SEMIHOSTING_SYS_WRITE0
        svc     #SEMIHOSTING_SVC_ARM
        mov     pc, lr

// put_hex(r0 = value): "0x" and eight hex digits. Clobbers r0-r3.
put_hex:
        adr     r1, hex_buffer + 2
        mov     r2, #28
5:      mov     r3, r0, lsr r2
        and     r3, r3, #0xF
        cmp     r3, #10
        addlo   r3, r3, #'0'
        addhs   r3, r3, #('a' - 10)
        strb    r3, [r1], #1
        subs    r2, r2, #4
        bpl     5b
        adr     r1, hex_buffer
        mov     r0, #SEMIHOSTING_SYS_WRITE0
        svc     #SEMIHOSTING_SVC_ARM
        mov     pc, lr

        .ltorg
exit_block:     .word SEMIHOSTING_APPLICATION_EXIT, 1
hex_buffer:     .ascii "0x00000000\0"
s_r0:           .asciz "smoke: r0="
s_r1:           .asciz " r1="
s_r2:           .asciz " r2="
s_cpsr:         .asciz " cpsr="
s_sctlr:        .asciz " sctlr="
s_entry:        .asciz " entry="
s_fill_ok:      .asciz " fill=ok\n"
s_fill_bad:     .asciz " fill=bad\n"
        .balign 4
fill:
        .set value, 0
        .rept SMOKE_FILL_WORDS
        .word value
        .set value, (value + FILL_STEP) & 0xFFFFFFFF
        .endr
