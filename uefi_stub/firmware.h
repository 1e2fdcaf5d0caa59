// How the UEFI boot stub reaches the firmware: the system table that the entry point received, and the lookup
// of configuration tables that the firmware or an earlier boot component published.
#ifndef TOVAK_UEFI_STUB_FIRMWARE_H
#define TOVAK_UEFI_STUB_FIRMWARE_H

#include "uefi_stub/efi/efi.h"

// The firmware's system table. NULL when the image is loaded; the EFI entry stores the table it was handed
// here as its very first action (before testing the signature) and nothing changes it afterwards.
extern EFI_SYSTEM_TABLE *g_system_table __attribute__((visibility("hidden")));

// Set by the exit step right before its first call of ExitBootServices, never cleared. From then on the
// firmware may have shut its boot services down in part: a failed boot returns without printing, releasing or
// removing anything, and calls nothing but GetMemoryMap and ExitBootServices.
extern uint8_t g_exit_boot_services_called __attribute__((visibility("hidden")));

// The boot services of g_system_table, for the stub's many calls into them.
inline EFI_BOOT_SERVICES *boot_services()
{
    return g_system_table->BootServices;
}

// The runtime services of g_system_table.
inline EFI_RUNTIME_SERVICES *runtime_services()
{
    return g_system_table->RuntimeServices;
}

// The VendorTable of the first configuration-table entry whose VendorGuid equals guid byte for byte, or NULL
// when none does. The array is read afresh on every call, so tables installed or removed earlier are seen as
// the firmware lists them now.
void *find_configuration_table(EFI_GUID guid);

#endif
