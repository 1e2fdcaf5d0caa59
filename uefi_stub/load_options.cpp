#include "uefi_stub/load_options.h"

#include "uefi_stub/cmdline_tokenizer.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/printf.h"
#include "uefi_stub/tpm_measure.h"

namespace {

bool is_high_surrogate(CHAR16 unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(CHAR16 unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The UTF-8 length of the line the units make: up to the first U+0000 or line feed, or cut at the last white
// space outside quotes when the count would reach the limit (then *truncated is set).
uint32_t scan_line_length(const CHAR16 *units, uint32_t unit_count, bool *truncated)
{
    uint32_t count = 0;
    uint32_t safe_cut = 0;
    bool quoted = false;
    uint32_t i = 0;
    while (i < unit_count) {
        const CHAR16 unit = units[i++];
        if (unit == 0 || unit == u'\n') {
            break;
        }
        if (unit == u'"') {
            quoted = !quoted;
            count += 1;
        } else if (unit < 0x80) {
            if (!quoted && is_white_space(static_cast<unsigned char>(unit))) {
                safe_cut = count;
            }
            count += 1;
        } else if (unit < 0x800) {
            count += 2;
        } else if (is_high_surrogate(unit)) {
            if (i == unit_count) {
                // The formatter leaves out a high surrogate that ends the text: it adds nothing.
            } else if (is_low_surrogate(units[i])) {
                ++i;
                count += 4;
            } else {
                count += 3;
            }
        } else {
            count += 3;
        }
        if (count > command_line_max_length) {
            *truncated = true;
            return safe_cut;
        }
    }
    return count;
}

}  // namespace

char *convert_load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, int32_t *size_out)
{
    const CHAR16 *options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
    const uint32_t options_size = loaded_image->LoadOptionsSize;
    if (options != nullptr && options_size != 0) {
        measure_into_tpm(options, options_size, MEASURED_EVENT_LOAD_OPTIONS);
    }

    uint32_t length = 0;
    if (options != nullptr) {
        bool truncated = false;
        length = scan_line_length(options, options_size / 2, &truncated);
        if (truncated) {
            stub_log(LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(length));
        }
    }

    char *line = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<VOID **>(&line)) != EFI_SUCCESS) {
        return nullptr;
    }
    if (length == 0) {
        // Nothing to convert: the formatter is not handed options that may hold no whole unit.
        line[0] = '\0';
    } else {
        buffer_printf(line, length + 1, "%.*ls", static_cast<int>(length), options);
    }
    *size_out = static_cast<int32_t>(length + 1);
    return line;
}
