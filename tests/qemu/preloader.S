// Test pre-loader: started by QEMU's own loader (-kernel, at RAM + 0x10000), it starts a boot image that QEMU
// placed elsewhere (-device loader), in the processor mode and with the registers that a boot test asks for:
// user mode or any privileged mode it can reach from SVC mode, or the mode QEMU left (SVC, or HYP).
// The boot tests patch the parameter words of a copy of this blob (tests/qemu/boot_test.py).
//
// In user mode it is the debug monitor: its SVC vector answers the semihosting request "enter supervisor mode"
// (0x17) as a debug monitor does, and passes every other semihosting request on to QEMU's semihosting.
//
// Before it starts the image it can also dirty the machine as a real board leaves it: fill RAM ranges with a
// pattern, seed the HYP registers (in HYP mode) and set or clear SCTLR bits and the CPSR's A, I and F bits. An
// undefined instruction, prefetch abort or data abort taken to its vectors (the image in SVC mode before the
// kernel overwrote it) ends the run with a "preloader_exception=" line and status 3. r8-r12 of the bank that
// user, SVC and every mode but FIQ share hold PRELOADER_REGISTER_SEED when the image starts: an image entered
// in FIQ mode that kept a value in its own r8-r12 across its switch to SVC mode reads the seed instead.
#include "decompressor/arm_bits.h"

#define PRELOADER_MAGIC 0x4C505654    // the bytes "TVPL"
#define PRELOADER_REPLACE_R2 2        // flags bit 1: pass `r2_value` instead of the r2 QEMU handed over
#define PRELOADER_UNMASK_ABORTS 4     // flags bit 2: enter the image with the CPSR's A bit clear
#define PRELOADER_SEED_HYP 8          // flags bit 3: in HYP mode, write `hyp_seeds` into the HYP registers
#define PRELOADER_UNMASK_INTERRUPTS 16 // flags bit 4: enter the image with the CPSR's I and F bits clear
#define PRELOADER_FILL_RANGES 4       // number of (start, end) pairs in `fill_ranges_list`
#define PRELOADER_EXCEPTION_STATUS 3
#define PRELOADER_STACK_SIZE 0x400
// What r8-r12 hold at the image's entry: not a device tree, and a mode field that says HYP.
#define PRELOADER_REGISTER_SEED 0x5EED001A

    .syntax unified
    .arch armv7-a
    .arm
    .section .text.entry, "ax"

// preloader_entry: entered by QEMU's loader with r0 = 0, r1 = machine number, r2 = device tree, SVC mode.
//   Does:    installs its vector table (VBAR), fills the fill ranges, sets and clears the SCTLR bits it is
//            given, seeds the HYP registers and clears the A bit, or the I and F bits, when the flags ask for it,
//            takes an SVC-mode stack inside itself, seeds r8-r12, sets r1 and r2 for the image and branches to
//            the image, in `entry_mode` when it is given. Never returns.
//   Clobbers: everything.
    .global preloader_entry
preloader_entry:
    b       start
    .word   PRELOADER_MAGIC
image_address:  .word 0               // offset 8: where the boot image lies
flags:          .word 0               // offset 12
machine_number: .word 0xFFFFFFFF      // offset 16: r1 for the image
r2_value:       .word 0               // offset 20: r2 for the image when PRELOADER_REPLACE_R2 is set
fill_pattern:   .word 0               // offset 24: the word stored over the fill ranges
fill_ranges_list:                     // offset 28: (start, end) pairs, 16-byte multiples; unused pairs empty
    .space  8 * PRELOADER_FILL_RANGES
sctlr_set:      .word 0               // offset 60: SCTLR bits to set before the image starts
sctlr_clear:    .word 0               // offset 64: SCTLR bits to clear
hyp_seeds:                            // offset 68: HCR, HCPTR, HSTR, HDCR, HSCTLR, VPIDR, VMPIDR
    .space  7 * 4
entry_mode:     .word 0               // offset 96: the image's mode (PSR mode field); 0: the mode QEMU left

start:
    mov     r8, r2                    // the device tree QEMU handed over
    adr     r0, vectors
    mcr     p15, 0, r0, c12, c0, 0    // VBAR
    isb
    adr     r0, fill_ranges_list
    mov     r1, #PRELOADER_FILL_RANGES
    ldr     r2, fill_pattern
    bl      fill_ranges
    mrc     p15, 0, r0, c1, c0, 0     // SCTLR
    ldr     r1, sctlr_clear
    bic     r0, r0, r1
    ldr     r1, sctlr_set
    orr     r0, r0, r1
    mcr     p15, 0, r0, c1, c0, 0
    isb
    ldr     r3, flags
    tst     r3, #PRELOADER_SEED_HYP
    adrne   r0, hyp_seeds
    blne    seed_hyp_registers
    ldr     r3, flags
    tst     r3, #PRELOADER_UNMASK_ABORTS
    mrsne   r0, cpsr
    bicne   r0, r0, #PSR_A
    msrne   cpsr_x, r0
    ldr     r3, flags
    tst     r3, #PRELOADER_UNMASK_INTERRUPTS
    mrsne   r0, cpsr
    bicne   r0, r0, #(PSR_I | PSR_F)
    msrne   cpsr_c, r0
    adrl    sp, stack_top
    mov     r2, r8
    ldr     r1, machine_number
    ldr     r3, flags
    tst     r3, #PRELOADER_REPLACE_R2
    ldrne   r2, r2_value
    ldr     r4, image_address
    ldr     r5, entry_mode
    ldr     r8, =PRELOADER_REGISTER_SEED
    mov     r9, r8
    mov     r10, r8
    mov     r11, r8
    mov     r12, r8
    mov     r0, #0
    cmp     r5, #0
    beq     1f
    mrs     r3, cpsr
    bic     r3, r3, #PSR_MODE_MASK
    orr     r3, r3, r5
    msr     spsr_cxsf, r3
    movs    pc, r4                    // to the image in entry_mode, masks as set above
1:  mov     pc, r4                    // to the image in the mode QEMU left (SVC, or HYP)

// back_to_user: what the "enter supervisor mode" answer hands back in r0, as a debug monitor does: a routine
// that returns the caller to user mode.
//   In:      lr = where to continue, in user mode. Clobbers: r0.
back_to_user:
    mrs     r0, cpsr
    bic     r0, r0, #PSR_MODE_MASK
    orr     r0, r0, #PSR_MODE_USR
    msr     cpsr_c, r0
    mov     pc, lr

    .balign 32
vectors:
    b       .                         // reset
    b       undefined_vector
    b       svc_vector
    b       prefetch_abort_vector
    b       data_abort_vector
    b       .
    b       .                         // IRQ
    b       .                         // FIQ

// svc_vector: supervisor calls from the image while it runs in user mode.
//   In:      lr_svc = the address after the SVC instruction (ARM state), SPSR_svc = the caller's status,
//            r0 = semihosting operation, r1 = its parameter.
//   Out:     operation 0x17: returns to the caller in SVC mode with IRQ and FIQ masked, r0 = back_to_user.
//            other semihosting operations: r0 = QEMU's answer. Any other SVC: stops here.
//   Keeps:   r1-r12 and the caller's sp and lr.
svc_vector:
    stmfd   sp!, {r1, r2, lr}
    ldr     r1, [lr, #-4]
    bic     r1, r1, #0xFF000000
    ldr     r2, =SEMIHOSTING_SVC_ARM
    cmp     r1, r2
    bne     .                         // not a semihosting call: nothing to answer
    cmp     r0, #SEMIHOSTING_SYS_ENTER_SVC
    beq     enter_svc
    mrs     r2, spsr
    ldr     r1, [sp]
    svc     #SEMIHOSTING_SVC_ARM      // in SVC mode QEMU answers it
    msr     spsr_cxsf, r2
    ldmfd   sp!, {r1, r2, lr}
    movs    pc, lr
enter_svc:
    mrs     r1, spsr
    bic     r1, r1, #PSR_MODE_MASK
    orr     r1, r1, #(PSR_MODE_SVC | PSR_I | PSR_F)
    msr     spsr_cxsf, r1
    adr     r0, back_to_user
    ldmfd   sp!, {r1, r2, lr}
    movs    pc, lr

undefined_vector:
    adr     r1, undefined_line
    b       exception_exit
prefetch_abort_vector:
    adr     r1, prefetch_abort_line
    b       exception_exit
data_abort_vector:
    adr     r1, data_abort_line
// exception_exit: the image took an exception that nothing in it handles: say which and end the run.
//   In:      r1 = the report line. Does not return.
exception_exit:
    mov     r0, #SEMIHOSTING_SYS_WRITE0
    svc     #SEMIHOSTING_SVC_ARM
    adr     r1, exit_block
    mov     r0, #SEMIHOSTING_SYS_EXIT_EXTENDED
    svc     #SEMIHOSTING_SVC_ARM
    b       .
exit_block:
    .word   SEMIHOSTING_APPLICATION_EXIT, PRELOADER_EXCEPTION_STATUS
undefined_line:
    .asciz  "preloader_exception=undefined instruction\n"
prefetch_abort_line:
    .asciz  "preloader_exception=prefetch abort\n"
data_abort_line:
    .asciz  "preloader_exception=data abort\n"

    .ltorg
    .balign 8
stack:
    .space  PRELOADER_STACK_SIZE
stack_top:

    .section .note.GNU-stack, "", %progbits
