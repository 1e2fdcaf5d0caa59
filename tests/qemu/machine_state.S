// Machine state that QEMU would otherwise hide, set up by the test pre-loader and the hand-over caller before
// they start the image: RAM filled with a pattern instead of QEMU's zeros, and every HYP register that the
// image's HYP stub must write seeded with a value other than the one it must leave. The boot tests then see a
// missing zero fill or register write in what the test kernel reports.
#include "decompressor/arm_bits.h"

    .syntax unified
    .arch armv7-a
    .arch_extension virt
    .arm
    .text

// fill_ranges: store `pattern` over each range [start, end) of a list, four words per step.
//   In:      r0 = the list: (start, end) pairs, multiples of 16, an empty range (start >= end) ends it early;
//            r1 = number of pairs; r2 = the pattern word.
//   Clobbers: r0-r7, flags. Uses no stack.
    .global fill_ranges
fill_ranges:
    mov     r4, r2
    mov     r5, r2
    mov     r6, r2
    mov     r7, r2
1:  subs    r1, r1, #1
    movlt   pc, lr
    ldmia   r0!, {r2, r3}
    cmp     r2, r3
    movhs   pc, lr
2:  stmia   r2!, {r4-r7}
    cmp     r2, r3
    blo     2b
    b       1b

// seed_hyp_registers: in HYP mode, write the seeds of a block into the HYP registers; in any other mode do
// nothing. With the GIC system-register interface also set ICH_HCR.En, which the stub must clear.
//   In:      r0 = the block: HCR, HCPTR, HSTR, HDCR, HSCTLR, VPIDR, VMPIDR (seven words).
//   Clobbers: r0-r3, flags. Uses no stack.
    .global seed_hyp_registers
seed_hyp_registers:
    mrs     r1, cpsr
    and     r1, r1, #PSR_MODE_MASK
    teq     r1, #PSR_MODE_HYP
    movne   pc, lr
    ldmia   r0!, {r1-r3}
    mcr     p15, 4, r1, c1, c1, 0           // HCR
    mcr     p15, 4, r2, c1, c1, 2           // HCPTR
    mcr     p15, 4, r3, c1, c1, 3           // HSTR
    ldmia   r0!, {r1-r3}
    mcr     p15, 4, r1, c1, c1, 1           // HDCR
    mcr     p15, 4, r2, c1, c0, 0           // HSCTLR
    mcr     p15, 4, r3, c0, c0, 0           // VPIDR
    ldr     r1, [r0]
    mcr     p15, 4, r1, c0, c0, 5           // VMPIDR
    mrc     p15, 0, r1, c0, c1, 1           // ID_PFR1
    tst     r1, #ID_PFR1_GIC_MASK
    movne   r1, #1
    mcrne   p15, 4, r1, c12, c11, 0         // ICH_HCR.En
    isb
    mov     pc, lr

    .section .note.GNU-stack, "", %progbits
