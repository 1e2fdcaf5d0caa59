// enable_caches and the on methods of the cache method table: turn the caches on for decoding. The MMU
// methods build boot_page_table, a flat identity mapping of the whole address space 16 KiB below the kernel
// address, and turn on the MMU, the data cache, the write buffer and the instruction cache; the protection-unit
// methods open region 7 over the whole address space and turn the caches on.
//
// This runs with the MMU off, before the link-address fix-up, from wherever the image lies: it reaches only
// its own code, relative to the running position, uses no stack, and writes no memory but boot_page_table.
#include "decompressor/asm_macros.h"
#include "decompressor/cache_methods.h"

        .syntax unified
        .arm

        .section .text.caches_on, "ax", %progbits
        .balign 32

// Section flags (descriptor bits 4:1) of the cacheable sections.
#define FLAGS_V4 (SECTION_BIT4 | SECTION_C | SECTION_B | SECTION_TYPE)  // 0x1E
#define FLAGS_V7 (SECTION_C | SECTION_B | SECTION_TYPE)                 // 0x0E, no execute-never
#define UNCACHED_SECTION (SECTION_AP_RW | SECTION_BIT4 | SECTION_TYPE)  // 0xC12
#define PAGE_TABLE_SIZE (SECTION_COUNT * 4)                              // 16 KiB
#define CACHEABLE_WINDOW 0x10000000                                      // 256 MiB

// enable_caches: run the on method of this processor's row.
//   in:   r4 = kernel address, bit 0 clear (boot_page_table goes 16 KiB below it)
//   keeps: r4, r5, r7, r8, sp
//   clobbers: r0 to r3, r6, r9 to r12, lr (the method returns to the caller), flags
        .arch armv4
asm_function enable_caches
        mov     r3, #CACHE_SLOT_ON
        b       run_cache_method
        .size enable_caches, . - enable_caches

// build_flat_page_table: write boot_page_table, 4096 section entries mapping every 1 MiB to itself. Sections in
// the 256 MiB window that begins at the table's address rounded down to 256 KiB get the flags in r6 (cacheable,
// bufferable); the others are uncached (0xC12). The section of this code and the one after it get the flags
// too, written last so that they win; when this code lies in the last megabyte there is no section after it
// and nothing more is written.
//   in:   r4 = kernel address, r6 = section flags (0x1E or 0x0E), lr = return address
//   out:  r3 = address of the table
//   keeps: r4 to r8, r11, r12, sp
//   clobbers: r0 to r2, r9, r10, flags
        .arch armv4
asm_function build_flat_page_table
        sub     r3, r4, #PAGE_TABLE_SIZE
        mov     r3, r3, lsr #14
        mov     r3, r3, lsl #14                 // table: 16 KiB aligned
        mov     r9, r3, lsr #18
        mov     r9, r9, lsl #18                 // window start: the table rounded down to 256 KiB
        add     r10, r9, #CACHEABLE_WINDOW      // window end, modulo 4 GiB: below the start when it wraps
        mov     r0, #0                          // section base
        mov     r1, r3
1:      cmp     r0, r9                          // window start <= base ...
        cmphs   r10, r0                         // ... and base < window end
        orr     r2, r0, #SECTION_AP_RW
        orrhi   r2, r2, r6
        orrls   r2, r2, #(SECTION_BIT4 | SECTION_TYPE)
        str     r2, [r1], #4
        adds    r0, r0, #SECTION_SIZE
        bcc     1b                              // 4096 sections, until the base wraps to 0
        mov     r0, pc, lsr #SECTION_SHIFT
        mov     r0, r0, lsl #SECTION_SHIFT      // the section that holds this code
        orr     r2, r0, #SECTION_AP_RW
        orr     r2, r2, r6
        orr     r2, r2, #SECTION_B
        str     r2, [r3, r0, lsr #(SECTION_SHIFT - 2)]
        adds    r0, r0, #SECTION_SIZE           // and the one after it, unless this is the last
        orrcc   r2, r0, #SECTION_AP_RW
        orrcc   r2, r2, r6
        orrcc   r2, r2, #SECTION_B
        strcc   r2, [r3, r0, lsr #(SECTION_SHIFT - 2)]
        mov     pc, lr
        .size build_flat_page_table, . - build_flat_page_table

// enable_mmu_common: point the MMU at the table and turn on the MMU, the data cache and the write buffer.
// The control-register write, its read-back and the return lie in one 32-byte block, and the mapping is an
// identity, so the instruction stream goes on at the same addresses; the return depends on the value read,
// so it waits for the write to take effect.
//   in:   r0 = control value to write, before M, C and W; r3 = table address; lr = return address
//   keeps: r2 to r12, sp
//   clobbers: r0, r1
        .arch armv4
asm_function enable_mmu_common
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     p15, 0, r3, c2, c0, 0           // TTBR0: the table, no walk attributes
        mvn     r1, #0
        mcr     p15, 0, r1, c3, c0, 0           // DACR: every domain manager
        b       1f
        .balignl 32, 0xE1A00000
1:      mcr     p15, 0, r0, c1, c0, 0           // SCTLR
        mrc     p15, 0, r0, c1, c0, 0           // read it back
        sub     pc, lr, r0, lsr #32             // return once the read has completed
        .size enable_mmu_common, . - enable_mmu_common

// mmu_v4_on: MMU cores from ARMv4 to ARMv6 (rows of ARM720T, ARM926, StrongARM, XScale, Marvell, ARMv4T to
// ARMv5TEJ). Also the tail of mmu_v6_on.
//   in:   r4 = kernel address, lr = return address
//   keeps: r4, r5, r7, r8, r11, sp; clobbers: r0 to r3, r6, r9, r10, r12, flags
        .arch armv4
asm_function mmu_v4_on
        mov     r12, lr
        mov     r6, #FLAGS_V4
        bl      build_flat_page_table
        mov     r0, #0
        mcr     p15, 0, r0, c7, c10, 4          // drain the write buffer
        mcr     p15, 0, r0, c8, c7, 0           // invalidate the entire TLB
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #(SCTLR_I | SCTLR_RR)
        orr     r0, r0, #(SCTLR_P | SCTLR_D)
        bl      enable_mmu_common
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0           // invalidate the entire TLB
        mov     pc, r12
        .size mmu_v4_on, . - mmu_v4_on

// mmu_v6_on: ARMv6 cores without the CPUID scheme (ARM1136): alignment checking off and the ARMv6 unaligned
// access model on, then as mmu_v4_on.
        .arch armv6
asm_function mmu_v6_on
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #SCTLR_U
        mcr     p15, 0, r0, c1, c0, 0
        b       mmu_v4_on
        .size mmu_v6_on, . - mmu_v6_on

// mmu_v4_on_invalidating: cores that must have their caches invalidated before the MMU goes on (FA526); the
// instruction cache is the only extra bit turned on.
        .arch armv4
asm_function mmu_v4_on_invalidating
        mov     r12, lr
        mov     r6, #FLAGS_V4
        bl      build_flat_page_table
        mov     r0, #0
        mcr     p15, 0, r0, c7, c7, 0           // invalidate the entire instruction and data caches
        mcr     p15, 0, r0, c7, c10, 4          // drain the write buffer
        mcr     p15, 0, r0, c8, c7, 0           // invalidate the entire TLB
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #SCTLR_I
        bl      enable_mmu_common
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0           // invalidate the entire TLB
        mov     pc, r12
        .size mmu_v4_on_invalidating, . - mmu_v4_on_invalidating

// mmu_v7_on: cores of the CPUID scheme (ARMv6 with CPUID registers, ARMv7 and later). With a VMSA (ID_MMFR0
// bits 3:0 not 0) the table is built and the MMU turned on with short descriptors through TTBR0 alone; a
// protection-unit core gets its caches on and the MMU left off. The barriers are the CP15 forms, which the
// ARMv6 cores of this row also have, so CP15BEN is turned on first.
//   in:   r4 = kernel address, lr = return address
//   keeps: r4, r5, r7, r8, sp; clobbers: r0 to r3, r6, r9 to r12, flags
        .arch armv6
asm_function mmu_v7_on
        enable_cp15_barriers r0
        mov     r12, lr
        mrc     p15, 0, r11, c0, c1, 4          // ID_MMFR0
        ands    r11, r11, #ID_MMFR0_VMSA_MASK   // non-zero: a VMSA, an MMU
        movne   r6, #FLAGS_V7
        blne    build_flat_page_table
        mov     r0, #0
        mcr     p15, 0, r0, c7, c10, 4          // data synchronization barrier
        cmp     r11, #0
        mcrne   p15, 0, r0, c8, c7, 0           // invalidate the entire TLB
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #SCTLR_TRE
        orr     r0, r0, #(SCTLR_I | SCTLR_RR)
        orr     r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_D)
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #SCTLR_U
        cmp     r11, #0
        beq     1f
        orr     r0, r0, #SCTLR_M
        mrc     p15, 0, r1, c2, c0, 2           // TTBCR
        bic     r1, r1, #TTBCR_EAE              // short descriptors ...
        bic     r1, r1, #(TTBCR_N_MASK | TTBCR_PD0)  // ... through TTBR0 alone
        mcr     p15, 0, r3, c2, c0, 0           // TTBR0: the table, no walk attributes
        mvn     r2, #(DACR_ALL_MANAGER - DACR_D0_CLIENT_REST_MANAGER)
        mcr     p15, 0, r2, c3, c0, 0           // DACR: domain 0 client, the others manager
        mcr     p15, 0, r1, c2, c0, 2           // TTBCR
1:      mov     r2, #0
        mcr     p15, 0, r2, c7, c5, 4           // instruction synchronization barrier
        mcr     p15, 0, r0, c1, c0, 0           // SCTLR
        mrc     p15, 0, r0, c1, c0, 0           // read it back
        mcr     p15, 0, r2, c7, c5, 4           // instruction synchronization barrier
        mov     pc, r12
        .size mmu_v7_on, . - mmu_v7_on

// mpu_v4_on: protection-unit cores with separate caches (ARM94x): region 7 covers the 4 GiB, cacheable,
// bufferable, full access; then the protection unit, both caches and the write buffer go on.
//   in:   lr = return address; clobbers: r0
        .arch armv5te
asm_function mpu_v4_on
        mov     r0, #(MPU_REGION_SIZE_4G | MPU_REGION_ENABLE)
        mcr     p15, 0, r0, c6, c7, 0           // region 7, data side
        mcr     p15, 0, r0, c6, c7, 1           // region 7, instruction side
        mov     r0, #MPU_REGION7_BIT
        mcr     p15, 0, r0, c2, c0, 0           // data-side cacheable bits
        mcr     p15, 0, r0, c2, c0, 1           // instruction-side cacheable bits
        mcr     p15, 0, r0, c3, c0, 0           // bufferable bits
        mov     r0, #MPU_REGION7_FULL_ACCESS
        mcr     p15, 0, r0, c5, c0, 1           // instruction-side access permissions
        mcr     p15, 0, r0, c5, c0, 0           // data-side access permissions
        mov     r0, #0
        mcr     p15, 0, r0, c7, c10, 4          // drain the write buffer
        mcr     p15, 0, r0, c7, c5, 0           // invalidate the entire instruction cache
        mcr     p15, 0, r0, c7, c6, 0           // invalidate the entire data cache
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #SCTLR_I
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)
        mcr     p15, 0, r0, c1, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c7, c5, 0           // invalidate the entire instruction cache
        mcr     p15, 0, r0, c7, c6, 0           // invalidate the entire data cache
        mov     pc, lr
        .size mpu_v4_on, . - mpu_v4_on

// mpu_v3_on: protection-unit cores with a unified cache (ARM740T): the same with one cache.
//   in:   lr = return address; clobbers: r0
        .arch armv4
asm_function mpu_v3_on
        mov     r0, #(MPU_REGION_SIZE_4G | MPU_REGION_ENABLE)
        mcr     p15, 0, r0, c6, c7, 0           // region 7
        mov     r0, #MPU_REGION7_BIT
        mcr     p15, 0, r0, c2, c0, 0           // cacheable bits
        mcr     p15, 0, r0, c3, c0, 0           // bufferable bits
        mov     r0, #MPU_REGION7_FULL_ACCESS
        mcr     p15, 0, r0, c5, c0, 0           // access permissions
        mov     r0, #0
        mcr     p15, 0, r0, c7, c0, 0           // invalidate the whole unified cache
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        mcr     p15, 0, r0, c1, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c7, c0, 0           // invalidate the whole unified cache
        mov     pc, lr
        .size mpu_v3_on, . - mpu_v3_on
