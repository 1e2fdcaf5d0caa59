// The graphics output protocol: modes, their pixel formats and the linear framebuffer.
#ifndef TOVAK_UEFI_STUB_EFI_GRAPHICS_OUTPUT_H
#define TOVAK_UEFI_STUB_EFI_GRAPHICS_OUTPUT_H

#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

// Gives the firmware's display interface its exact memory layout, so that a protocol pointer
// obtained from the firmware can be used directly. The protocol holds the calls and a pointer to
// the current mode record, which points on to the mode information and carries the framebuffer's
// address and size. Code that draws goes from the protocol through Mode to Info, and must read
// both again after SetMode, because a mode change can alter resolution, stride and framebuffer.
// The checks at the end pin the layout for 4-byte pointers.
#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID \
    EFI_GUID{0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}}

// The underlying type is fixed to UINT32 because the value is stored inside a firmware structure,
// where a different enum size would shift the fields after it.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    // The masks in PixelInformation describe the pixel only in this format; the two formats above
    // have fixed 8-bit channels.
    PixelBitMask = 2,
    // No linear framebuffer is available in this format, so drawing has to go through Blt.
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // The stride in pixels, which may exceed HorizontalResolution. Row y starts at pixel y *
    // PixelsPerScanLine: with a width of 1366 and a stride of 1376, row 2 starts at pixel 2752, or
    // byte 11008 at 4 bytes per pixel.
    UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    // Valid mode numbers run from 0 to MaxMode - 1.
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    // 64 bits wide although pointers have 4 bytes here, so the value must be known to lie below 4
    // GiB before it is narrowed to a pointer.
    EFI_ALIGN64 EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};

// Blt buffers use this blue-first order whatever the PixelFormat of the current mode is.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    UINT8 Blue;
    UINT8 Green;
    UINT8 Red;
    UINT8 Reserved;
};

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
    EfiBltVideoFill = 0,
    EfiBltVideoToBltBuffer = 1,
    EfiBltBufferToVideo = 2,
    EfiBltVideoToVideo = 3,
    EfiGraphicsOutputBltOperationMax = 4,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// On success the firmware allocates the buffer returned through Info, and the caller has to free
// it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                    UINT32 ModeNumber, UINTN *SizeOfInfo,
                                                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                  UINT32 ModeNumber);
// Delta is the length in bytes of one row of BltBuffer. Zero means that the buffer is exactly
// Width pixels wide, so a rectangle inside a larger buffer needs the real row length.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                             EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                                             UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                                             UINTN DestinationY, UINTN Width, UINTN Height,
                                                             UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

EFI_ABI_CHECK(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4);
// Four 4-byte fields, the 16-byte masks and the 4-byte stride: 16 + 16 + 4 = 36, with no padding.
EFI_ABI_CHECK(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
EFI_ABI_CHECK(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
EFI_ABI_CHECK(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
EFI_ABI_CHECK(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);

#endif
