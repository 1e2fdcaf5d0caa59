// Fuzzes the graphics output selection with any mode lists and any "video=efifb:" request. Input:
//   byte 0    bits 0-1: the number of graphics-output handles less 1 (at most 3); bits 2-4: which handles also
//             carry the console-output GUID; bit 5: a key is waiting; bit 6: the system table has no ConIn
//   per handle: u8 MaxMode, u8 modes that QueryMode knows (at most 8), u8 current mode, u8 SetMode refuses,
//             then the known modes' information, 32 bytes each (width, height, format, four masks, scan line;
//             little-endian u32s); missing bytes count as 0
//   the rest  the request text, up to its first NUL
//
// Checks besides memory safety: the result is EFI_SUCCESS or EFI_NOT_FOUND, as the outputs' current modes
// decide; on EFI_NOT_FOUND the record is untouched; on success it describes the current mode of the output that
// had to be chosen (the first usable one on a console handle, else the first usable one); no mode outside
// 0 to MaxMode - 1 is queried or set; the handle buffer and every mode block go back to the pool.
#include <cstring>

#include "fuzz_checks.h"
#include "uefi_periphery/fake_gop.h"
#include "uefi_stub/display_info.h"
#include "uefi_stub/graphics_output.h"
#include "uefi_stub/graphics_request.h"

namespace {

bool usable(UINT32 format) { return static_cast<INT32>(format) <= 2; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in{data, size};
    const uint8_t flags = in.u8();
    const unsigned outputs = (flags & 3) + 1 > 3 ? 3 : (flags & 3) + 1;

    fake::FakeFirmware fw;
    std::vector<std::unique_ptr<fake::FakeGop>> gops;
    std::vector<EFI_HANDLE> handles;
    constexpr EFI_GUID gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    for (unsigned h = 0; h < outputs; ++h) {
        const uint8_t max_mode = in.u8();
        const uint8_t known = in.u8() % 9;
        const uint8_t current = in.u8();
        const uint8_t refuse = in.u8();
        std::vector<fake::Info> modes(known);
        for (fake::Info &info : modes) {
            info.HorizontalResolution = in.u32();
            info.VerticalResolution = in.u32();
            info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(in.u32());
            info.PixelInformation = {in.u32(), in.u32(), in.u32(), in.u32()};
            info.PixelsPerScanLine = in.u32();
        }
        auto gop = std::make_unique<fake::FakeGop>(modes, current);
        gop->mode.MaxMode = max_mode;
        if (refuse & 1)
            gop->set_mode_status = EFI_DEVICE_ERROR;
        EFI_HANDLE handle = fw.install_protocol(gop_guid, &gop->protocol);
        if (flags & (4u << h))
            fw.install_protocol(handle, console_output_handle_guid, gop.get());
        handles.push_back(handle);
        gops.push_back(std::move(gop));
    }
    if (flags & 32)
        fw.queue_key({0, u'x'});
    if (flags & 64)
        fw.system_table()->ConIn = nullptr;

    const std::string text(reinterpret_cast<const char *>(in.p), strnlen(reinterpret_cast<const char *>(in.p), in.n));
    std::unique_ptr<uint8_t[]> request = fuzz::exact_copy(reinterpret_cast<const uint8_t *>(text.c_str()), text.size() + 1);
    g_graphics_request = {};
    parse_efifb_video_option(reinterpret_cast<const char *>(request.get()));
    FUZZ_CHECK(g_graphics_request.kind <= GRAPHICS_REQUEST_LIST);

    // The output that must be chosen.
    int chosen = -1;
    for (unsigned h = 0; h < outputs; ++h) {
        if (!usable(gops[h]->mode.Info->PixelFormat))
            continue;
        if (flags & (4u << h)) {
            chosen = static_cast<int>(h);
            break;
        }
        if (chosen < 0)
            chosen = static_cast<int>(h);
    }

    const fuzz::Holdings start = fuzz::holdings(fw);
    auto record = std::make_unique<display_info_record>();
    memset(record.get(), 0, sizeof *record);
    const EFI_STATUS status = select_graphics_output(record.get(), gop_guid, outputs * sizeof(EFI_HANDLE));
    FUZZ_CHECK(fuzz::holdings(fw) == start);
    for (const auto &gop : gops) {
        for (UINT32 m : gop->queried)
            FUZZ_CHECK(m < gop->mode.MaxMode);
        for (UINT32 m : gop->set_calls)
            FUZZ_CHECK(m < gop->mode.MaxMode);
    }
    if (chosen < 0) {
        FUZZ_CHECK(status == EFI_NOT_FOUND);
        static const display_info_record zero{};
        FUZZ_CHECK(memcmp(record.get(), &zero, sizeof zero) == 0);
        for (const auto &gop : gops)
            FUZZ_CHECK(gop->set_calls.empty());
        g_graphics_request = {};
        return 0;
    }
    FUZZ_CHECK(status == EFI_SUCCESS);
    for (unsigned h = 0; h < outputs; ++h)
        if (static_cast<int>(h) != chosen)
            FUZZ_CHECK(gops[h]->set_calls.empty());
    display_info_record expected{};
    fill_display_info_record(&expected, &gops[chosen]->mode);
    FUZZ_CHECK(memcmp(record.get(), &expected, sizeof expected) == 0);
    g_graphics_request = {};
    return 0;
}
