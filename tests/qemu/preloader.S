// Test pre-loader: started by QEMU's own loader (-kernel, at RAM + 0x10000), it starts a boot image that QEMU
// placed elsewhere (-device loader), in the processor mode and with the registers that a boot test asks for.
// The boot tests patch the parameter words of a copy of this blob (tests/qemu/boot_test.py).
//
// In user mode it is the debug monitor: its SVC vector answers the semihosting request "enter supervisor mode"
// (0x17) as a debug monitor does, and passes every other semihosting request on to QEMU's semihosting.
#include "decompressor/arm_bits.h"

#define PRELOADER_MAGIC 0x4C505654    // the bytes "TVPL"
#define PRELOADER_USER_MODE 1         // flags bit 0: enter the image in user mode (otherwise SVC mode)
#define PRELOADER_REPLACE_R2 2        // flags bit 1: pass `r2_value` instead of the r2 QEMU handed over
#define PRELOADER_STACK_SIZE 0x400

    .syntax unified
    .arch armv7-a
    .arm
    .section .text.entry, "ax"

// preloader_entry: entered by QEMU's loader with r0 = 0, r1 = machine number, r2 = device tree, SVC mode.
//   Does:    installs its vector table (VBAR), takes an SVC-mode stack inside itself, sets r1 and r2 for the image
//            and branches to the image, in user mode when the flags ask for it. Never returns.
//   Clobbers: everything.
    .global preloader_entry
preloader_entry:
    b       start
    .word   PRELOADER_MAGIC
image_address:  .word 0               // offset 8: where the boot image lies
flags:          .word 0               // offset 12
machine_number: .word 0xFFFFFFFF      // offset 16: r1 for the image
r2_value:       .word 0               // offset 20: r2 for the image when PRELOADER_REPLACE_R2 is set

start:
    adr     r0, vectors
    mcr     p15, 0, r0, c12, c0, 0    // VBAR
    isb
    adrl    sp, stack_top
    ldr     r1, machine_number
    ldr     r3, flags
    tst     r3, #PRELOADER_REPLACE_R2
    ldrne   r2, r2_value
    ldr     r4, image_address
    mov     r0, #0
    tst     r3, #PRELOADER_USER_MODE
    beq     1f
    mrs     r5, cpsr
    bic     r5, r5, #PSR_MODE_MASK
    orr     r5, r5, #PSR_MODE_USR
    msr     spsr_cxsf, r5
    movs    pc, r4                    // to the image in user mode
1:  mov     pc, r4                    // to the image in the mode QEMU left (SVC)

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
    b       .                         // undefined instruction
    b       svc_vector
    b       .                         // prefetch abort
    b       .                         // data abort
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

    .ltorg
    .balign 8
stack:
    .space  PRELOADER_STACK_SIZE
stack_top:

    .section .note.GNU-stack, "", %progbits
