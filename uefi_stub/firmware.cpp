/*
 * Holds the stub's two firmware globals and finds configuration tables by a linear scan, which
 * needs g_system_table to be set first.
 */
#include "uefi_stub/firmware.h"

EFI_SYSTEM_TABLE *g_system_table = nullptr;
uint8_t g_exit_boot_services_called = 0;

void *find_configuration_table(EFI_GUID guid)
{
    UINTN count = g_system_table->NumberOfTableEntries;
    const EFI_CONFIGURATION_TABLE *tables = g_system_table->ConfigurationTable;
    for (UINTN i = 0; i < count; ++i) {
        if (efi_guid_equal(tables[i].VendorGuid, guid))
            return tables[i].VendorTable;
    }
    return nullptr;
}
