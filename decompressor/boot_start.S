// The start code of the classic boot road, reached through the branch at offset 0x20 of the image, and its
// second half from fixup_link_table on, where the UEFI hand-over entry joins.
//
// It runs wherever the image was loaded: every position is found relative to the running code (words that
// hold "target - the word itself"), or as a link address plus the load delta (words that hold link addresses,
// between boot_link_words and boot_link_words_end). Its constant words follow its last instruction, so that
// everything used from relocatable_restart on lies in the copy that self_relocate makes.
//
// Registers held through the whole start code, a contract with the cache routines (which keep them) and with
// the UEFI hand-over entry (which fills them before it joins at fixup_link_table):
//   r4  the kernel-address word: kernel_address, with caches_deferred in bit 0
//   r7  the machine number for the kernel (r1 at entry)
//   r8  the device-tree pointer for the kernel (r2 at entry), handed on unchanged
//   sp  the top of boot_stack, from the moment it is first set
// recorded_boot_mode, the status register at entry, is kept in the SPSR of the mode the code runs in (System
// mode, which the UEFI hand-over entry may go on in, has no SPSR: see read_recorded_boot_mode).
#include "decompressor/asm_macros.h"
#include "image/boot_image_format.h"

        .syntax unified
        .arm

// Room the overwrite test leaves above the top of boot_stack: the heap and the page table.
#define WORK_ROOM_ABOVE_STACK (DECOMPRESSOR_HEAP_SIZE + 0x4000)
// The relocated copy starts this far above the decoded kernel's end, rounded down to 256 bytes.
#define RELOCATION_GAP 0x900
// Early caches-on bound above the end of zero_area: 1 MiB + 16 KiB - 8 bytes.
#define EARLY_CACHES_REACH 0x103FF8
#define MEMORY_GUESS_MASK 0xF8000000

// reg = payload_size_word of the running image, read as four bytes, least significant first (the word may
// lie at any byte offset); t1, t2 clobbered.
.macro load_payload_size reg, t1, t2
        runtime_address \t1, \t2, .Lpayload_size_word
        ldrb    \reg, [\t1]
        ldrb    \t2, [\t1, #1]
        orr     \reg, \reg, \t2, lsl #8
        ldrb    \t2, [\t1, #2]
        orr     \reg, \reg, \t2, lsl #16
        ldrb    \t2, [\t1, #3]
        orr     \reg, \reg, \t2, lsl #24
.endm

// ---------------------------------------------------------------------------------------------------------
// boot_start: entry from a classic boot loader, in ARM state with the MMU off, in any mode.
//   in:   r1 = machine number, r2 = device-tree address; no other register is read
//   out:  never returns; enters the kernel at kernel_address with r0 = 0, r1 = machine number,
//         r2 = device-tree address, in SVC mode with IRQ and FIQ masked (HYP mode if entered in HYP mode)
// ---------------------------------------------------------------------------------------------------------
        .section .text.boot_start, "ax", %progbits
        .globl boot_start
        .type boot_start, %function
boot_start:
        // Until the switch to SVC mode nothing is kept in r8-r12: FIQ mode has its own.
        mrs     r5, cpsr                        // 1. the boot status
        bl      prepare_hyp_mode                // 2. acts only in HYP mode; changes r4 and r7, uses no stack
        mov     r7, r1                          // 3. machine number
        mov     r6, r2                          //    device-tree pointer, in r8 from step 6 on

        tst     r5, #PSR_PRIVILEGE_MASK         // 4. user mode: ask the debug monitor for SVC mode
        bne     1f
        mov     r0, #SEMIHOSTING_SYS_ENTER_SVC
        svc     #SEMIHOSTING_SVC_ARM
1:
        mrs     r0, cpsr                        // 5. to SVC mode with IRQ and FIQ masked
        bic     r1, r0, #PSR_MODE_MASK
        orr     r1, r1, #(PSR_I | PSR_F | PSR_MODE_SVC)
        and     r0, r0, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        bne     2f
        // In HYP mode (only on cores with the virtualisation extensions): also mask asynchronous aborts and
        // leave by an exception return to the next step.
        .arch armv7-a
        .arch_extension virt
        orr     r1, r1, #PSR_A
        msr     spsr_cxsf, r1                   // SPSR_hyp
        adr     r0, 3f
        msr     elr_hyp, r0
        eret
        .arch armv4
2:      msr     cpsr_c, r1                      // mode, I, F and T; the A bit stays as it was
3:      msr     spsr_cxsf, r5                   // 6. recorded_boot_mode in SPSR_svc
        mov     r8, r6

        adr     r0, boot_start                  // 7. memory-start guess: the running address rounded down
        and     r0, r0, #MEMORY_GUESS_MASK      //    to 128 MiB
        runtime_address r1, r2, .Lboot_stack_top
        mov     sp, r1                          // 8. the stack
        mov     r1, r8
        bl      refine_memory_start             // 9. memory_start = refine_memory_start(guess, tree)
        add     r4, r0, #KERNEL_ADDRESS_OFFSET  // 10. the kernel-address word
        load_payload_size r1, r0, r2            //     halt if the decoded kernel or boot_page_table below it
        mov     r0, r4                          //     would cover the loader's tree or initial RAM disk:
        mov     r2, r8                          //     checked before step 11 writes the page table
        bl      check_kernel_room

        // 11. Early caches-on, unless the page table 16 KiB below kernel_address could land on the image:
        //     the code lies below kernel_address and kernel_address is below the early-caches bound.
        .globl early_caches_test
early_caches_test:
        adr     r0, early_caches_test           // P
        runtime_address r1, r2, .Learly_caches_bound  // H
        cmp     r0, r4
        bhs     4f
        cmp     r4, r1
        bhs     4f
        orr     r4, r4, #1                      // caches_deferred
        b       relocatable_restart
4:      bl      enable_caches

// ---------------------------------------------------------------------------------------------------------
// relocatable_restart: steps 12 to 14, run in the loaded image and once more in a relocated copy.
//   in:  r4, r7, r8 as above
// ---------------------------------------------------------------------------------------------------------
        .globl relocatable_restart
relocatable_restart:
        runtime_address r0, r1, .Lboot_stack_top      // 12. sp = top of boot_stack
        mov     sp, r0
        runtime_address r11, r1, .Lloaded_end          //     E = end of the loaded data
        load_payload_size r10, r0, r1                  //     S = decoded size
        mov     r0, r11                                 //     the work area after the image would cover
        mov     r1, sp                                  //     the tree or initial RAM disk: move past them
        mov     r2, r8                                  //     (halts if boot_stack covers one)
        bl      work_area_covers_loader_data
        cmp     r0, #0
        bne     self_relocate

        adds    r0, sp, #WORK_ROOM_ABOVE_STACK          // 13a. the kernel lies above the work area; a room
        bcs     12f                                     //      that reaches 4 GiB leaves no kernel above it
        cmp     r4, r0
        bhs     fixup_link_table
12:     adds    r0, r4, r10                             // 13b. the kernel ends below the code still to run;
        bcs     self_relocate                           //      one that reaches 4 GiB does not
        adr     r1, fixup_link_table
        cmp     r0, r1
        bls     fixup_link_table

// self_relocate: copy the image from the 32-byte block holding relocatable_restart to the end of the stored
// data to D above the decoded kernel's end and above the source, past the loader's tree and initial RAM disk
// where the copy with its work area would cover them, and go on in the copy.
//   in:   r4 (whole word, caches_deferred included), r10 = S, r11 = E, sp
//   uses: r5 = A, r9 = D, r10/r11 copy pointers, r6 = the offset O kept across clean_invalidate_caches
        .globl self_relocate
self_relocate:
        mov     r1, #0                          // 14a. D = (K + S + 0x900) rounded down to 256, in r0 with
        adds    r0, r4, r10                     //      its carry past 4 GiB in r1
        adc     r1, r1, #0
        adds    r0, r0, #RELOCATION_GAP
        adc     r1, r1, #0
        bic     r0, r0, #0xFF
        adr     r5, relocatable_restart         // 14b. A = relocatable_restart rounded down to 32
        bic     r5, r5, #31
        add     r2, r5, #0xFF                   //      D at least A rounded up to 256: a kernel below the
        bic     r2, r2, #0xFF                   //      image leaves D below A when only the work area is in
        cmp     r1, #0                          //      the way, and the copy runs from the top down (a D
        cmpeq   r0, r2                          //      past 4 GiB is above A)
        movlo   r0, r2
        add     r2, sp, #DECOMPRESSOR_HEAP_SIZE //      D moves past the loader's tree and initial RAM disk
        sub     r2, r2, r5                      //      that the copy up to its heap's end would cover; a
        mov     r3, r8                          //      copy that would run past 4 GiB halts the boot
        bl      relocation_destination
        mov     r9, r0

        mrs     r0, spsr                        // 14c. entered in HYP mode: the HYP vectors follow the copy
        and     r0, r0, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        bne     5f
        runtime_address r0, r1, .Lhyp_call_vectors
        sub     r0, r0, r5
        add     r0, r0, r9                      // their address in the copy
        bl      hyp_call_set_vector_base        // changes r0, r1
5:
        sub     r11, r11, r5                    // 14d. L = (E - A) rounded up to 32
        add     r11, r11, #31
        bic     r11, r11, #31
        add     r10, r5, r11                    // source end
        add     r11, r9, r11                    // destination end; D lies above A
6:      ldmdb   r10!, {r0-r3, r6, r9, r12, lr}  // eight words per step, from the top down
        stmdb   r11!, {r0-r3, r6, r9, r12, lr}
        cmp     r10, r5
        bhi     6b
        sub     r6, r11, r5                     // 14e. O = D - A (r11 has come down to D)
        mov     r0, r11
        add     r1, sp, r6                      //      clean from D to the copy's top of boot_stack
        bl      clean_invalidate_caches         //      keeps r6
        adr     r0, relocatable_restart         // 14f. step 12 in the copy
        add     pc, r0, r6

// ---------------------------------------------------------------------------------------------------------
// fixup_link_table: steps 15 to 21 (21: the kernel entry); also the join point of the UEFI hand-over entry.
//   in:   r4 = kernel-address word, r7 = machine number, r8 = device-tree pointer, sp = top of boot_stack,
//         recorded_boot_mode in the SPSR of the current mode (System mode: none, see read_recorded_boot_mode)
//   out:  never returns (jump_to_kernel)
// Everything this code uses lies above it, so the decoded kernel may reach up to this label.
// ---------------------------------------------------------------------------------------------------------
        .globl fixup_link_table
        .type fixup_link_table, %function
fixup_link_table:
        adr     r0, fixup_link_table            // 15. load delta = run-time - link address of this label
        ldr     r1, .Lfixup_link_address
        subs    r0, r0, r1
        ldr     r1, .Llink_table_start
        ldr     r2, .Llink_table_end
        add     r1, r1, r0
        add     r2, r2, r0
        beq     clear_zero_area                 // at its link address the table is already right
7:      ldr     r3, [r1]
        add     r3, r3, r0
        str     r3, [r1], #4
        cmp     r1, r2
        blo     7b

        .globl clear_zero_area
clear_zero_area:                                // 16. zero_area = 0, four words per round
        ldr     r1, .Lzero_area_start
        ldr     r2, .Lzero_area_end
        add     r1, r1, r0
        add     r2, r2, r0
        mov     r3, #0
        mov     r5, #0
        mov     r6, #0
        mov     r9, #0
        sub     r12, r2, #16
8:      cmp     r1, r12                         // whole rounds while 16 bytes remain
        stmls   r1!, {r3, r5, r6, r9}
        bls     8b
9:      cmp     r1, r2                          // then single words, none past the end
        strlo   r3, [r1], #4
        blo     9b

        tst     r4, #1                          // 17. deferred caches-on
        beq     10f
        bic     r4, r4, #1
        bl      enable_caches
10:
        mov     r0, r4                          // 18. unpack_payload(kernel_address, heap start, heap end,
        mov     r1, sp                          //     machine number)
        add     r2, sp, #DECOMPRESSOR_HEAP_SIZE
        mov     r3, r7
        bl      unpack_payload

        load_payload_size r1, r0, r2            // 19. clean the decoded kernel, caches off
        mov     r0, r4
        add     r1, r4, r1
        bl      clean_invalidate_caches
        bl      disable_caches

        read_recorded_boot_mode r0              // 20. entered in HYP mode: enter the kernel in HYP mode
        cmp     r0, #PSR_MODE_HYP
        bne     jump_to_kernel
        runtime_address r0, r1, .Lhyp_kernel_entry_vectors
        bl      hyp_call_set_vector_base        // from HYP mode (UEFI road) this call enters the kernel
        .arch armv7-a
        .arch_extension virt
        hvc     #0                              // taken to slot 0x14 of hyp_kernel_entry_vectors
        .arch armv4
11:     b       11b                             // not reached

// Constant words of the start code.
        .balign 4
        .globl boot_link_words
boot_link_words:                                // link addresses: the linker writes them, the delta moves them
.Lfixup_link_address:   .word fixup_link_table
.Llink_table_start:     .word link_address_table
.Llink_table_end:       .word link_address_table_end
.Lzero_area_start:      .word zero_area_start
.Lzero_area_end:        .word zero_area_end
        .globl boot_link_words_end
boot_link_words_end:                            // distances from each word to its target
.Lboot_stack_top:       .word boot_stack_top - .
.Lloaded_end:           .word image_loaded_end - .
.Learly_caches_bound:   .word zero_area_end + EARLY_CACHES_REACH - .
.Lpayload_size_word:    .word payload_size_word - .
.Lhyp_call_vectors:     .word hyp_call_vectors - .
.Lhyp_kernel_entry_vectors: .word hyp_kernel_entry_vectors - .
        .size boot_start, . - boot_start
