#include "uefi_stub/boot_sequence.h"

#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/display_info.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/graphics_output.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/random_seed.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/tpm_event_log.h"

namespace {

// Runtime services the firmware can still offer after the exit from boot services: the table's supported set,
// or all of them when the firmware publishes no runtime-properties table.
uint32_t supported_runtime_services()
{
    auto *properties =
        static_cast<const EFI_RT_PROPERTIES_TABLE *>(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (properties == nullptr)
        return EFI_RT_SUPPORTED_ALL;
    return properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL;
}

// The empty memory-reservation list for the kernel. Best effort: a failure is reported and the boot goes on.
void install_memreserve_table()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    void *pool = nullptr;
    if (efi_error(bs->AllocatePool(EfiLoaderData, sizeof(memreserve_entry), &pool))) {
        stub_log(LOG_ERR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    auto *entry = static_cast<memreserve_entry *>(pool);
    entry->word0 = 0;
    entry->word1 = 0;
    entry->word2 = 0;
    EFI_GUID guid = MEMRESERVE_CONFIG_TABLE_GUID;
    if (efi_error(bs->InstallConfigurationTable(&guid, entry))) {
        stub_log(LOG_ERR "ERROR: Failed to install memreserve config table!\n");
        bs->FreePool(entry);  // nobody can find it any more
    }
}

}  // namespace

EFI_STATUS stub_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                              uint32_t kernel_address, const char *command_line)
{
    EFI_STATUS status = install_processor_state_table();
    if (efi_error(status))
        return status;

    // Graphics output, only when the firmware has at least one: an empty display-info record, filled by the
    // selection, or removed again at once when no output can be chosen. Never a reason to stop the boot.
    display_info_record *display_info = nullptr;
    EFI_GUID graphics_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    UINTN graphics_size = 0;
    if (boot_services()->LocateHandle(ByProtocol, &graphics_guid, nullptr, &graphics_size, nullptr) ==
        EFI_BUFFER_TOO_SMALL) {
        display_info = create_display_info_table();
        if (display_info != nullptr &&
            select_graphics_output(display_info, graphics_guid, graphics_size) != EFI_SUCCESS) {
            remove_display_info_table(display_info);
            display_info = nullptr;
        }
    }

    install_tpm_event_log_table();  // best effort, like the next steps

    // The initial RAM disk stays within 512 MiB of the kernel's 4 MiB-aligned base (the top of the 32-bit space
    // when that passes it). Best effort.
    const uint64_t initrd_limit = (uint64_t)(kernel_address & ~0x3FFFFFu) + 0x20000000u;
    load_initial_ramdisk(loaded_image, 0xFFFFFFFFu,
                         initrd_limit > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(initrd_limit), nullptr);

    install_random_seed_table();  // its status does not matter to the boot

    if ((supported_runtime_services() & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
        g_no_virtual_map = 1;  // never cleared here: a "novamap" option stands

    install_memreserve_table();

    status = build_handover_tree_and_exit(image_handle, loaded_image, kernel_address, command_line);
    // Returned: the boot failed, and the kernel will not read the display-info record. After a call of
    // ExitBootServices the table stays: no boot service may be used any more.
    if (!g_exit_boot_services_called)
        remove_display_info_table(display_info);
    return status;
}
