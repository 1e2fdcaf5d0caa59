// Test caller of the UEFI hand-over entry: started by QEMU's own loader (-kernel) with the MMU off, in SVC mode
// or, under -M virt,virtualization=on, in HYP mode, it calls a boot image that QEMU placed elsewhere (-device
// loader) at its uefi_handover_entry as the UEFI stub would after the exit from boot services: r0 = kernel
// address, r1 = device tree, r2 = the tree's total size. This reaches the entry's roads that the firmwares at
// hand do not take (their MMU is on, their mode is SVC or HYP). uefi_boot_test.py patches the parameter words
// of a copy of this blob.
//
// In a mode other than HYP it can turn the MMU and caches on over a flat section map, and it can switch to
// another mode (System mode, which has no SPSR) for the call.
//
// In HYP mode it first seeds the HYP registers (machine_state.S) with values other than those the image must
// leave, and can turn the HYP-mode MMU on over an identity map with exceptions taken in Thumb state (HSCTLR.TE),
// as a firmware might leave them: the image must clear TE before its hypervisor call reaches the kernel.
#include "decompressor/arm_bits.h"

#define CALLER_MAGIC 0x4C435654       // the bytes "TVCL"
#define CALLER_HYP_MMU 1              // flags bit 0: in HYP mode, call with the HYP-mode MMU on and HSCTLR.TE set
#define CALLER_MMU 2                  // flags bit 1: in another mode, call with the MMU and caches on

// The flat map of the other modes: 4096 short-descriptor 1 MiB sections, RAM (from 0x40000000 on -M virt)
// normal write-back memory, the rest device memory; domain 0, full access.
#define CALLER_PAGE_TABLE 0x40100000  // 16 KiB, between this blob and the kernel region
#define RAM_FIRST_SECTION 0x400
#define SECTION_DEVICE 0x00000C06     // AP 0b11, B: shareable device
#define SECTION_NORMAL 0x00001C0E     // AP 0b11, TEX 001, C, B: write-back, write-allocate
#define DACR_ALL_CLIENT 0x55555555

// The identity map: four 1 GiB blocks of the long-descriptor format, RAM (the second GiB of -M virt) normal
// write-back memory, the rest device memory; read-write in HYP mode, access flag set.
#define BLOCK_NORMAL 0x00000745       // AF, inner shareable, AP[1], attribute index 1, block
#define BLOCK_DEVICE 0x00000441       // AF, AP[1], attribute index 0, block
#define HMAIR0_VALUE 0x0000FF04       // attribute 0: device nGnRE; attribute 1: normal write-back
#define HTCR_VALUE 0x80803500         // T0SZ 0 (4 GiB), write-back walks, inner shareable; RES1 bits

    .syntax unified
    .arch armv7-a
    .arch_extension virt
    .arm
    .section .text.entry, "ax"

// caller_entry: entered by QEMU's loader with r0 = 0, r1 = machine number, r2 = device tree.
//   Does:    in HYP mode seeds the HYP registers and, when the flags ask for it, turns on the HYP-mode MMU; in
//            another mode turns on the MMU when the flags ask for it; switches to call_mode when it is set;
//            reads the tree's big-endian totalsize and calls the hand-over entry; never returns.
//   Clobbers: everything; uses no stack (the entry takes the image's own).
    .global caller_entry
caller_entry:
    b       start
    .word   CALLER_MAGIC
handover_entry: .word 0               // offset 8: run-time address of the image's uefi_handover_entry
kernel_address: .word 0               // offset 12: r0 for the entry
flags:          .word 0               // offset 16
hyp_seeds:                            // offset 20: HCR, HCPTR, HSTR, HDCR, HSCTLR, VPIDR, VMPIDR
    .space  7 * 4
call_mode:      .word 0               // offset 48: the mode to call in (a PSR mode number); 0: the mode at start

start:
    mov     r8, r2                    // the device tree QEMU handed over
    adr     r0, hyp_seeds
    bl      seed_hyp_registers
    mrs     r0, cpsr
    and     r0, r0, #PSR_MODE_MASK
    teq     r0, #PSR_MODE_HYP
    ldr     r0, flags
    bne     2f
    tst     r0, #CALLER_HYP_MMU
    blne    hyp_mmu_on_thumb_exceptions
    b       3f
2:  tst     r0, #CALLER_MMU
    blne    mmu_on_flat_sections
3:  ldr     r0, call_mode
    cmp     r0, #0
    beq     4f
    mrs     r1, cpsr                  // the mode to call in; the masks stay
    bic     r1, r1, #PSR_MODE_MASK
    orr     r1, r1, r0
    msr     cpsr_c, r1
4:  mov     r1, r8
    ldr     r2, [r1, #4]              // its totalsize, big-endian
    rev     r2, r2
    ldr     r0, kernel_address
    ldr     r3, handover_entry
    blx     r3
1:  b       1b                        // not reached

// hyp_mmu_on_thumb_exceptions: build the identity map, point HTTBR at it and turn on the HYP-mode MMU and
// caches with HSCTLR.TE set. HYP mode only.
//   Clobbers: r0-r3.
hyp_mmu_on_thumb_exceptions:
    adr     r0, hyp_table
    ldr     r1, =BLOCK_DEVICE
    ldr     r2, =BLOCK_NORMAL
    mov     r3, #0
    str     r1, [r0, #0]              // 0 - 1 GiB: devices
    str     r3, [r0, #4]
    orr     r2, r2, #0x40000000
    str     r2, [r0, #8]              // 1 - 2 GiB: RAM
    str     r3, [r0, #12]
    orr     r2, r1, #0x80000000
    str     r2, [r0, #16]
    str     r3, [r0, #20]
    orr     r2, r1, #0xC0000000
    str     r2, [r0, #24]
    str     r3, [r0, #28]
    dsb
    ldr     r1, =HMAIR0_VALUE
    mcr     p15, 4, r1, c10, c2, 0    // HMAIR0
    ldr     r1, =HTCR_VALUE
    mcr     p15, 4, r1, c2, c0, 2     // HTCR
    mov     r1, #0
    mcrr    p15, 4, r0, r1, c2        // HTTBR
    mcr     p15, 4, r1, c8, c7, 0     // TLBIALLH
    dsb
    isb
    ldr     r1, =(HSCTLR_TE | HSCTLR_I | HSCTLR_C | HSCTLR_M)
    mcr     p15, 4, r1, c1, c0, 0     // HSCTLR
    isb
    mov     pc, lr

// mmu_on_flat_sections: build the flat section map at CALLER_PAGE_TABLE, point TTBR0 at it and turn the MMU
// and the caches on. A mode other than HYP.
//   Clobbers: r0-r3.
mmu_on_flat_sections:
    ldr     r0, =CALLER_PAGE_TABLE
    mov     r1, #0                    // section index
5:  cmp     r1, #RAM_FIRST_SECTION
    ldrlo   r2, =SECTION_DEVICE
    ldrhs   r2, =SECTION_NORMAL
    orr     r2, r2, r1, lsl #20
    str     r2, [r0, r1, lsl #2]
    add     r1, r1, #1
    cmp     r1, #4096
    blo     5b
    dsb
    mov     r1, #0
    mcr     p15, 0, r1, c2, c0, 2     // TTBCR: short descriptors, TTBR0 only
    mcr     p15, 0, r0, c2, c0, 0     // TTBR0
    ldr     r1, =DACR_ALL_CLIENT
    mcr     p15, 0, r1, c3, c0, 0     // DACR
    mov     r1, #0
    mcr     p15, 0, r1, c8, c7, 0     // invalidate the TLBs
    mcr     p15, 0, r1, c7, c5, 0     // invalidate the instruction cache
    dsb
    isb
    mrc     p15, 0, r1, c1, c0, 0     // SCTLR: MMU, data and instruction caches on
    orr     r1, r1, #(SCTLR_M | SCTLR_C)
    orr     r1, r1, #SCTLR_I
    mcr     p15, 0, r1, c1, c0, 0
    isb
    mov     pc, lr

    .ltorg
    .balign 32
hyp_table:
    .space  32

    .section .note.GNU-stack, "", %progbits
