/*
 * Splits a command line into parameters in place, tests comma-separated option lists, and reads
 * numbers, number lists and sizes out of text. Nothing is allocated: split_next_param writes NULs
 * into the caller's buffer, hands out pointers into it and returns where the next call has to
 * start. The number readers all end in parse_u64_auto_base, which tells digits by the constant
 * class table. They report malformed input only through the position where they stopped, and
 * values too large for their type wrap silently.
 */
#include "uefi_stub/cmdline_tokenizer.h"

#include "support/string_routines.h"

// Latin-1 classes: 0x08 control, 0x28 control and white space, 0xA0 white space and space character, 0x10
// punctuation, 0x04 digit, 0x41/0x01 upper case (with/without hexadecimal letter), 0x42/0x02 lower case.
const uint8_t char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xA0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xB0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xC0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xD0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xE0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xF0
};

namespace {

bool is_hex_digit(unsigned char c) { return (char_class_table[c] & CHAR_CLASS_HEX_DIGIT) != 0; }

// The second character is read only after a '0', so an empty string is not read past its NUL.
bool begins_with_hex_prefix(const char *text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// The value of a byte that passed is_hex_digit.
unsigned hex_digit_value(unsigned char c)
{
    if (char_class_table[c] & CHAR_CLASS_DIGIT) {
        return c - '0';
    }
    // Setting bit 0x20 folds upper case onto lower: 'F' (0x46) becomes 'f' (0x66), and 0x66 - 0x61
    // + 10 = 15.
    return (c | 0x20) - 'a' + 10;
}

}  // namespace

char *skip_whitespace(char *text)
{
    while (is_white_space(static_cast<unsigned char>(*text))) {
        ++text;
    }
    return text;
}

// The text must be writable. For foo="a b" c the name is foo, the value is a b, and the returned
// pointer stands at c. The value is NULL without an equals sign but an empty string for "foo=". An
// unclosed quote makes the parameter run to the end of the text.
char *split_next_param(char *text, char **name_out, char **value_out)
{
    bool quoted = false;
    bool began_quoted = false;
    if (*text == '"') {
        ++text;
        quoted = true;
        began_quoted = true;
    }
    char *const name = text;
    char *separator = nullptr;
    char *stop = name;
    for (; *stop != '\0'; ++stop) {
        const unsigned char c = static_cast<unsigned char>(*stop);
        if (!quoted && is_white_space(c)) {
            break;
        }
        // Only the first '=' separates, so a value may contain more of them; one at the very start
        // belongs to the name.
        if (separator == nullptr && c == '=' && stop != name) {
            separator = stop;
        } else if (c == '"') {
            quoted = !quoted;
        }
    }

    char *value = nullptr;
    if (separator != nullptr) {
        *separator = '\0';
        value = separator + 1;
        // A value that opens with a quote loses it, and the quote that closes the parameter with it.
        if (*value == '"') {
            ++value;
            if (stop[-1] == '"') {
                stop[-1] = '\0';
            }
        }
    }
    // When the whole parameter was quoted, its closing quote goes here unless the value step has
    // already cleared it. For a lone quote, stop equals name, and stop[-1] would lie before the
    // name.
    if (began_quoted && stop > name && stop[-1] == '"') {
        stop[-1] = '\0';
    }
    *name_out = name;
    *value_out = value;

    char *next = stop;
    // At the end of the text the pointer stays on the NUL, so the next call cannot run past the
    // buffer.
    if (*stop != '\0') {
        *stop = '\0';
        ++next;
    }
    return skip_whitespace(next);
}

int option_list_contains(const char *list, const char *item)
{
    const size_t item_length = SUPPORT_NAME(strlen)(item);
    const char *element = list;
    while (*element != '\0') {
        // A prefix is not enough: "ab" matches the first two characters of "abc,ab", but the 'c'
        // after them rejects that element and the second one matches.
        if (SUPPORT_NAME(strncmp)(element, item, item_length) == 0 &&
            (element[item_length] == ',' || element[item_length] == '\0')) {
            return 1;
        }
        while (*element != '\0' && *element != ',') {
            ++element;
        }
        if (*element == ',') {
            ++element;
        }
    }
    return 0;
}

uint64_t parse_u64_auto_base(const char *text, const char **end_out, unsigned base)
{
    if (base == 0) {
        // Base 16 needs a digit after the prefix; "0xg" is read as octal instead, giving 0 and
        // stopping at the 'x'.
        if (begins_with_hex_prefix(text) && is_hex_digit(static_cast<unsigned char>(text[2]))) {
            base = 16;
            text += 2;
        } else if (text[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && begins_with_hex_prefix(text)) {
        text += 2;
    }

    uint64_t value = 0;
    for (;; ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        // The base check ends "08" at the '8' with value 0, since the leading zero chose octal.
        if (!is_hex_digit(c) || hex_digit_value(c) >= base) {
            break;
        }
        value = value * base + hex_digit_value(c);
    }
    if (end_out != nullptr) {
        *end_out = text;
    }
    return value;
}

int32_t parse_s32_auto_base(const char *text, const char **end_out, unsigned base)
{
    if (*text == '-') {
        // Negating as unsigned avoids signed overflow, so -2147483648 is read correctly.
        return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_u64_auto_base(text + 1, end_out, base)));
    }
    return static_cast<int32_t>(static_cast<uint32_t>(parse_u64_auto_base(text, end_out, base)));
}

// The cursor moves past a comma but stays on the '-' of a range, which the caller must step over.
// Without digits the result is INT_ITEM_NONE, though a 0 has been stored.
int scan_int_item(const char **cursor, int32_t *value_out)
{
    const char *text = *cursor;
    if (text == nullptr || *text == '\0') {
        return INT_ITEM_NONE;
    }
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
    }
    const char *end;
    const uint32_t magnitude = static_cast<uint32_t>(parse_u64_auto_base(text, &end, 0));
    *cursor = end;
    if (value_out != nullptr) {
        *value_out = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
    }
    if (end == text) {
        return INT_ITEM_NONE;
    }
    if (*end == ',') {
        *cursor = end + 1;
        return INT_ITEM_COMMA;
    }
    if (*end == '-') {
        return INT_ITEM_RANGE;
    }
    return INT_ITEM_LAST;
}

// Values go to values[1] up to values[count - 1], and values[0] receives the item count. With
// count 0 the list is only counted, and values[0] serves as scratch space meanwhile.
const char *scan_int_list(const char *text, int32_t count, int32_t *values)
{
    const char *cursor = text;
    // 64 bits, so that a wide range in a long list can never wrap the slot index.
    int64_t i = 1;
    while (i < count || count == 0) {
        int32_t *slot = count == 0 ? &values[0] : &values[i];
        const int result = scan_int_item(&cursor, slot);
        if (result == INT_ITEM_NONE) {
            break;
        }
        if (result == INT_ITEM_RANGE) {
            ++cursor;
            const int32_t start = *slot;
            const int32_t upper = parse_s32_auto_base(cursor, nullptr, 0);
            // A descending range ends the scan before i advances, so its start is not counted.
            if (upper < start) {
                break;
            }
            // start .. upper - 1 here; upper itself is read again as the next item.
            int64_t stored = 0;
            for (int32_t v = start; v < upper && stored < count - i; ++v, ++stored) {
                values[i + stored] = v;
            }
            // For "1-3" at i = 1, the loop stores 1 and 2, i grows by 1 here and by 1 below, and
            // the 3 lands in values[3]. For "5-5" the two steps cancel, and the second 5
            // overwrites the first.
            i += (static_cast<int64_t>(upper) - start) - 1;
        }
        ++i;
        if (result == INT_ITEM_LAST) {
            break;
        }
    }
    values[0] = static_cast<int32_t>(static_cast<uint32_t>(i - 1));
    return cursor;
}

uint64_t parse_memory_size(const char *text, const char **end_out)
{
    const char *end;
    // Hexadecimal digits are taken before the suffix is looked at: "0x1E" is 30, while "16K" is 16
    // << 10 = 16384.
    uint64_t value = parse_u64_auto_base(text, &end, 0);
    unsigned shift = 0;
    switch (*end) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case 'P': case 'p': shift = 50; break;
    case 'E': case 'e': shift = 60; break;
    default: break;
    }
    if (shift != 0) {
        value <<= shift;
        ++end;
    }
    if (end_out != nullptr) {
        *end_out = end;
    }
    return value;
}
