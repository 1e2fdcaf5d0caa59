#include "uefi_stub/initrd.h"

#include "uefi_stub/cmdline_files.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/tpm_measure.h"

const initrd_device_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, TOVAK_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

const CHAR16 initrd_option[] = u"initrd=";

void *as_pointer(uint32_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

EFI_STATUS report_failure(EFI_STATUS status)
{
    stub_log(LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
    return status;
}

// Where the disk lies: its bytes, and the byte count its pages were taken for.
struct ramdisk_block {
    uint32_t base;
    uint32_t size;
    uint32_t held_bytes;
};

// Loads the disk that a LoadFile2 handle serves on initrd_media_device_path into pages below hard_limit. The
// status of a failed lookup or page allocation is passed on as it is (EFI_NOT_FOUND: the firmware offers no
// disk this way); a LoadFile that does not answer as it must gives EFI_LOAD_ERROR. Nothing stays allocated
// after a failure.
EFI_STATUS load_from_media_device_path(uint32_t hard_limit, ramdisk_block *disk)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_GUID load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
    // LocateDevicePath only moves the pointer past the nodes that the handle's own path matched; the path itself
    // is never written, so it can stay read-only.
    auto *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.vendor.Header);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(&load_file2_guid, &path, &handle);
    if (efi_error(status))
        return status;
    EFI_LOAD_FILE2_PROTOCOL *load_file2 = nullptr;
    status = bs->HandleProtocol(handle, &load_file2_guid, reinterpret_cast<VOID **>(&load_file2));
    if (efi_error(status))
        return status;
    if (load_file2 == nullptr)
        return EFI_NOT_FOUND;

    // LoadFile is handed the remaining path: the firmware serves the disk on that, not on the whole path.
    // A size query that reports no bytes answers as one that succeeds does: there is nothing to take pages for.
    UINTN wanted = 0;
    if (load_file2->LoadFile(load_file2, path, EFI_FALSE, &wanted, nullptr) != EFI_BUFFER_TOO_SMALL || wanted == 0)
        return EFI_LOAD_ERROR;
    uint32_t base = 0;
    status = alloc_pages_below(wanted, &base, hard_limit);
    if (efi_error(status))
        return status;
    UINTN loaded = wanted;
    status = load_file2->LoadFile(load_file2, path, EFI_FALSE, &loaded, as_pointer(base));
    if (efi_error(status) || loaded > wanted) {
        free_page_block(wanted, base);
        return EFI_LOAD_ERROR;
    }
    stub_log(LOG_INFO "Loaded initrd from TOVAK_EFI_INITRD_MEDIA_GUID device path\n");
    *disk = ramdisk_block{base, static_cast<uint32_t>(loaded), static_cast<uint32_t>(wanted)};
    return EFI_SUCCESS;
}

// Installs the table that hands the disk to the kernel. After a failure neither the table nor the disk's pages
// stay allocated.
EFI_STATUS publish_initrd_table(const ramdisk_block &disk, initrd_table **table_out)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    initrd_table *table = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof *table, reinterpret_cast<VOID **>(&table));
    if (efi_error(status)) {
        free_page_block(disk.held_bytes, disk.base);
        return report_failure(status);
    }
    table->base = disk.base;
    table->size = disk.size;
    EFI_GUID initrd_guid = TOVAK_EFI_INITRD_MEDIA_GUID;
    status = bs->InstallConfigurationTable(&initrd_guid, table);
    if (efi_error(status)) {
        bs->FreePool(table);
        free_page_block(disk.held_bytes, disk.base);
        return report_failure(status);
    }
    if (table_out != nullptr)
        *table_out = table;
    return EFI_SUCCESS;
}

} // namespace

EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t soft_limit, uint32_t hard_limit,
                                initrd_table **table_out)
{
    if (g_no_initrd)
        return EFI_SUCCESS;

    ramdisk_block disk{0, 0, 0};
    EFI_STATUS status = load_from_media_device_path(hard_limit, &disk);
    if (status == EFI_SUCCESS) {
        if (disk.size != 0 && measure_into_tpm(as_pointer(disk.base), disk.size, MEASURED_EVENT_INITRD) == EFI_SUCCESS)
            stub_log(LOG_INFO "Measured initrd data into PCR 9\n");
        return publish_initrd_table(disk, table_out);
    }
    if (status != EFI_NOT_FOUND)
        return report_failure(status);
    if (loaded_image == nullptr)
        return EFI_SUCCESS;

    status = load_files_named_by_option(loaded_image, initrd_option, sizeof initrd_option - sizeof(CHAR16),
                                        soft_limit, hard_limit, &disk.base, &disk.size);
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
        return EFI_SUCCESS;
    if (efi_error(status))
        return report_failure(status);
    stub_log(LOG_INFO "Loaded initrd from command line option\n");
    disk.held_bytes = disk.size;
    return publish_initrd_table(disk, table_out);
}
