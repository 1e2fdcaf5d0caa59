// A graphics output protocol for host tests: a list of modes, QueryMode handing out each mode's information in
// a pool block that the caller frees, SetMode making a mode current unless told to refuse.
#ifndef TOVAK_TESTS_HOST_UEFI_PERIPHERY_FAKE_GOP_H
#define TOVAK_TESTS_HOST_UEFI_PERIPHERY_FAKE_GOP_H

#include "uefi_fake/fake_firmware.h"
#include "uefi_stub/efi/efi.h"

#include <cstring>
#include <set>
#include <vector>

namespace fake {

using Info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// A mode whose scan lines are 16 pixels longer than its width.
inline Info mode_info(UINT32 width, UINT32 height, UINT32 format, EFI_PIXEL_BITMASK masks = {})
{
    Info info{};
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format);
    info.PixelInformation = masks;
    info.PixelsPerScanLine = width + 16;
    return info;
}

// The three masks cover bits 0 to 23 without a gap, a depth of 24.
constexpr EFI_PIXEL_BITMASK masks_24 = {0x0000ff, 0x00ff00, 0xff0000, 0};
// Five, six and five bits, 16 together, with red at the top from bit 11.
constexpr EFI_PIXEL_BITMASK masks_16 = {0xf800, 0x07e0, 0x001f, 0};

// The protocol points at the object's own mode, and that at its own current_info, so an object
// must stay where it was constructed: a copy would still point into the first one.
struct FakeGop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{}; // first: the stub's pointer is this object's
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    Info current_info{};
    std::vector<Info> modes;
    // Mode numbers that QueryMode answers with an error although they are below MaxMode.
    std::set<UINT32> unqueryable;
    // Anything but EFI_SUCCESS makes SetMode refuse with this status and leave the current mode as
    // it was.
    EFI_STATUS set_mode_status = EFI_SUCCESS;
    std::vector<UINT32> queried;
    std::vector<UINT32> set_calls;

    FakeGop(std::vector<Info> modes_, UINT32 current) : modes(std::move(modes_))
    {
        mode.MaxMode = static_cast<UINT32>(modes.size());
        mode.Info = &current_info;
        mode.SizeOfInfo = sizeof(Info);
        mode.FrameBufferBase = 0x80000000;
        make_current(current);
        protocol.Mode = &mode;
        // The lambdas capture nothing, as they must to become plain function pointers; they find
        // their object through of().
        protocol.QueryMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                                Info **info) -> EFI_STATUS {
            FakeGop *g = of(self);
            g->queried.push_back(number);
            if (number >= g->modes.size() || g->unqueryable.count(number))
                return EFI_DEVICE_ERROR;
            VOID *block = nullptr;
            // The block comes from the current fake firmware, so one has to exist, and a block the
            // caller does not free shows up in its pool_blocks().
            FakeFirmware::current()->AllocatePool(EfiBootServicesData, sizeof(Info), &block);
            std::memcpy(block, &g->modes[number], sizeof(Info));
            *info = static_cast<Info *>(block);
            *size = sizeof(Info);
            return EFI_SUCCESS;
        };
        protocol.SetMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number) -> EFI_STATUS {
            FakeGop *g = of(self);
            // Noted before the checks, so tests also see attempts that were refused.
            g->set_calls.push_back(number);
            if (g->set_mode_status != EFI_SUCCESS || number >= g->modes.size())
                return g->set_mode_status != EFI_SUCCESS ? g->set_mode_status : EFI_UNSUPPORTED;
            g->make_current(number);
            return EFI_SUCCESS;
        };
    }
    static FakeGop *of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) { return reinterpret_cast<FakeGop *>(self); }
    void make_current(UINT32 number)
    {
        mode.Mode = number;
        // An out-of-range number changes Mode but leaves current_info alone.
        if (number < modes.size())
            current_info = modes[number];
    }
};

} // namespace fake

#endif
