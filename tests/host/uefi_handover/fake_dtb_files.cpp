// The "dtb=" file load of the hand-over, as the tests tell it to answer: nothing, bytes in fresh pages below
// 4 GiB (taken from the fake firmware like the real loader's), pages at address 0, or a failure.
#include <cstring>

#include "handover_fakes.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/memory.h"

using namespace handover_fake;

EFI_STATUS load_device_tree_files(EFI_LOADED_IMAGE_PROTOCOL *, uint32_t *address, uint32_t *size)
{
    ++record().file_loads;
    if (file_answer().status == EFI_NOT_READY) {
        *address = 0;
        *size = 0;
        return EFI_NOT_READY;
    }
    if (file_answer().status != EFI_SUCCESS)
        return file_answer().status;
    if (file_answer().size_at_zero != 0) {
        EFI_PHYSICAL_ADDRESS zero = 0;
        EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                                           pages_for_size(file_answer().size_at_zero), &zero);
        if (status != EFI_SUCCESS)
            return status;
        *address = 0;
        *size = file_answer().size_at_zero;
        return EFI_SUCCESS;
    }
    uint32_t at = 0;
    uint32_t length = static_cast<uint32_t>(file_answer().bytes.size());
    EFI_STATUS status = alloc_pages_below(length, &at, 0xFFFFFFFFu);
    if (status != EFI_SUCCESS)
        return status;
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(at)), file_answer().bytes.data(), length);
    *address = at;
    *size = length;
    return EFI_SUCCESS;
}
