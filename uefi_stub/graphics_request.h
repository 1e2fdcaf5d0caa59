// The graphics mode that the command line asks for: "video=efifb:" followed by a comma-separated list of mode
// items. The option parser hands each such value here, in command-line order; the last item recognised over
// all of them decides. The graphics output selection reads the result once, later in the boot.
#ifndef TOVAK_UEFI_STUB_GRAPHICS_REQUEST_H
#define TOVAK_UEFI_STUB_GRAPHICS_REQUEST_H

#include <stdint.h>

enum graphics_request_kind : uint32_t {
    GRAPHICS_REQUEST_NONE = 0,
    GRAPHICS_REQUEST_BY_NUMBER = 1,      // "mode=N"
    GRAPHICS_REQUEST_BY_RESOLUTION = 2,  // "WxH", "WxH-rgb", "WxH-bgr", "WxH-D"
    GRAPHICS_REQUEST_AUTO = 3,           // "auto"
    GRAPHICS_REQUEST_LIST = 4,           // "list"
};

// Pixel formats a resolution request can name, as the graphics output protocol numbers them.
constexpr int32_t GRAPHICS_FORMAT_ANY = -1;
constexpr int32_t GRAPHICS_FORMAT_RGB = 0;  // PixelRedGreenBlueReserved8BitPerColor
constexpr int32_t GRAPHICS_FORMAT_BGR = 1;  // PixelBlueGreenRedReserved8BitPerColor

// Only the fields of the current kind mean anything: an item writes kind and its own fields and leaves the rest.
struct graphics_request {
    uint32_t kind;
    union {
        uint32_t mode;   // GRAPHICS_REQUEST_BY_NUMBER
        uint32_t width;  // GRAPHICS_REQUEST_BY_RESOLUTION, in pixels
    };
    uint32_t height;  // GRAPHICS_REQUEST_BY_RESOLUTION, in pixels
    int32_t format;   // GRAPHICS_REQUEST_BY_RESOLUTION: GRAPHICS_FORMAT_*
    uint8_t depth;    // GRAPHICS_REQUEST_BY_RESOLUTION: bits per pixel, 0 = any
};

// All zero (GRAPHICS_REQUEST_NONE) until a "video=efifb:" option is parsed; nothing resets it.
extern graphics_request g_graphics_request __attribute__((visibility("hidden")));

// True when s begins with prefix (case-sensitive).
bool begins_with(const char *s, const char *prefix);

// Applies each recognised item of text (the value after "efifb:") to g_graphics_request; other items, and items
// that match a form only in part, are skipped. Nothing is trimmed and keywords are lower case. Cannot fail.
void parse_efifb_video_option(const char *text);

#endif
