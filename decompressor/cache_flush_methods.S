// clean_invalidate_caches and the flush methods of the cache method table: write every dirty data-cache line
// back to memory, discard the caches' contents and drain the write buffer, so that code and data written
// through the data cache (the relocated image, the decoded kernel, the device tree) are seen by instruction
// fetches and by the next owner of the memory. Only v7_flush uses the address range; the others work on the
// whole cache. While caches deferred (bit 0 of r4) is set, the data cache holds nothing to write back and is
// left alone.
//
// Like all cache control, this runs from wherever the image lies and uses no stack and no memory; only
// mmu_v4_flush reads the image's own code to push dirty lines out.
#include "decompressor/asm_macros.h"
#include "decompressor/cache_methods.h"

        .syntax unified
        .arm

        .section .text.cache_stretch.3_flush, "ax", %progbits
        .balign 4

// clean_invalidate_caches: run the flush method of this processor's row over [start, end).
//   in:   r0 = start, r1 = end (exclusive; 0 stands for 4 GiB, so [0, 0) is the whole address space), r4 bit 0 =
//         caches deferred
//   keeps: r4 to r8, sp
//   clobbers: r0 to r3, r9 to r12, lr (the method returns to the caller), flags
// Each method below is entered with r0 = start, r11 = end, r9 = MIDR, lr = return address, and may change
// r0 to r3, r9 to r12 and the flags.
        .arch armv4
asm_function clean_invalidate_caches
        mov     r3, #CACHE_SLOT_FLUSH
        mov     r11, r1
        b       run_cache_method
        .size clean_invalidate_caches, . - clean_invalidate_caches

// v3_flush: unified cache of a protection-unit ARMv3/v4 core (ARM740T): invalidate it whole.
        .arch armv4
asm_function v3_flush
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
        mov     r1, #0
        mcr     p15, 0, r1, c7, c0, 0           // invalidate the whole unified cache
        mov     pc, lr
        .size v3_flush, . - v3_flush

// mpu_v4_flush: protection-unit ARMv5 cores (ARM94x): clean and invalidate every data-cache entry by index,
// 8 segments of 64 entries, then invalidate the instruction cache and drain the write buffer.
        .arch armv5te
asm_function mpu_v4_flush
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
        mov     r1, #(7 << 5)                   // segment, bits 7:5 of the operand
1:      mov     r2, #(63 << 26)                 // index, bits 31:26 of the operand
2:      orr     r3, r1, r2
        mcr     p15, 0, r3, c7, c14, 2          // clean and invalidate the entry by index
        subs    r2, r2, #(1 << 26)
        bcs     2b
        subs    r1, r1, #(1 << 5)
        bcs     1b
        mov     r1, #0
        mcr     p15, 0, r1, c7, c5, 0           // invalidate the entire instruction cache
        mcr     p15, 0, r1, c7, c10, 4          // drain the write buffer
        mov     pc, lr
        .size mpu_v4_flush, . - mpu_v4_flush

// v4_flush_whole: cores with a whole-cache clean and invalidate (Faraday FA526).
        .arch armv4
asm_function v4_flush_whole
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
        mov     r1, #0
        mcr     p15, 0, r1, c7, c14, 0          // clean and invalidate the entire data cache
        mcr     p15, 0, r1, c7, c5, 0           // invalidate the entire instruction cache
        mcr     p15, 0, r1, c7, c10, 4          // drain the write buffer
        mov     pc, lr
        .size v4_flush_whole, . - v4_flush_whole

// v6_flush: ARMv6 cores without the CPUID scheme (ARM1136). The instruction cache is invalidated and the
// write buffer drained even while caches deferred is set.
        .arch armv6
asm_function v6_flush
        mov     r1, #0
        tst     r4, #CACHES_DEFERRED
        mcreq   p15, 0, r1, c7, c14, 0          // clean and invalidate the entire data cache
        mcr     p15, 0, r1, c7, c5, 0           // invalidate the entire instruction cache
        mcreq   p15, 0, r1, c7, c15, 0          // clean and invalidate the entire unified cache
        mcr     p15, 0, r1, c7, c10, 4          // data synchronization barrier
        mov     pc, lr
        .size v6_flush, . - v6_flush

// v7_flush: cores of the CPUID scheme. Whole-cache clean when ID_MMFR1 offers it, otherwise clean and
// invalidate by address every data-cache line that holds a byte of [start, end). The instruction cache is
// invalidated and the barriers issued even while caches deferred is set. The barriers are the CP15 forms,
// which the ARMv6 cores of this row also have, so CP15BEN is turned on first.
        .arch armv6
asm_function v7_flush
        enable_cp15_barriers r2
        tst     r4, #CACHES_DEFERRED
        bne     5f
        mrc     p15, 0, r2, c0, c1, 5           // ID_MMFR1
        tst     r2, #ID_MMFR1_L1_WHOLE_CACHE_MASK
        movne   r2, #0
        mcrne   p15, 0, r2, c7, c14, 0          // clean and invalidate the entire data cache
        bne     5f
        mrc     p15, 0, r3, c0, c0, 1           // CTR
        mov     r3, r3, lsr #CTR_V7_DMINLINE_SHIFT
        and     r3, r3, #CTR_V7_DMINLINE_MASK
        mov     r2, #4
        mov     r2, r2, lsl r3                  // line = 4 << DminLine: the smallest data-cache line
        sub     r11, r11, #1                    // the range's last byte; an end of 0 is 4 GiB (a kernel
        cmp     r0, r11                         // that ends at the top of the address space)
        bhi     5f                              // end <= start: nothing to clean
        sub     r3, r2, #1
        bic     r0, r0, r3                      // the line that holds start
        bic     r11, r11, r3                    // the line that holds the last byte: the last one
3:      mcr     p15, 0, r0, c7, c14, 1          // DCCIMVAC
        cmp     r0, r11
        addne   r0, r0, r2
        bne     3b
5:      mov     r2, #0
        mcr     p15, 0, r2, c7, c10, 4          // data synchronization barrier
        mcr     p15, 0, r2, c7, c5, 0           // invalidate the entire instruction cache
        mcr     p15, 0, r2, c7, c10, 4          // data synchronization barrier
        mcr     p15, 0, r2, c7, c5, 4           // instruction synchronization barrier
        mov     pc, lr
        .size v7_flush, . - v7_flush

// v5tej_flush: ARMv5TEJ cores with the test, clean and invalidate operation (ARM926, ARM1026, Marvell).
        .arch armv5te
asm_function v5tej_flush
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
1:      mrc     p15, 0, APSR_nzcv, c7, c14, 3   // test, clean and invalidate: Z set once the cache is clean
        bne     1b
        mov     r1, #0
        mcr     p15, 0, r1, c7, c5, 0           // invalidate the entire instruction cache
        mcr     p15, 0, r1, c7, c10, 4          // drain the write buffer
        mov     pc, lr
        .size v5tej_flush, . - v5tej_flush

// mmu_v4_flush: ARMv4 and ARMv5TE cores without a whole-cache clean (StrongARM, XScale): read twice the data
// cache's size of the image's own code, one word a line, which replaces every line and so writes every dirty
// one back; then invalidate both caches and drain the write buffer. Without a cache type register (CTR reads
// as MIDR) the size is 64 KiB and the line 32 bytes.
        .arch armv4
asm_function mmu_v4_flush
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
        mov     r2, #0x10000                    // size: 64 KiB
        mov     r11, #32                        // line: 32 bytes
        mrc     p15, 0, r3, c0, c0, 1           // CTR
        cmp     r3, r9
        beq     2f
        mov     r1, r3, lsr #CTR_V6_DSIZE_SHIFT
        and     r1, r1, #CTR_V6_DSIZE_MASK
        mov     r2, #1024
        mov     r2, r2, lsl r1                  // 1024 << size field: twice the data cache
        tst     r3, #CTR_V6_DMULTIPLIER
        addne   r2, r2, r2, lsr #1              // times 1.5
        mov     r1, r3, lsr #CTR_V6_DLEN_SHIFT
        and     r1, r1, #CTR_V6_DLEN_MASK
        mov     r11, #8
        mov     r11, r11, lsl r1                // line = 8 << length field
2:      adr     r1, mmu_v4_flush
        bic     r1, r1, #63
        add     r2, r2, r1                      // end of the span read
3:      ldr     r3, [r1], r11
        cmp     r1, r2
        blo     3b
        mov     r1, #0
        mcr     p15, 0, r1, c7, c5, 0           // invalidate the entire instruction cache
        mcr     p15, 0, r1, c7, c6, 0           // invalidate the entire data cache
        mcr     p15, 0, r1, c7, c10, 4          // drain the write buffer
        mov     pc, lr
        .size mmu_v4_flush, . - mmu_v4_flush
