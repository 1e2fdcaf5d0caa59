// uefi_handover_entry: the boot decompressor's entry on the UEFI road (declared in uefi_handover.h), the last
// piece of the contiguous cache stretch. The UEFI stub calls it after the exit from boot services; it joins
// the start code at fixup_link_table, skipping the memory-start check, the early caches-on step, the overwrite
// test and the relocation: the image runs where the firmware loaded it and the kernel region is reserved.
#include "decompressor/asm_macros.h"

        .syntax unified
        .arm
        .arch armv7-a
        .arch_extension virt

        .section .text.cache_stretch.5_handover, "ax", %progbits
        .balign 4

// ---------------------------------------------------------------------------------------------------------
// uefi_handover_entry(kernel_address, dtb, dtb_size)
//   in:   r0 = kernel_address (a 2 MiB-aligned base + 0x8000), r1 = device tree, r2 = its total size;
//         boot services exited; any mode that the firmware left (SVC, or HYP from U-Boot), MMU on or off
//   out:  never returns; the caller's stack and lr are left behind. At the join with fixup_link_table:
//         r4 = kernel-address word (caches_deferred in bit 0 when the image's own caches must go on),
//         r7 = 0xFFFFFFFF, r8 = device tree, sp = run-time top of boot_stack, recorded_boot_mode in the SPSR
//         of the mode the start code goes on in (in System mode, which has no SPSR, the SPSR is left alone:
//         the start code goes on in System mode, which is not HYP mode)
//   uses: r6 holds the tree's size and r5 the kernel address across the calls that change r2 and r4
//
//   mode at the call    MMU    goes on in         caches while decoding
//   HYP                 on     HYP mode           the firmware's; HVBAR = hyp_kernel_entry_vectors
//   HYP                 off    SVC, A I F masked  the image's own (caches_deferred); recorded_boot_mode = 0x1A
//   other (System too)  off    the same mode      the image's own (caches_deferred)
//   other (System too)  on     the same mode      the firmware's
// ---------------------------------------------------------------------------------------------------------
asm_function uefi_handover_entry
        mov     r4, r0                          // 1. kernel address, device tree, its size
        mov     r8, r1
        mov     r6, r2

        runtime_address r0, r1, .Lstretch_start // 2. clean the cache stretch: run_cache_method to the end
        adr     r1, uefi_handover_entry_end     //    of this entry (caches_deferred still clear)
        bl      clean_invalidate_caches

        mrs     r0, cpsr                        // 3. recorded_boot_mode, in the SPSR of this mode; System
        and     r1, r0, #PSR_MODE_MASK          //    mode has none, and there the mode itself records it
        cmp     r1, #PSR_MODE_SYS               //    (see read_recorded_boot_mode)
        beq     .Lother_mode
        msr     spsr_cxsf, r0
        cmp     r1, #PSR_MODE_HYP
        bne     .Lother_mode

        mrc     p15, 4, r1, c1, c0, 0           // 4. HYP mode: HSCTLR
        tst     r1, #HSCTLR_M
        beq     .Lhyp_mmu_off
        bic     r1, r1, #HSCTLR_TE              // 4a. HYP MMU on: exceptions to HYP mode in ARM state,
        mcr     p15, 4, r1, c1, c0, 0           //     the kernel-entry vectors, stay in HYP mode
        runtime_address r0, r1, .Lhyp_kernel_entry_vectors
        mcr     p15, 4, r0, c12, c0, 0          //     HVBAR
        isb
        b       .Lclean_tree

.Lhyp_mmu_off:                                  // 4b. HYP MMU off: the HYP stub, then SVC mode
        mov     r5, r4
        bl      prepare_hyp_mode                //     changes r4
        mov     r4, r5
        mrs     r0, cpsr
        bic     r1, r0, #PSR_MODE_MASK
        orr     r1, r1, #(PSR_I | PSR_F | PSR_MODE_SVC)
        orr     r1, r1, #PSR_A
        msr     spsr_cxsf, r1                   //     SPSR_hyp: the target status
        adr     r0, .Lin_svc
        msr     elr_hyp, r0
        eret
.Lin_svc:
        mov     r0, #PSR_MODE_HYP               //     recorded_boot_mode in SPSR_svc: the HYP mode number
        msr     spsr_cxsf, r0
        orr     r4, r4, #1                      //     caches_deferred
        b       .Lclean_tree

.Lother_mode:                                   // 5. any other mode: mode and masks stay as they are
        mrc     p15, 0, r1, c1, c0, 0           //    SCTLR
        tst     r1, #SCTLR_M
        orreq   r4, r4, #1                      //    MMU off: caches_deferred

.Lclean_tree:
        mov     r0, r8                          // 6. clean the device tree (with caches_deferred set the
        add     r1, r8, r6                      //    flush leaves the data cache alone)
        bl      clean_invalidate_caches

        runtime_address r0, r1, .Lboot_stack_top  // 7. the image's own stack, the machine number
        mov     sp, r0
        mvn     r7, #0
        b       fixup_link_table                // 8. join the start code

        .balign 4
.Lstretch_start:            .word run_cache_method - .
.Lhyp_kernel_entry_vectors: .word hyp_kernel_entry_vectors - .
.Lboot_stack_top:           .word boot_stack_top - .
        .size uefi_handover_entry, . - uefi_handover_entry
        .globl uefi_handover_entry_end
        .hidden uefi_handover_entry_end
uefi_handover_entry_end:                        // the end of the cache stretch
