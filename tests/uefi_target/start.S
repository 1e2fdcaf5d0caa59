// Start code of the UEFI-stub test programs: bare-metal programs that QEMU's loader starts like a kernel and
// that report through semihosting.
#include "decompressor/asm_macros.h"

#define STACK_SIZE 0x4000

        .syntax unified
        .arm
        .arch armv7-a

        .section .text.start, "ax", %progbits
// _start: entered at the load address in a privileged mode. Takes a stack above the program (reached relative
// to this code, since the program runs wherever it is loaded) and calls target_program_main(), which ends the
// run itself.
//   In: nothing. Never returns.
        .global _start
_start:
        adr     r0, _start
        ldr     r1, stack_top_offset
        add     sp, r0, r1
        bl      target_program_main
        b       .
stack_top_offset:
        .word   test_program_end - _start + STACK_SIZE

        .text
// semihosting_call(operation, argument): the ARM-state semihosting call.
//   In: r0 operation, r1 argument. Out: r0 the call's result. Keeps r1-r11; clobbers nothing else.
asm_function semihosting_call
        svc     SEMIHOSTING_SVC_ARM
        bx      lr
