// Whether UEFI Secure Boot is in force, from the firmware variables "SecureBoot", "SetupMode" and
// "MokSBStateRT". The device-tree hand-over asks once per boot: a "dtb=" file is loaded only while the answer
// is secure_boot_disabled; secure_boot_undetermined counts as enabled there.
#ifndef TOVAK_UEFI_STUB_SECURE_BOOT_H
#define TOVAK_UEFI_STUB_SECURE_BOOT_H

#include "uefi_stub/efi/efi.h"

enum secure_boot_state : uint32_t {
    secure_boot_undetermined = 1,  // "SecureBoot" could not be read, for a reason other than its absence
    secure_boot_disabled = 2,      // off, or counts as off
    secure_boot_enabled = 3,
};

// The shim's vendor GUID of "MokSBStateRT".
#define MOK_STATE_VENDOR_GUID \
    EFI_GUID{0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}}

// Reads the variables through the runtime services of g_system_table, each into a one-byte buffer:
//   "SecureBoot" absent: disabled; unreadable otherwise (a longer value included): undetermined, with
//     "ERROR: Could not determine UEFI Secure Boot status.\n";
//   "SecureBoot" 0, or "SetupMode" 1 (read whenever "SecureBoot" was, a failed read counting as 0): disabled;
//   "MokSBStateRT" 1 in a volatile variable: disabled (read only when the first two did not decide);
//   otherwise enabled, with "UEFI Secure Boot is enabled.\n" at level 6.
// Never fails and stores nothing.
secure_boot_state query_secure_boot_state();

#endif
