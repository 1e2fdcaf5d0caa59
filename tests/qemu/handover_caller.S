// Test caller of the UEFI hand-over entry: started by QEMU's own loader (-kernel) with the MMU off, in SVC mode
// or, under -M virt,virtualization=on, in HYP mode, it calls a boot image that QEMU placed elsewhere (-device
// loader) at its uefi_handover_entry as the UEFI stub would after the exit from boot services: r0 = kernel
// address, r1 = device tree, r2 = the tree's total size. This reaches the entry's roads that the firmwares at
// hand do not take (their MMU is on). uefi_boot_test.py patches the parameter words of a copy of this blob.
#define CALLER_MAGIC 0x4C435654       // the bytes "TVCL"

    .syntax unified
    .arch armv7-a
    .arm
    .section .text.entry, "ax"

// caller_entry: entered by QEMU's loader with r0 = 0, r1 = machine number, r2 = device tree.
//   Does:    reads the tree's big-endian totalsize and calls the hand-over entry; never returns.
//   Clobbers: everything; uses no stack (the entry takes the image's own).
    .global caller_entry
caller_entry:
    b       start
    .word   CALLER_MAGIC
handover_entry: .word 0               // offset 8: run-time address of the image's uefi_handover_entry
kernel_address: .word 0               // offset 12: r0 for the entry

start:
    mov     r1, r2                    // the device tree QEMU handed over
    ldr     r2, [r1, #4]              // its totalsize, big-endian
    rev     r2, r2
    ldr     r0, kernel_address
    ldr     r3, handover_entry
    blx     r3
1:  b       1b                        // not reached
