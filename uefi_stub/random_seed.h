// The random-seed table handed to the kernel: 32 bytes from the firmware's random-number protocol, the
// contents of the "RandomSeed" variable (deleted once read) and the seed of a table that an earlier boot
// component installed under the same GUID, published together as one configuration table that replaces the
// earlier one.
#ifndef TOVAK_UEFI_STUB_RANDOM_SEED_H
#define TOVAK_UEFI_STUB_RANDOM_SEED_H

#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

// The GUID of the random-seed table, and the vendor GUID of the variable "RandomSeed".
extern const EFI_GUID random_seed_config_table_guid __attribute__((visibility("hidden")));

// The table the kernel reads: a little-endian size word, then that many seed bytes without gaps.
struct random_seed_table {
    UINT32 size;
};
EFI_ABI_CHECK(sizeof(random_seed_table) == 4);

// Bytes taken from the firmware's random-number protocol.
constexpr UINT32 random_seed_rng_bytes = 32;
// An earlier table contributes its seed only when its size word is at most this.
constexpr UINT32 random_seed_earlier_max = 512;

// Gathers the seed and installs the table. EFI_SUCCESS when the table was installed; otherwise the status of
// the step that ended it, after a warning (none when there is neither a random-number protocol nor a
// "RandomSeed" variable: then nothing changes). Every seed buffer given back is zeroed first; an earlier table
// stays installed and untouched unless the new one replaced it and took its bytes, in which case its seed is
// wiped and its memory freed.
EFI_STATUS install_random_seed_table();

// size bytes from the firmware's random-number protocol with its default algorithm into buffer: the status of
// the protocol lookup (made on every call) when it fails, else that of GetRNG.
EFI_STATUS read_firmware_rng(UINTN size, void *buffer);

#endif
