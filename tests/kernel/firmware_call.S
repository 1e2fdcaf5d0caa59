// A call into the firmware's runtime code from the test kernel. The kernel is ARMv4 code, and the firmware's
// functions may be Thumb: this one routine is ARMv7 code (blx), run only on the UEFI road, whose cores are ARMv7.
    .syntax unified
    .arch armv7-a
    .arm
    .text

// firmware_call5: calls the firmware function at r0 with five arguments (AAPCS).
//   In:      r0 = the function (bit 0 set for Thumb), r1-r3 = its arguments 1-3, [sp] and [sp, #4] = 4 and 5.
//   Out:     r0 = the function's result.
//   Keeps:   r4-r11, sp (AAPCS).
    .global firmware_call5
    .type firmware_call5, %function
firmware_call5:
    push    {r4, lr}
    mov     r12, r0
    mov     r0, r1
    mov     r1, r2
    mov     r2, r3
    ldr     r3, [sp, #8]
    ldr     r4, [sp, #12]
    sub     sp, sp, #8
    str     r4, [sp]
    blx     r12
    add     sp, sp, #8
    pop     {r4, pc}
    .size firmware_call5, . - firmware_call5

    .section .note.GNU-stack, "", %progbits
