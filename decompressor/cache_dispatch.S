// The cache method table and its dispatcher. The three cache entries (enable_caches, disable_caches,
// clean_invalidate_caches) put the offset of their slot in r3 and branch here; run_cache_method finds the row
// of the table that matches the processor's main ID register and branches into that row's slot, which is
// executed in place: either a branch to the method or a plain return. The method returns straight to the
// entry's caller.
//
// This code runs with the MMU off, before the link-address fix-up, from the image as loaded or from its
// relocated copy: it reaches the table relative to itself and uses no stack and no memory but the table.
#include "decompressor/asm_macros.h"
#include "decompressor/cache_methods.h"

        .syntax unified
        .arm
        .arch armv4

        .section .text.cache_stretch.1_dispatch, "ax", %progbits
        .balign 4

// run_cache_method: choose the row of cache_method_table for this processor and run one of its slots.
//   in:   r3 = slot offset (CACHE_SLOT_ON, CACHE_SLOT_OFF or CACHE_SLOT_FLUSH), lr = the entry's caller;
//         for a flush, r0 = start, r11 = end (exclusive), r4 bit 0 = caches deferred
//   out:  the method runs with r9 = MIDR, r12 = address of the matched row, r1 = row id XOR MIDR,
//         r2 = row mask, and every other register as the entry left it
//   keeps: r0, r3 to r8, r10, r11, sp, lr
//   clobbers: r1, r2, r9, r12, flags
asm_function run_cache_method
        mrc     p15, 0, r9, c0, c0, 0           // MIDR, read once
        adr     r12, cache_method_table
1:      ldr     r1, [r12, #CACHE_ROW_ID]
        ldr     r2, [r12, #CACHE_ROW_MASK]
        eor     r1, r1, r9
        tst     r1, r2
        addeq   pc, r12, r3                     // this row matches: run its slot in place
        add     r12, r12, #CACHE_ROW_SIZE
        b       1b                              // the last row matches every MIDR
        .size run_cache_method, . - run_cache_method

// One row: id, mask, then the on, off and flush slots. "ret" is a slot that returns to the entry's caller.
.macro cache_row id, mask, on, off, flush
        .word   \id
        .word   \mask
        cache_slot \on
        cache_slot \off
        cache_slot \flush
.endm
.macro cache_slot method
.ifc \method, ret
        mov     pc, lr
.else
        b       \method
.endif
.endm

// cache_method_table: searched in order, the first row whose (id XOR MIDR) AND mask is 0 wins.
// MIDR layout: implementer 31:24, variant 23:20, architecture 19:16, part number 15:4, revision 3:0.
        .global cache_method_table
        .hidden cache_method_table
        .type cache_method_table, %object
cache_method_table:
        //         id          mask        on                      off          flush
        cache_row  0x41000000, 0xFF00F000, ret,                    ret,         ret            // ARM, old ID layout (bits 15:12 = 0)
        cache_row  0x41007000, 0xFFF8FE00, ret,                    ret,         ret            // ARM7, old ID layout
        cache_row  0x41807200, 0xFFFFFF00, mmu_v4_on,              mmu_v4_off,  ret            // ARM720T
        cache_row  0x41007400, 0xFF00FF00, mpu_v3_on,              mpu_v3_off,  v3_flush       // ARM740T: protection unit
        cache_row  0x41009400, 0xFF00FF00, mpu_v4_on,              mpu_v4_off,  mpu_v4_flush   // ARM94x: protection unit
        cache_row  0x41069260, 0xFF0FFFF0, mmu_v4_on,              mmu_v4_off,  v5tej_flush    // ARM926EJ-S
        cache_row  0x00007000, 0x0000F000, ret,                    ret,         ret            // ARM7, any implementer
        cache_row  0x4401A100, 0xFFFFFFE0, mmu_v4_on,              mmu_v4_off,  mmu_v4_flush   // SA-110 and SA-1100
        cache_row  0x6901B110, 0xFFFFFFF0, mmu_v4_on,              mmu_v4_off,  mmu_v4_flush   // SA-1110
        cache_row  0x56056900, 0xFFFFFF00, mmu_v4_on,              mmu_v4_off,  mmu_v4_flush   // Marvell, part 0x69x
        cache_row  0x56158000, 0xFFFFF000, mmu_v4_on,              mmu_v4_off,  v5tej_flush    // Marvell, variant 1, part 0x8xx
        cache_row  0x56050000, 0xFF0F0000, mmu_v4_on,              mmu_v4_off,  v5tej_flush    // Marvell, ARMv5TE
        cache_row  0x66015261, 0xFF01FFF1, mmu_v4_on_invalidating, mmu_v4_off,  v4_flush_whole // Faraday FA526
        cache_row  0x00020000, 0x000F0000, mmu_v4_on,              mmu_v4_off,  mmu_v4_flush   // ARMv4T
        cache_row  0x00050000, 0x000F0000, mmu_v4_on,              mmu_v4_off,  mmu_v4_flush   // ARMv5TE
        cache_row  0x00060000, 0x000F0000, mmu_v4_on,              mmu_v4_off,  v5tej_flush    // ARMv5TEJ
        cache_row  0x0007B000, 0x000FF000, mmu_v6_on,              mmu_v4_off,  v6_flush       // ARMv6, part 0xBxx
        cache_row  0x000F0000, 0x000F0000, mmu_v7_on,              mmu_v7_off,  v7_flush       // CPUID scheme: ARMv7 and later
        cache_row  0x00000000, 0x00000000, ret,                    ret,         ret            // every other processor
        .size cache_method_table, . - cache_method_table
        .if (. - cache_method_table) != CACHE_ROW_COUNT * CACHE_ROW_SIZE
        .error "cache_method_table must hold CACHE_ROW_COUNT rows"
        .endif
        // No-op instructions up to the next routine.
        .balignl 32, 0xE1A00000
