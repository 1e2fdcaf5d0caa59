// disable_caches and the off methods of the cache method table: turn the MMU (or protection unit) and the
// data cache off before the kernel is entered. They do not clean: the start code cleans the decoded kernel
// with clean_invalidate_caches first. None of them touches SCTLR.I, so the instruction cache stays as it was.
//
// Like all cache control, this runs from wherever the image lies, uses no stack and no memory.
#include "decompressor/asm_macros.h"
#include "decompressor/cache_methods.h"

        .syntax unified
        .arm

        .section .text.cache_stretch.2_off, "ax", %progbits
        .balign 4

// disable_caches: run the off method of this processor's row.
//   in:   nothing
//   keeps: r4 to r8, r10, r11, sp
//   clobbers: r0 to r3, r9, r12, lr (the method returns to the caller), flags
        .arch armv4
asm_function disable_caches
        mov     r3, #CACHE_SLOT_OFF
        b       run_cache_method
        .size disable_caches, . - disable_caches

// mpu_v4_off: protection-unit cores with separate caches (ARM94x).
//   in: lr = return address; clobbers: r0
        .arch armv4
asm_function mpu_v4_off
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     p15, 0, r0, c1, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c7, c10, 4          // drain the write buffer
        mcr     p15, 0, r0, c7, c6, 0           // invalidate the entire data cache
        mcr     p15, 0, r0, c7, c5, 0           // invalidate the entire instruction cache
        mov     pc, lr
        .size mpu_v4_off, . - mpu_v4_off

// mpu_v3_off: protection-unit cores with a unified cache (ARM740T).
//   in: lr = return address; clobbers: r0
        .arch armv4
asm_function mpu_v3_off
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     p15, 0, r0, c1, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c7, c0, 0           // invalidate the whole unified cache
        mov     pc, lr
        .size mpu_v3_off, . - mpu_v3_off

// mmu_v4_off: MMU cores from ARMv4 to ARMv6.
//   in: lr = return address; clobbers: r0
        .arch armv4
asm_function mmu_v4_off
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     p15, 0, r0, c1, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c7, c7, 0           // invalidate the entire instruction and data caches
        mcr     p15, 0, r0, c8, c7, 0           // invalidate the entire TLB
        mov     pc, lr
        .size mmu_v4_off, . - mmu_v4_off

// mmu_v7_off: cores of the CPUID scheme (ARMv6 with CPUID registers, ARMv7 and later). The barriers are the
// CP15 forms, which the ARMv6 cores of this row also have; the on and flush methods set SCTLR.CP15BEN.
//   in: lr = return address; clobbers: r0
        .arch armv6
asm_function mmu_v7_off
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #(SCTLR_M | SCTLR_C)
        mcr     p15, 0, r0, c1, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0           // invalidate the entire TLB
        mcr     p15, 0, r0, c7, c5, 6           // invalidate the entire branch predictor
        mcr     p15, 0, r0, c7, c10, 4          // data synchronization barrier
        mcr     p15, 0, r0, c7, c5, 4           // instruction synchronization barrier
        mov     pc, lr
        .size mmu_v7_off, . - mmu_v7_off
