// The processor state as the firmware handed it over and as it is at the exit from boot services, recorded in
// a configuration table for the kernel; and the refusal of a processor without the large physical address
// extension, which the kernel carried in the image needs.
#ifndef TOVAK_UEFI_STUB_CPU_STATE_H
#define TOVAK_UEFI_STUB_CPU_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "uefi_stub/efi/efi.h"

// The GUID under which the record is installed.
#define PROCESSOR_STATE_CONFIG_TABLE_GUID \
    EFI_GUID{0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}}

// The record the kernel reads (little-endian words). "control" is HSCTLR when the CPSR's mode field is HYP
// (0x1a), else SCTLR, read at the same moment as the CPSR beside it.
struct processor_state_record {
    uint32_t entry_cpsr;     // when install_processor_state_table ran
    uint32_t entry_control;
    uint32_t exit_cpsr;      // when record_processor_exit_state ran; unwritten before
    uint32_t exit_control;
};
static_assert(sizeof(processor_state_record) == 16);
static_assert(offsetof(processor_state_record, entry_cpsr) == 0);
static_assert(offsetof(processor_state_record, entry_control) == 4);
static_assert(offsetof(processor_state_record, exit_cpsr) == 8);
static_assert(offsetof(processor_state_record, exit_control) == 12);

// The installed record; NULL before install_processor_state_table and after it failed.
extern processor_state_record *g_processor_state_record __attribute__((visibility("hidden")));

// The boot sequence's first step. Prints "Entering in %s mode with MMU %sabled\n" (level 6), takes the record
// from the pool, fills its entry words and installs it; then tests ID_MMFR0's VMSA field for LPAE (5, 6 or 7).
// Failures: "ERROR: allocate_pool() failed\n" (nothing made), "ERROR: install_configuration_table() failed\n"
// (record freed), "ERROR: This LPAE kernel is not supported by your CPU\n" (table removed, record freed,
// EFI_UNSUPPORTED). Each returns its status and leaves g_processor_state_record NULL.
EFI_STATUS install_processor_state_table();

// Fills the record's exit words. Called after ExitBootServices (and the virtual-mapping step, whatever its
// outcome), immediately before uefi_handover_entry. Prints nothing, cannot fail; does nothing without a record.
void record_processor_exit_state();

#endif
