// Fuzzes the load options on their way to the stub's flags: any bytes as the image's UTF-16 load options,
// turned into the command line, whose options are then parsed; and the same bytes, NUL-terminated, parsed as a
// command line of their own (bytes that the conversion never produces: invalid UTF-8, line feeds, ...).
// Input: a flags byte (bit 0: the load options pointer is NULL; bit 1: a TPM measures them; bit 2: the TPM
// refuses), then the option bytes, handed over in a block of exactly their size.
//
// Checks besides memory safety: the command line is a pool block of exactly the reported size, at most 1024
// bytes, well-formed UTF-8 ended by its NUL at the reported size less 1 (or 4 bytes earlier, when an unpaired
// high surrogate ended it), holding no line feed; it is the line that a model of the conversion gives (at most
// 1023 bytes, cut at white space outside quotes, the message printed exactly when it was cut); the parse
// succeeds and leaves every flag 0 or 1, the log level one of its three values and the graphics request of a
// known kind; nothing stays allocated but the line.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "uefi_fake/stub_globals.h"
#include "uefi_options/fake_tcg2.h"
#include "uefi_stub/console.h"
#include "uefi_stub/efi/tcg2.h"
#include "uefi_stub/graphics_request.h"
#include "uefi_stub/load_options.h"
#include "uefi_stub/stub_options.h"

namespace {

// The flags and the request as the option table allows them.
void check_options()
{
    for (uint8_t flag : {g_no_initrd, g_no_virtual_map, g_quiesce_pci_before_exit, g_no_address_randomisation,
                         g_no_chunk, g_efi_option_flag0})
        FUZZ_CHECK(flag <= 1);
    FUZZ_CHECK(g_console_log_level == console_log_level_default || g_console_log_level == console_log_level_quiet ||
               g_console_log_level == console_log_level_all);
    FUZZ_CHECK(g_graphics_request.kind <= GRAPHICS_REQUEST_LIST);
    FUZZ_CHECK(g_efi_option_flag0 == 0);
}

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool valid_utf8(const uint8_t *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const uint8_t b = s[i];
        size_t extra;
        uint32_t c;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            c = b & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            c = c << 6 | (s[i + k] & 0x3F);
        }
        static constexpr uint32_t lowest[] = {0, 0x80, 0x800, 0x10000};
        if (c < lowest[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
        i += 1 + extra;
    }
    return true;
}

// A model of the line the options make, built the other way round from the conversion: the whole text first,
// then the cut. The text runs up to the first U+0000 or line feed, each unit pair or unit in its UTF-8 form, an
// unpaired surrogate as U+FFFD, but a high surrogate in the options' last unit adds nothing.
struct ModelLine {
    std::string text;
    std::vector<size_t> cuts;          // byte offsets of the white space outside quotes
    std::vector<size_t> high_fffd_end; // where the U+FFFD of an unpaired high surrogate ends
};

void append_utf8(std::string &out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

ModelLine model_line(const uint8_t *bytes, size_t size)
{
    ModelLine m;
    const size_t units = size / 2;
    auto unit = [&](size_t i) { return static_cast<uint32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); };
    bool quoted = false;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = unit(i);
        if (u == 0 || u == '\n')
            break;
        if (u == '"')
            quoted = !quoted;
        else if (!quoted && (u == ' ' || (u >= '\t' && u <= '\r')))
            m.cuts.push_back(m.text.size());
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == units)
                break;
            const uint32_t next = unit(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_utf8(m.text, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                ++i;
            } else {
                append_utf8(m.text, 0xFFFD);
                m.high_fffd_end.push_back(m.text.size());
            }
            continue;
        }
        append_utf8(m.text, u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u);
    }
    return m;
}

// The line holds at most 1023 bytes: the whole text when it fits, else the text up to the last white space
// outside quotes that begins within the first 1023 bytes (none: an empty line), with the message that tells the
// new length. An unpaired high surrogate that would end the line is left out.
void check_line(const uint8_t *options, size_t size, const char *line, int32_t reported,
                const fake::FakeFirmware &fw)
{
    const ModelLine m = model_line(options, size);
    size_t length = m.text.size();
    const bool truncated = length > command_line_max_length;
    if (truncated) {
        length = 0;
        for (size_t cut : m.cuts)
            if (cut <= command_line_max_length)
                length = cut;
    }
    FUZZ_CHECK(strlen(line) <= command_line_max_length);
    FUZZ_CHECK(static_cast<size_t>(reported) == length + 1);
    size_t written = length;
    for (size_t end : m.high_fffd_end)
        if (end == length)
            written = length - 3;
    FUZZ_CHECK(strlen(line) == written && m.text.compare(0, written, line) == 0);
    const std::string message =
        "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(length) + " bytes\r\n";
    FUZZ_CHECK((fw.console_utf8().find(message) != std::string::npos) == truncated);
}

void parse(const char *line, const fuzz::Holdings &held)
{
    FUZZ_CHECK(parse_stub_options(line) == EFI_SUCCESS);
    check_options();
    FUZZ_CHECK(fuzz::holdings(*fake::FakeFirmware::current()) == held);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    fake::reset_stub_globals();
    fake::FakeFirmware fw;
    fake::FakeTcg2 tcg2;
    if (flags & 2) {
        fw.install_protocol(EFI_TCG2_PROTOCOL_GUID, tcg2.protocol());
        if (flags & 4)
            tcg2.answer(EFI_DEVICE_ERROR);
    }
    std::unique_ptr<uint8_t[]> options = fuzz::exact_copy(data, size);
    fw.loaded_image().LoadOptions = (flags & 1) ? nullptr : options.get();
    fw.loaded_image().LoadOptionsSize = static_cast<UINT32>(size);
    const fuzz::Holdings start = fuzz::holdings(fw);

    int32_t reported = -1;
    char *line = convert_load_options_to_cmdline(&fw.loaded_image(), &reported);
    FUZZ_CHECK(line != nullptr);
    FUZZ_CHECK(reported >= 1 && reported <= 1024);
    const std::vector<fake::PoolBlock> pool = fw.pool_blocks();
    FUZZ_CHECK(pool.size() == start.pool_blocks + 1);
    bool found = false;
    for (const fake::PoolBlock &block : pool)
        if (block.address == line)
            found = block.size == static_cast<UINTN>(reported) && block.type == EfiLoaderData;
    FUZZ_CHECK(found);
    const size_t length = strnlen(line, static_cast<size_t>(reported));
    FUZZ_CHECK(length == static_cast<size_t>(reported) - 1 || length + 4 == static_cast<size_t>(reported));
    FUZZ_CHECK(memchr(line, '\n', length) == nullptr);
    FUZZ_CHECK(valid_utf8(reinterpret_cast<const uint8_t *>(line), length));
    FUZZ_CHECK(fw.page_blocks() == start.pages);
    if (!(flags & 1))
        check_line(data, size, line, reported, fw);
    else
        FUZZ_CHECK(reported == 1 && line[0] == 0);
    if ((flags & 2) && !(flags & 1) && size != 0)
        FUZZ_CHECK(tcg2.measurements().size() == 1 && tcg2.measurements()[0].data.size() == size);

    const fuzz::Holdings with_line = fuzz::holdings(fw);
    parse(line, with_line);
    FUZZ_CHECK(fw.boot_services()->FreePool(line) == EFI_SUCCESS);

    // The raw bytes as a command line of their own.
    fake::reset_stub_globals();
    std::unique_ptr<uint8_t[]> raw(new uint8_t[size + 1]);
    memcpy(raw.get(), data, size);
    raw[size] = 0;
    parse(reinterpret_cast<const char *>(raw.get()), start);
    FUZZ_CHECK(fuzz::holdings(fw) == start);
    fake::reset_stub_globals();
    return 0;
}
