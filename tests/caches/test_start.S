// Start code and register-level helpers of the cache and HYP test program: a bare-metal program that QEMU's
// loader starts like a kernel, that calls the image's cache entries and HYP stub with chosen register values
// and reports through semihosting.
#include "decompressor/asm_macros.h"
#include "decompressor/cache_methods.h"
#include "decompressor/hyp_stub.h"
#include "tests/caches/probe_inputs.h"

#define STACK_SIZE 0x4000

        .syntax unified
        .arm
        .arch armv4

        .section .text.start, "ax", %progbits
// _start: entered at the load address in any privileged mode. Takes a stack above the program (reached
// relative to this code, since the program runs wherever it is loaded) and calls cache_test_main(cpsr).
        .global _start
_start:
        adr     r0, _start
        ldr     r1, stack_top_offset
        add     sp, r0, r1
        mrs     r0, cpsr
        bl      cache_test_main
        b       .
stack_top_offset:
        .word   test_program_end - _start + STACK_SIZE

        .text

// call_with_registers(entry, regs): load r0 to r11 from regs[0..11], call entry (lr = return here, sp as
// it is), then store r0 to r12 in regs[0..12], sp after the call in regs[13] and sp before it in regs[14].
// A procedure-call-standard function for the C++ side; every register is restored before it returns.
asm_function call_with_registers
        stmfd   sp!, {r4-r11, lr}
        str     r1, saved_regs_pointer
        str     sp, saved_sp
        mov     r12, r0
        ldmia   r1, {r0-r11}
        mov     lr, pc
        mov     pc, r12
        str     sp, sp_after_call
        ldr     sp, saved_sp
        str     r12, [sp, #-4]!
        ldr     r12, saved_regs_pointer
        stmia   r12, {r0-r11}
        ldr     r0, [sp], #4
        str     r0, [r12, #48]
        ldr     r0, sp_after_call
        str     r0, [r12, #52]
        ldr     r0, saved_sp
        str     r0, [r12, #56]
        ldmfd   sp!, {r4-r11, pc}
saved_regs_pointer:
        .word   0
saved_sp:
        .word   0
sp_after_call:
        .word   0

// semihosting_call(operation, argument): the ARM-state semihosting call; returns r0.
asm_function semihosting_call
        swi     SEMIHOSTING_SVC_ARM
        mov     pc, lr

        .arch armv7-a
        .arch_extension virt

// read_hyp_registers(out): out[0] = HVBAR, out[1] = HSCTLR, out[2] = HCR, out[3] = HCPTR, out[4] = HSTR,
// out[5] = HDCR, out[6] = VPIDR, out[7] = VMPIDR, out[8] = ID_PFR1, out[9] = ICC_HSRE when ID_PFR1 announces
// the GIC system-register interface (else 0), out[10] = ICH_HCR likewise. HYP mode only.
asm_function read_hyp_registers
        mrc     p15, 4, r1, c12, c0, 0
        str     r1, [r0, #0]
        mrc     p15, 4, r1, c1, c0, 0
        str     r1, [r0, #4]
        mrc     p15, 4, r1, c1, c1, 0
        str     r1, [r0, #8]
        mrc     p15, 4, r1, c1, c1, 2
        str     r1, [r0, #12]
        mrc     p15, 4, r1, c1, c1, 3
        str     r1, [r0, #16]
        mrc     p15, 4, r1, c1, c1, 1
        str     r1, [r0, #20]
        mrc     p15, 4, r1, c0, c0, 0
        str     r1, [r0, #24]
        mrc     p15, 4, r1, c0, c0, 5
        str     r1, [r0, #28]
        mrc     p15, 0, r1, c0, c1, 1
        str     r1, [r0, #32]
        mov     r2, #0
        str     r2, [r0, #36]
        str     r2, [r0, #40]
        tst     r1, #ID_PFR1_GIC_MASK
        moveq   pc, lr
        mrc     p15, 4, r1, c12, c9, 5
        str     r1, [r0, #36]
        mrc     p15, 4, r1, c12, c11, 0
        str     r1, [r0, #40]
        mov     pc, lr

// write_hyp_test_state(hdcr, hsctlr): put recognisable values into HDCR and HSCTLR, traps into HCR, HCPTR and
// HSTR, other IDs than the real ones into VPIDR and VMPIDR, and ICH_HCR.En where the GIC system-register
// interface is present (HYP mode only), so that a following prepare_hyp_mode can be seen to reset them.
asm_function write_hyp_test_state
        mcr     p15, 4, r0, c1, c1, 1
        mcr     p15, 4, r1, c1, c0, 0
        ldr     r0, =0x00386000                 // HCR: TWI, TWE, TSC, TIDCP, TAC
        mcr     p15, 4, r0, c1, c1, 0
        ldr     r0, =0x80108C00                 // HCPTR: TCP10, TCP11, TASE, TTA, TCPAC
        mcr     p15, 4, r0, c1, c1, 2
        ldr     r0, =0x00008200                 // HSTR: T9, T15
        mcr     p15, 4, r0, c1, c1, 3
        ldr     r0, =0x5E5E0001
        mcr     p15, 4, r0, c0, c0, 0           // VPIDR
        ldr     r0, =0x80005A5A
        mcr     p15, 4, r0, c0, c0, 5           // VMPIDR
        mrc     p15, 0, r0, c0, c1, 1
        tst     r0, #ID_PFR1_GIC_MASK
        movne   r0, #1
        mcrne   p15, 4, r0, c12, c11, 0         // ICH_HCR.En
        isb
        mov     pc, lr
        .ltorg

// leave_hyp_for_svc(): from HYP mode, continue in SVC mode with IRQ, FIQ and asynchronous aborts masked, on
// the same stack; returns to the caller in SVC mode.
asm_function leave_hyp_for_svc
        msr     sp_svc, sp
        msr     lr_svc, lr
        mrs     r0, cpsr
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #(PSR_MODE_SVC | PSR_I | PSR_F)
        orr     r0, r0, #PSR_A
        msr     spsr_cxsf, r0                   // SPSR_hyp: the current mode's own
        adr     r0, 1f
        msr     elr_hyp, r0
        eret
1:      mov     pc, lr

// raw_hypervisor_call(op, arg, out): HVC #0 with r0 = op, r1 = arg, r2 = 0; out[0] = r0 and out[1] = r2
// afterwards.
asm_function raw_hypervisor_call
        stmfd   sp!, {r4, lr}
        mov     r4, r2
        mov     r2, #0
        hvc     #0
        str     r0, [r4, #0]
        str     r2, [r4, #4]
        ldmfd   sp!, {r4, pc}

// probe_hyp_call_jump(): hyp_call_jump to a label that records the CPSR it runs with and comes back to SVC
// mode; returns that CPSR. Nothing but registers is used in HYP mode.
asm_function probe_hyp_call_jump
        stmfd   sp!, {r4, lr}
        adr     r0, 1f
        bl      hyp_call_jump
        b       .                               // hyp_call_jump came back: the value test below fails
1:      mrs     r4, cpsr
        mrs     r1, cpsr
        bic     r1, r1, #PSR_MODE_MASK
        orr     r1, r1, #(PSR_MODE_SVC | PSR_I | PSR_F)
        orr     r1, r1, #PSR_A
        msr     spsr_cxsf, r1
        adr     r1, 2f
        msr     elr_hyp, r1
        eret
2:      mov     r0, r4
        ldmfd   sp!, {r4, pc}

// test_hyp_vectors: a HYP vector table whose HYP trap slot marks r2 with 0x5A, so a test can see that the vector
// base moved to it, and serves one more operation than hyp_call_vectors: PROBE_OP_SET_VPIDR sets VPIDR to r1,
// so that the non-HYP modes read r1 as their MIDR. Every other operation goes to hyp_call_handler.
        .balign 32
asm_function test_hyp_vectors
        b       .
        b       .
        b       .
        b       .
        b       .
        b       1f
        b       .
        b       .
1:      mov     r2, #0x5A
        teq     r0, #PROBE_OP_SET_VPIDR
        bne     hyp_call_handler
        mcr     p15, 4, r1, c0, c0, 0           // VPIDR
        eret

        .arch armv4
// row_landing: what run_cache_method runs when it is entered with r3 = row_landing - cache_method_table: a
// return for every word of the table's length, so that the dispatcher comes back at once, with the matched
// row's address in r12.
asm_function row_landing
        .rept CACHE_ROW_COUNT * CACHE_ROW_SIZE / 4
        mov     pc, lr
        .endr

// trace_marker(number): does nothing. The flush-trace test logs the processor state at this instruction, so
// that r0 names the probe to which the cache operations logged after it belong.
asm_function trace_marker
        mov     pc, lr

// probe_inputs: what run_cache_test.py writes into the program file before QEMU loads it (the layout is
// probe_inputs.h): MIDR values for the dispatcher, kernel addresses for the page-table builder.
        .section .rodata.probe_inputs, "a", %progbits
        .balign 4
        .global probe_inputs
        .hidden probe_inputs
probe_inputs:
        .space  PROBE_INPUTS_SIZE
        .size probe_inputs, . - probe_inputs
