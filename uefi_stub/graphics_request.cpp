/*
 * Turns the text of a video option into the one global graphics request. The parser walks the
 * comma-separated items from left to right and offers each to the form readers in turn until one
 * returns the item's end. A reader writes the global only after the whole item has matched, so a
 * later match overrides an earlier one and a rejected item leaves the earlier request intact.
 */
#include "uefi_stub/graphics_request.h"

#include "support/string_routines.h"
#include "uefi_stub/cmdline_tokenizer.h"

graphics_request g_graphics_request;

namespace {

bool ends_item(char c) { return c == ',' || c == '\0'; }

bool is_decimal_digit(char c) { return (char_class_table[static_cast<unsigned char>(c)] & CHAR_CLASS_DIGIT) != 0; }

// Each form reads one whole item at p; on a match it updates the request and returns the item's end, otherwise
// it returns NULL and changes nothing.

const char *apply_mode_number(const char *p)
{
    static constexpr char prefix[] = "mode=";
    if (!begins_with(p, prefix)) {
        return nullptr;
    }
    const char *end;
    const uint64_t mode = parse_u64_auto_base(p + sizeof prefix - 1, &end, 0);
    if (!ends_item(*end)) {
        return nullptr;
    }
    g_graphics_request.kind = GRAPHICS_REQUEST_BY_NUMBER;
    g_graphics_request.mode = static_cast<uint32_t>(mode);
    return end;
}

const char *apply_resolution(const char *p)
{
    if (!is_decimal_digit(*p)) {
        return nullptr;
    }
    const char *end;
    const uint64_t width = parse_u64_auto_base(p, &end, 10);
    // The digit test after the x runs only when the x is there, so it never looks past the
    // terminating NUL.
    if (end[0] != 'x' || !is_decimal_digit(end[1])) {
        return nullptr;
    }
    const uint64_t height = parse_u64_auto_base(end + 1, &end, 10);
    // Defaults are stored even without a suffix, so "800x600-32,1024x768" does not keep depth 32
    // for the second item.
    int32_t format = GRAPHICS_FORMAT_ANY;
    uint8_t depth = 0;
    if (*end == '-') {
        ++end;
        if (begins_with(end, "rgb")) {
            format = GRAPHICS_FORMAT_RGB;
            end += 3;
        } else if (begins_with(end, "bgr")) {
            format = GRAPHICS_FORMAT_BGR;
            end += 3;
        } else if (is_decimal_digit(*end)) {
            depth = static_cast<uint8_t>(parse_u64_auto_base(end, &end, 10));
        } else {
            return nullptr;
        }
    }
    if (!ends_item(*end)) {
        return nullptr;
    }
    g_graphics_request.kind = GRAPHICS_REQUEST_BY_RESOLUTION;
    g_graphics_request.width = static_cast<uint32_t>(width);
    g_graphics_request.height = static_cast<uint32_t>(height);
    g_graphics_request.format = format;
    g_graphics_request.depth = depth;
    return end;
}

const char *apply_keyword(const char *p, const char *keyword, uint32_t kind)
{
    if (!begins_with(p, keyword)) {
        return nullptr;
    }
    const char *end = p + SUPPORT_NAME(strlen)(keyword);
    // Rejects longer words: in "automatic" the character after "auto" is m, so the item does not
    // match.
    if (!ends_item(*end)) {
        return nullptr;
    }
    g_graphics_request.kind = kind;
    return end;
}

}  // namespace

bool begins_with(const char *s, const char *prefix)
{
    return SUPPORT_NAME(strncmp)(s, prefix, SUPPORT_NAME(strlen)(prefix)) == 0;
}

void parse_efifb_video_option(const char *text)
{
    const char *p = text;
    while (*p != '\0') {
        // The order of the readers does not affect the result, because their items start
        // differently: m, a digit, a or l.
        const char *end = apply_mode_number(p);
        if (end == nullptr) {
            end = apply_resolution(p);
        }
        if (end == nullptr) {
            end = apply_keyword(p, "auto", GRAPHICS_REQUEST_AUTO);
        }
        if (end == nullptr) {
            end = apply_keyword(p, "list", GRAPHICS_REQUEST_LIST);
        }
        if (end == nullptr) {
            end = p;
            while (!ends_item(*end)) {
                ++end;
            }
        }
        // Stepping over the comma guarantees progress even for an empty item, while staying on the
        // NUL ends the loop.
        p = *end == ',' ? end + 1 : end;
    }
}
