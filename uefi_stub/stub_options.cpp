/*
 * Turns the command line into global flags in one pass from left to right over a temporary pool
 * copy. Parameters are split off one at a time; the items of an efi option go to a helper of their
 * own, and a video option is passed on to the graphics request parser. The flags are not reset
 * when parsing starts, so options that are absent leave the earlier values standing.
 */
#include "uefi_stub/stub_options.h"

#include "support/string_routines.h"
#include "uefi_stub/cmdline_tokenizer.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/graphics_request.h"
#include "uefi_stub/load_options.h"

uint8_t g_no_initrd = 0;
uint8_t g_no_virtual_map = 0;
uint8_t g_quiesce_pci_before_exit = 0;
uint8_t g_no_address_randomisation = 1;
uint8_t g_no_chunk = 0;
uint8_t g_efi_option_flag0 = 0;

namespace {

bool same(const char *a, const char *b) { return SUPPORT_NAME(strcmp)(a, b) == 0; }

void apply_efi_list(const char *list)
{
    // This flag is assigned by each list, while novamap can only set its flag. After "efi=nochunk
    // efi=novamap", g_no_chunk is 0 again and g_no_virtual_map is 1.
    g_no_chunk = option_list_contains(list, "nochunk") ? 1 : 0;
    if (option_list_contains(list, "novamap")) {
        g_no_virtual_map = 1;
    }
    g_efi_option_flag0 = 0;
    // Within one list the "no_" form wins whatever the order.
    if (option_list_contains(list, "disable_early_pci_dma")) {
        g_quiesce_pci_before_exit = 1;
    }
    if (option_list_contains(list, "no_disable_early_pci_dma")) {
        g_quiesce_pci_before_exit = 0;
    }
    if (option_list_contains(list, "debug")) {
        g_console_log_level = console_log_level_all;
    }
}

}  // namespace

EFI_STATUS parse_stub_options(const char *line)
{
    if (line == nullptr) {
        return EFI_SUCCESS;
    }
    const size_t length = SUPPORT_NAME(strnlen)(line, command_line_max_length);
    char *copy = nullptr;
    const EFI_STATUS status =
        boot_services()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<VOID **>(&copy));
    if (status != EFI_SUCCESS) {
        return status;
    }
    SUPPORT_NAME(memcpy)(copy, line, length);
    copy[length] = '\0';

    static constexpr char video_prefix[] = "efifb:";
    char *p = skip_whitespace(copy);
    while (*p != '\0') {
        char *name;
        char *value;
        p = split_next_param(p, &name, &value);
        if (same(name, "--")) {
            // Only a "--" without a value ends the options; one with a value is passed over.
            if (value == nullptr) {
                break;
            }
        } else if (same(name, "nokaslr")) {
            g_no_address_randomisation = 1;
        } else if (same(name, "quiet")) {
            g_console_log_level = console_log_level_quiet;
        } else if (same(name, "noinitrd")) {
            g_no_initrd = 1;
        } else if (same(name, "efi") && value != nullptr) {
            apply_efi_list(value);
        } else if (same(name, "video") && value != nullptr && begins_with(value, video_prefix)) {
            // The array size includes the terminating zero, so 7 - 1 = 6 characters are skipped
            // and the parser gets the text after the colon.
            parse_efifb_video_option(value + sizeof video_prefix - 1);
        }
    }

    boot_services()->FreePool(copy);
    return EFI_SUCCESS;
}

int efi_option_flag0_is_clear()
{
    return g_efi_option_flag0 == 0 ? 1 : 0;
}
