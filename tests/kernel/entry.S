// Entry of the test kernel: what the boot image enters at the kernel address.
#include "decompressor/arm_bits.h"
#include "tests/kernel/kernel_header.h"

    .syntax unified
    .arm
    .section .text.entry, "ax"

// test_kernel_entry: the kernel's first byte.
//   In:      r0, r1, r2 as the boot image hands them over; any mode (SVC or HYP expected), MMU off.
//   Does:    records r0-r2, CPSR, the system control register of the current mode (HSCTLR in HYP mode, none in
//            user mode, SCTLR otherwise) and its own run-time address, takes a stack above its own end and calls
//            test_kernel_main with the record (and, in the benchmark's kernel, the generic timer's count at
//            entry). Never returns.
//   Clobbers: everything.
    .global test_kernel_entry
    .type test_kernel_entry, %function
test_kernel_entry:
    b       0f
    .word   TEST_KERNEL_MAGIC
    .word   0                       // size, filled in by the padding step
    .word   0                       // checksum, filled in by the padding step
#if defined(TEST_KERNEL_COUNTER)
    // The benchmark's kernel reads the generic timer's virtual count before anything else: with QEMU's
    // instruction counting, what the boot cost up to here.
    .arch armv7-a
0:  mrrc    p15, 1, r10, r11, c14   // CNTVCT
    .arch armv4
#else
0:
#endif
    mov     r4, r0
    mov     r5, r1
    mov     r6, r2
    mrs     r7, cpsr
    and     r0, r7, #PSR_MODE_MASK
    mov     r8, #0                  // user mode cannot read the control registers
    cmp     r0, #PSR_MODE_HYP
    mrceq   p15, 4, r8, c1, c0, 0   // HSCTLR
    beq     1f
    cmp     r0, #PSR_MODE_USR
    mrcne   p15, 0, r8, c1, c0, 0   // SCTLR
1:
    adr     r9, test_kernel_entry   // run-time address of the entry
    ldr     r0, [r9, #TEST_KERNEL_SIZE_OFFSET]
    add     r0, r9, r0
    add     r0, r0, #0xFF0
    add     r0, r0, #0xF
    bic     r0, r0, #0xFF0
    bic     r0, r0, #0xF
    add     sp, r0, #TEST_KERNEL_STACK_DISTANCE
    stmfd   sp!, {r4-r9}            // struct entry_record: r0, r1, r2, cpsr, sctlr, entry
    mov     r0, sp
#if defined(TEST_KERNEL_COUNTER)
    mov     r1, r10                 // the count's low word
#endif
    bl      test_kernel_main
2:  b       2b
    .size test_kernel_entry, . - test_kernel_entry

// semihosting_call: one semihosting request.
//   In:      r0 = operation, r1 = parameter (a pointer or a value, as the operation takes it).
//   Out:     r0 = the debug monitor's answer.
//   Keeps:   r1-r12, sp (AAPCS); clobbers lr of the current mode only in that the call returns through it.
    .global semihosting_call
    .type semihosting_call, %function
semihosting_call:
    svc     #SEMIHOSTING_SVC_ARM
    mov     pc, lr
    .size semihosting_call, . - semihosting_call

    .section .note.GNU-stack, "", %progbits
