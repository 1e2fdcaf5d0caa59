// The hypervisor-mode stub. An image entered in HYP mode does its work in SVC mode but must enter the kernel in
// HYP mode. prepare_hyp_mode, run at entry, resets the hypervisor configuration and installs hyp_call_vectors;
// from SVC mode the image then gets back into HYP mode only through hypervisor calls (HVC #0), which
// hyp_call_handler serves: r0 = operation, r1 = argument, result in r0.
//
//   r0 = HYP_OP_SET_VECTOR_BASE (0)  HVBAR = r1; r0 = 0; back to the caller
//   r0 = HYP_OP_JUMP (1)             branch to r1 in HYP mode; does not come back
//   any other r0                     nothing; r0 = HYP_BAD_OP_RESULT; back to the caller
//
// The stub holds no state: hyp_call_vectors must stay in place while it is the HYP vector base, so the start
// code moves the vector base into a relocated copy before making the copy.
#include "decompressor/asm_macros.h"
#include "decompressor/hyp_stub.h"

        .syntax unified
        .arm
        .arch armv7-a
        .arch_extension virt

        // The whole stub begins at a multiple of 32 (the linker fills the gap before it with zeros).
        .section .text.hyp_stub, "ax", %progbits
        .balign 32

// hyp_call_vectors: the stub's HYP vector table, 32-byte aligned. Only the HYP trap slot (0x14: a hypervisor
// call from a non-HYP mode) does anything; an exception through any other slot spins there for ever.
        .global hyp_call_vectors
        .hidden hyp_call_vectors
        .type hyp_call_vectors, %function
hyp_call_vectors:
        b       .                               // 0x00 reset (not used)
        b       .                               // 0x04 undefined instruction in HYP mode
        b       .                               // 0x08 hypervisor call from HYP mode
        b       .                               // 0x0C prefetch abort in HYP mode
        b       .                               // 0x10 data abort in HYP mode
        b       hyp_call_handler                // 0x14 HYP trap: hypervisor call from SVC mode
        b       .                               // 0x18 IRQ
        b       .                               // 0x1C FIQ
        .size hyp_call_vectors, . - hyp_call_vectors
hyp_bad_op_word:
        .word   HYP_BAD_OP_RESULT

// hyp_call_handler: serve one hypervisor call, in HYP mode.
//   in:   r0 = operation, r1 = argument
//   out:  r0 = result (operations 0 and unknown); exception return resumes the caller after its HVC in the
//         caller's mode with the caller's status
//   keeps: every register but r0; uses no stack
asm_function hyp_call_handler
        teq     r0, #HYP_OP_SET_VECTOR_BASE
        mcreq   p15, 4, r1, c12, c0, 0          // HVBAR = r1; r0 is already 0
        ereteq
        teq     r0, #HYP_OP_JUMP
        moveq   pc, r1                          // stay in HYP mode
        ldr     r0, hyp_bad_op_word
        eret
        .size hyp_call_handler, . - hyp_call_handler

// prepare_hyp_mode: in HYP mode, install hyp_call_vectors and reset the hypervisor configuration to a known
// state (HYP-mode MMU and caches off, no traps, the non-HYP modes see the real MIDR and MPIDR); in any other
// mode return at once without touching a system register.
//   in:   lr = return address
//   keeps: every register but r4 and the flags; uses no stack, so it can run before any stack exists
//   clobbers: r4, flags
asm_function prepare_hyp_mode
        mrs     r4, cpsr
        and     r4, r4, #PSR_MODE_MASK
        teq     r4, #PSR_MODE_HYP
        movne   pc, lr
        adr     r4, hyp_call_vectors
        mcr     p15, 4, r4, c12, c0, 0          // HVBAR
        mov     r4, #0
        mcr     p15, 4, r4, c1, c1, 0           // HCR
        mcr     p15, 4, r4, c1, c1, 2           // HCPTR
        mcr     p15, 4, r4, c1, c1, 3           // HSTR
        mcr     p15, 4, r4, c1, c0, 0           // HSCTLR: HYP-mode MMU and caches off
        mrc     p15, 4, r4, c1, c1, 1           // HDCR
        and     r4, r4, #HDCR_HPMN_MASK         // only the HPMN field survives
        mcr     p15, 4, r4, c1, c1, 1
        mrc     p15, 0, r4, c1, c0, 0           // SCTLR
        orr     r4, r4, #SCTLR_CP15BEN
        bic     r4, r4, #(SCTLR_B | SCTLR_S)
        bic     r4, r4, #(SCTLR_WXN | SCTLR_UWXN)
        mcr     p15, 0, r4, c1, c0, 0
        mrc     p15, 0, r4, c0, c0, 0           // MIDR
        mcr     p15, 4, r4, c0, c0, 0           // VPIDR
        mrc     p15, 0, r4, c0, c0, 5           // MPIDR
        mcr     p15, 4, r4, c0, c0, 5           // VMPIDR
        mrc     p15, 0, r4, c0, c1, 1           // ID_PFR1
        tst     r4, #ID_PFR1_GIC_MASK
        moveq   pc, lr                          // no GIC system-register interface
        mrc     p15, 4, r4, c12, c9, 5          // ICC_HSRE
        orr     r4, r4, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
        mcr     p15, 4, r4, c12, c9, 5
        isb
        mrc     p15, 4, r4, c12, c9, 5
        tst     r4, #ICC_HSRE_SRE
        moveq   pc, lr                          // the system-register interface did not stick
        mov     r4, #0
        mcr     p15, 4, r4, c12, c11, 0         // ICH_HCR
        mov     pc, lr
        .size prepare_hyp_mode, . - prepare_hyp_mode

// hyp_call_set_vector_base: have HVBAR set to the table in r0. From SVC mode the call is taken through slot
// 0x14 of the current HYP vector table; made in HYP mode, it is taken through slot 0x08 instead.
//   in:   r0 = vector table (32-byte aligned), lr = return address
//   out:  r0 = 0 (with hyp_call_vectors installed), r1 = the table
//   keeps: r2 to r12, sp
asm_function hyp_call_set_vector_base
        mov     r1, r0
        mov     r0, #HYP_OP_SET_VECTOR_BASE
        hvc     #0
        mov     pc, lr
        .size hyp_call_set_vector_base, . - hyp_call_set_vector_base

// hyp_call_jump: continue at the address in r0 in HYP mode (with hyp_call_vectors installed).
//   in:   r0 = address
//   out:  does not return while hyp_call_vectors is the HYP vector base; otherwise r0 = the handler's result
//   keeps: r2 to r12, sp, lr
asm_function hyp_call_jump
        mov     r1, r0
        mov     r0, #HYP_OP_JUMP
        hvc     #0
        mov     pc, lr
        .size hyp_call_jump, . - hyp_call_jump
