// Assembler macros shared by the hand-written ARM code of the decompressor (include from .S files only).
#ifndef TOVAK_DECOMPRESSOR_ASM_MACROS_H
#define TOVAK_DECOMPRESSOR_ASM_MACROS_H

#ifndef __ASSEMBLER__
#error "asm_macros.h is for assembly sources"
#endif

#include "decompressor/arm_bits.h"

// asm_function NAME: start a routine that other objects of the image call; hidden, so that the image keeps
// no dynamic symbol or relocation for it.
.macro asm_function name
        .global \name
        .hidden \name
        .type \name, %function
\name:
.endm

// runtime_address REG, TMP, WORD: REG = the run-time address that the relative word WORD (holding
// "target - WORD") designates, wherever the image runs; TMP clobbered.
.macro runtime_address reg, tmp, word
        adr     \tmp, \word
        ldr     \reg, \word
        add     \reg, \reg, \tmp
.endm

// read_recorded_boot_mode REG: REG = the mode field of recorded_boot_mode, the status register at entry. It is
// kept in the SPSR of the current mode; System mode, the one mode the code runs in that has no SPSR, never
// reads it: there the boot mode is System mode itself (a boot that went on in System mode was not entered in
// HYP mode). Flags clobbered.
.macro read_recorded_boot_mode reg
        mrs     \reg, cpsr
        and     \reg, \reg, #PSR_MODE_MASK
        cmp     \reg, #PSR_MODE_SYS
        beq     .Lrecorded_boot_mode_\@
        mrs     \reg, spsr
        and     \reg, \reg, #PSR_MODE_MASK
.Lrecorded_boot_mode_\@:
.endm

// enable_cp15_barriers REG: set SCTLR.CP15BEN if it is clear, so that the CP15 barrier operations (the only
// barriers that the ARMv6 cores of the CPUID scheme have) work on ARMv7 too; then a CP15 instruction
// barrier. REG is clobbered, and the flags.
.macro enable_cp15_barriers reg
        mrc     p15, 0, \reg, c1, c0, 0
        tst     \reg, #SCTLR_CP15BEN
        orreq   \reg, \reg, #SCTLR_CP15BEN
        mcreq   p15, 0, \reg, c1, c0, 0
        moveq   \reg, #0
        mcreq   p15, 0, \reg, c7, c5, 4         // instruction synchronization barrier
.endm

#endif  // TOVAK_DECOMPRESSOR_ASM_MACROS_H
