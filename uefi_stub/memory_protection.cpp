#include "uefi_stub/memory_protection.h"

#include "uefi_stub/console.h"
#include "uefi_stub/efi/efi.h"
#include "uefi_stub/firmware.h"

void protect_image_memory(UINT32 base, UINT32 size, UINT32 code_size)
{
    EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory = nullptr;
    if (boot_services()->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID **>(&memory)) != EFI_SUCCESS ||
        memory == nullptr)
        return;

    UINT64 attributes = 0;
    EFI_STATUS status = memory->GetMemoryAttributes(memory, base, size, &attributes);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                 static_cast<unsigned long>(status));
        return;
    }
    // An empty part gets no call: firmware refuses a zero length, and there is nothing to change.
    if (code_size != 0) {
        if (memory->SetMemoryAttributes(memory, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
            stub_log(LOG_WARNING "WARNING: Failed to remap code region read-only\n");
            return;
        }
    }
    // A region that is non-executable as a whole keeps that on its data part; otherwise the data part is
    // made non-executable and the code part never had it.
    if (attributes & EFI_MEMORY_XP) {
        if (code_size != 0 && memory->ClearMemoryAttributes(memory, base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
            stub_log(LOG_WARNING "WARNING: Failed to remap code region executable\n");
    } else if (size != code_size) {
        const UINT64 data_base = static_cast<UINT64>(base) + code_size;
        if (memory->SetMemoryAttributes(memory, data_base, size - code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
            stub_log(LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}
