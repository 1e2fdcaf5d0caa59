// The benchmark build's wrapper around unpack_payload (linked with --wrap=unpack_payload, so that the start
// code's call reaches it): reads the generic timer's virtual count before and after the decode and leaves both
// below the kernel address (decode_marks.h). The shipped image has no such wrapper. ARMv7 with the generic
// timer only: the benchmark boots Cortex-A7 and Cortex-A15.
#include "bench/decode_marks.h"

    .syntax unified
    .arch armv7-a
    .arm
    .section .text.__wrap_unpack_payload, "ax"

// __wrap_unpack_payload: unpack_payload with marks.
//   In:      r0-r3 as unpack_payload takes them (r0 = the kernel address).
//   Out:     r0 = what unpack_payload returned (0).
//   Keeps:   r4-r11, sp (AAPCS); clobbers r1-r3, r12, lr.
    .global __wrap_unpack_payload
    .type __wrap_unpack_payload, %function
__wrap_unpack_payload:
    push    {r4-r6, lr}
    mov     r4, r0
    isb
    mrrc    p15, 1, r5, r6, c14     // CNTVCT
    bl      __real_unpack_payload
    isb
    mrrc    p15, 1, r1, r2, c14
    ldr     r3, =DECODE_MARKS_DISTANCE
    sub     r3, r4, r3
    ldr     r12, =DECODE_MARKS_MAGIC
    str     r12, [r3, #DECODE_MARKS_MAGIC_OFFSET]
    str     r5, [r3, #DECODE_MARKS_DECODE_START_OFFSET]
    str     r1, [r3, #DECODE_MARKS_DECODE_END_OFFSET]
    pop     {r4-r6, pc}
    .ltorg
    .size __wrap_unpack_payload, . - __wrap_unpack_payload
