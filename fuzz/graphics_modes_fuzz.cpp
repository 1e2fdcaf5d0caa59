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
// 0 to MaxMode - 1 is queried or set; the handle buffer and every mode block go back to the pool. The mode set
// on the chosen output is the one that a model of the request (below) picks from the harness's own copy of its
// modes, and the record describes the mode in force at the end.
#include <cstring>
#include <vector>

#include "fuzz_checks.h"
#include "uefi_periphery/fake_gop.h"
#include "uefi_stub/display_info.h"
#include "uefi_stub/graphics_output.h"
#include "uefi_stub/graphics_request.h"

namespace {

bool usable(UINT32 format) { return static_cast<INT32>(format) <= 2; }

// A model of the mode request, over the harness's own copy of the output's modes.
struct Output {
    std::vector<fake::Info> known; // QueryMode answers for these numbers and no others
    fake::Info current_info;       // what Mode's Info showed before the selection
    UINT32 current;
    UINT32 max_mode;
};

// 32 bits for every format but PixelBitMask, whose depth runs from the lowest to the highest bit of its masks.
unsigned depth_of(const fake::Info &info)
{
    if (info.PixelFormat != PixelBitMask)
        return 32;
    const EFI_PIXEL_BITMASK &m = info.PixelInformation;
    const UINT32 bits = m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask;
    int low = -1, high = -1;
    for (int b = 0; b < 32; ++b)
        if (bits >> b & 1) {
            high = b;
            if (low < 0)
                low = b;
        }
    return low < 0 ? 0 : static_cast<unsigned>(high - low + 1);
}

// The modes other than the current one that a walk may take: those QueryMode answers, usable, in number order.
std::vector<UINT32> candidates(const Output &out)
{
    std::vector<UINT32> numbers;
    for (UINT32 m = 0; m < out.max_mode && m < out.known.size(); ++m)
        if (m != out.current && usable(out.known[m].PixelFormat))
            numbers.push_back(m);
    return numbers;
}

bool matches(const fake::Info &info, const graphics_request &r)
{
    return info.HorizontalResolution == r.width && info.VerticalResolution == r.height &&
           (r.format < 0 || static_cast<INT32>(info.PixelFormat) == r.format) &&
           (r.depth == 0 || r.depth == depth_of(info));
}

// The mode the request asks for, or the current one.
UINT32 target_mode(const Output &out, const graphics_request &r)
{
    switch (r.kind) {
    case GRAPHICS_REQUEST_BY_NUMBER:
        if (r.mode != out.current && r.mode < out.max_mode && r.mode < out.known.size() &&
            usable(out.known[r.mode].PixelFormat))
            return r.mode;
        return out.current;
    case GRAPHICS_REQUEST_BY_RESOLUTION:
        if (matches(out.current_info, r))
            return out.current;
        for (UINT32 m : candidates(out))
            if (matches(out.known[m], r))
                return m;
        return out.current;
    case GRAPHICS_REQUEST_AUTO: {
        UINT32 best = out.current;
        UINT64 best_key = UINT64{out.current_info.HorizontalResolution * out.current_info.VerticalResolution} << 8 |
                          depth_of(out.current_info);
        for (UINT32 m : candidates(out)) {
            const fake::Info &info = out.known[m];
            const UINT64 key = UINT64{info.HorizontalResolution * info.VerticalResolution} << 8 | depth_of(info);
            if (key > best_key) {
                best = m;
                best_key = key;
            }
        }
        return best;
    }
    default:
        return out.current;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in{data, size};
    const uint8_t flags = in.u8();
    const unsigned outputs = (flags & 3) + 1 > 3 ? 3 : (flags & 3) + 1;

    fake::FakeFirmware fw;
    std::vector<std::unique_ptr<fake::FakeGop>> gops;
    std::vector<EFI_HANDLE> handles;
    std::vector<Output> models;
    std::vector<bool> refuses;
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
        models.push_back({modes, gop->current_info, current, max_mode});
        refuses.push_back(refuse & 1);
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
    // The chosen output switched to the mode the request asks for (if it differs from the current one and the
    // output takes it), and the record describes the mode in force.
    const Output &out = models[chosen];
    const UINT32 target = target_mode(out, g_graphics_request);
    const fake::FakeGop &gop = *gops[chosen];
    const bool switched = target != out.current && !refuses[chosen] && target < out.known.size();
    if (target == out.current)
        FUZZ_CHECK(gop.set_calls.empty());
    else
        FUZZ_CHECK(gop.set_calls.size() == 1 && gop.set_calls[0] == target);
    FUZZ_CHECK(gop.mode.Mode == (switched ? target : out.current));
    const fake::Info &now = switched ? out.known[target] : out.current_info;
    FUZZ_CHECK(record->width == static_cast<UINT16>(now.HorizontalResolution) &&
               record->height == static_cast<UINT16>(now.VerticalResolution));
    FUZZ_CHECK(record->base_low == gop.mode.FrameBufferBase && record->base_high == 0);
    if (now.PixelFormat != PixelBitMask)
        FUZZ_CHECK(record->line_length == static_cast<UINT16>(now.PixelsPerScanLine * 4) && record->depth == 32);
    g_graphics_request = {};
    return 0;
}
