// The kernel entry: hyp_kernel_entry_vectors, jump_to_kernel and jump_to_kernel_from_hyp, in the contiguous
// cache stretch that the UEFI hand-over entry cleans as one range.
#include "decompressor/arm_bits.h"

        .syntax unified
        .arm
        .section .text.cache_stretch.4_entry, "ax", %progbits

// hyp_kernel_entry_vectors: the HYP vector table through which an image entered in HYP mode enters the
// kernel in HYP mode. Architecture order; 32-byte aligned (the image is loaded at a multiple of 32).
// Slot 0x08 (hypervisor call made in HYP mode) turns the HYP MMU and data cache off first; slot 0x14 (HYP
// trap, a hypervisor call from SVC mode) enters the kernel; every other slot spins for ever.
        .balign 32
        .globl hyp_kernel_entry_vectors
hyp_kernel_entry_vectors:
        b       .                               // 0x00 reset (not used)
        b       .                               // 0x04 undefined instruction
        b       jump_to_kernel_from_hyp         // 0x08 hypervisor call from HYP mode
        b       .                               // 0x0C prefetch abort
        b       .                               // 0x10 data abort
        b       jump_to_kernel                  // 0x14 HYP trap
        b       .                               // 0x18 IRQ
        b       .                               // 0x1C FIQ

// jump_to_kernel: enter the kernel with kernel_entry_registers.
//   in:   r4 = kernel_address (bit 0 clear: ARM state), r7 = machine number, r8 = device-tree pointer
//   out:  never returns; r0 = 0, r1 = r7, r2 = r8 at kernel_address
        .globl jump_to_kernel
        .type jump_to_kernel, %function
jump_to_kernel:
        mov     r0, #0
        mov     r1, r7
        mov     r2, r8
        mov     pc, r4
        .size jump_to_kernel, . - jump_to_kernel

// jump_to_kernel_from_hyp: reached only through slot 0x08 of hyp_kernel_entry_vectors, in HYP mode.
// Clears HSCTLR.M and HSCTLR.C (HYP MMU and data cache off), then jump_to_kernel.
//   in:   r4, r7, r8 as for jump_to_kernel;  clobbers r0
        .globl jump_to_kernel_from_hyp
        .type jump_to_kernel_from_hyp, %function
        .arch armv7-a
        .arch_extension virt
jump_to_kernel_from_hyp:
        mrc     p15, 4, r0, c1, c0, 0           // HSCTLR
        bic     r0, r0, #(HSCTLR_M | HSCTLR_C)
        mcr     p15, 4, r0, c1, c0, 0
        isb
        b       jump_to_kernel
        .size jump_to_kernel_from_hyp, . - jump_to_kernel_from_hyp
