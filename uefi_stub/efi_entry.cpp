// The EFI application's entry: uefi_image_entry and the command line it reads (boot_sequence.h).
#include "uefi_stub/boot_sequence.h"

#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/kernel_region.h"
#include "uefi_stub/load_options.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/stub_options.h"

namespace {

bool system_table_signature_valid(const EFI_SYSTEM_TABLE *table)
{
    // Two words, so that the test needs no 64-bit arithmetic of its own.
    const auto *words = reinterpret_cast<const uint32_t *>(&table->Hdr.Signature);
    return words[0] == EFI_SYSTEM_TABLE_SIGNATURE_LOW && words[1] == EFI_SYSTEM_TABLE_SIGNATURE_HIGH;
}

}  // namespace

EFI_STATUS read_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **out)
{
    int32_t size = 0;
    char *line = convert_load_options_to_cmdline(loaded_image, &size);
    if (line == nullptr) {
        stub_log(LOG_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS status = EFI_SUCCESS;
    if (line[0] == '\0')
        status = parse_stub_options("");  // the built-in default command line
    if (!efi_error(status))
        status = parse_stub_options(line);
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: Failed to parse options\n");
        boot_services()->FreePool(line);
        return status;
    }
    *out = line;
    return EFI_SUCCESS;
}

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table)
{
    g_system_table = system_table;
    if (system_table == nullptr || !system_table_signature_valid(system_table))
        return EFI_INVALID_PARAMETER;

    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    void *interface = nullptr;
    EFI_STATUS status = bs->HandleProtocol(image_handle, &loaded_image_guid, &interface);
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }
    auto *loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);

    char *command_line = nullptr;
    status = read_load_options(loaded_image, &command_line);
    if (efi_error(status))
        return status;

    stub_log(LOG_INFO "Booting Tovak Kernel...\n");

    uint32_t kernel_address = 0;
    uint32_t image_size = 0;
    uint32_t reserve_addr = 0;
    uint32_t reserve_size = 0;
    status = reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size);
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: Failed to relocate kernel\n");
    } else {
        status = stub_boot_sequence(image_handle, loaded_image, kernel_address, command_line);
        // After a call of ExitBootServices nothing is given back: no boot service may be used any more.
        if (g_exit_boot_services_called)
            return status;
        free_page_block(image_size, kernel_address);
        free_page_block(reserve_size, reserve_addr);
    }
    // The boot failed and control goes back to the firmware: the line is given back too (the hand-over tree
    // made its own copy).
    bs->FreePool(command_line);
    return status;
}
