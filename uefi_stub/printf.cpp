// Bounded printf-style formatting: see printf.h.
//
// One conversion specification is '%', flags, width, precision, length and the conversion character. Every byte
// of the output goes through output_cursor::put, which stores it only below the buffer's size and counts it
// either way, so the result is the length the whole output needs.
#include "uefi_stub/printf.h"

#include "support/string_routines.h"

namespace {

constexpr int32_t no_precision = -1;
constexpr int32_t largest_int32 = 0x7FFFFFFF;

// Flags of one conversion: the five of the format, then two set by the conversion itself.
constexpr uint32_t flag_left = 1u << 0;
constexpr uint32_t flag_zero = 1u << 1;
constexpr uint32_t flag_plus = 1u << 2;
constexpr uint32_t flag_space = 1u << 3;
constexpr uint32_t flag_alternate = 1u << 4;
constexpr uint32_t flag_signed = 1u << 5;
constexpr uint32_t flag_lower_case = 1u << 6;

enum class length_modifier { none, hh, h, l, ll };

// The longest digit string: a 64-bit value in octal takes 22 digits (20 in decimal).
constexpr uint32_t digit_area_size = 22;

// The position counts in 64 bits: one conversion adds less than 2^32 bytes and a format has fewer than 2^32
// conversions, so it never wraps, and nothing is ever stored outside the buffer.
struct output_cursor {
    char *buffer;
    uint32_t size;
    uint64_t pos;

    void put(char c)
    {
        if (pos < size)
            buffer[pos] = c;
        pos++;
    }

    // Stores only the copies that fall below size; counts them all.
    void put_repeated(char c, int32_t count)
    {
        if (count <= 0)
            return;
        uint64_t end = pos + static_cast<uint32_t>(count);
        for (; pos < end && pos < size; pos++)
            buffer[pos] = c;
        pos = end;
    }

    // A UTF-8 character of 2 to 4 bytes is stored only when it fits whole with room for the terminator after
    // it; otherwise a zero byte takes its first position, so the stored text ends at a whole character.
    void put_multibyte(const char *bytes, uint32_t length)
    {
        if (pos + length < size) {
            for (uint32_t k = 0; k < length; k++)
                buffer[pos + k] = bytes[k];
        } else if (pos < size) {
            buffer[pos] = 0;
        }
        pos += length;
    }

    void terminate()
    {
        if (size != 0)
            buffer[pos < size - 1 ? pos : size - 1] = 0;
    }

    // The count returned: the whole output's length, kept at the largest int32 when it is longer.
    int32_t count() const
    {
        return pos > static_cast<uint64_t>(largest_int32) ? largest_int32 : static_cast<int32_t>(pos);
    }
};

// A width or precision at *cursor: a decimal number (kept at the largest int32 when its digits exceed it), or
// '*' for the next argument. Any other character gives 0 and is not consumed.
int32_t parse_format_number(const char **cursor, va_list *args)
{
    const char *p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*args, int);
    }
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        uint32_t digit = static_cast<uint32_t>(*p - '0');
        value = value > (static_cast<uint32_t>(largest_int32) - digit) / 10 ? static_cast<uint32_t>(largest_int32)
                                                                             : value * 10 + digit;
        p++;
    }
    *cursor = p;
    return static_cast<int32_t>(value);
}

// Writes the four decimal digits of value (below 10000), leading zeros included, in the four bytes before end.
// x / 10 is (x * 3277) >> 15, exact for every x below 10000.
void put_four_digits(char *end, uint32_t value)
{
    for (int k = 0; k < 4; k++) {
        uint32_t quotient = (value * 3277) >> 15;
        *--end = static_cast<char>('0' + (value - quotient * 10));
        value = quotient;
    }
}

// Writes value mod 10000 as four digits before end; returns value / 10000, the carry into the next group.
uint32_t put_base10000_group(char *end, uint32_t value)
{
    uint32_t carry = value / 10000;
    put_four_digits(end, value - carry * 10000);
    return carry;
}

// The decimal digits of value, ending at end, without any 64-bit division: the four 16-bit quarters are
// weighted by the base-10000 digits of 2^16 (6, 5536), 2^32 (42, 9496, 7296) and 2^48 (281, 4749, 7671, 656).
// Returns the number of digits, leading zeros dropped (0 for the value 0).
uint32_t put_decimal(char *end, uint64_t value)
{
    uint32_t q0 = static_cast<uint32_t>(value) & 0xFFFF;
    uint32_t q1 = static_cast<uint32_t>(value) >> 16;
    uint32_t q2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
    uint32_t q3 = static_cast<uint32_t>(value >> 32) >> 16;

    uint32_t carry = put_base10000_group(end, q0 + 5536 * q1 + 7296 * q2 + 656 * q3);
    carry = put_base10000_group(end - 4, carry + 6 * q1 + 9496 * q2 + 7671 * q3);
    carry = put_base10000_group(end - 8, carry + 42 * q2 + 4749 * q3);
    carry = put_base10000_group(end - 12, carry + 281 * q3);
    put_four_digits(end - 16, carry);

    uint32_t count = 20;
    while (count > 0 && end[-static_cast<int32_t>(count)] == '0')
        count--;
    return count;
}

// The digits of value in base 8 or 16, least significant first, ending at end. Returns their number.
uint32_t put_power_of_two(char *end, uint64_t value, uint32_t base, bool lower_case)
{
    const char *digit_chars = "0123456789ABCDEF";
    uint32_t count = 0;
    while (value != 0) {
        char digit = digit_chars[static_cast<uint32_t>(value) & (base - 1)];
        if (lower_case)
            digit = static_cast<char>(digit | 0x20);
        *--end = digit;
        count++;
        value = base == 16 ? value >> 4 : value >> 3;
    }
    return count;
}

// The pieces of one field, in the order they are written.
struct field_layout {
    int32_t width;
    int32_t field;     // body length plus leading zeros
    uint32_t flags;
    char sign;         // 0 for none
};

void put_field_start(output_cursor &out, const field_layout &layout, int32_t body_length)
{
    int32_t pad = layout.width - layout.field;
    if (!(layout.flags & flag_left))
        out.put_repeated(' ', pad);
    if (layout.sign)
        out.put(layout.sign);
    if (layout.flags & flag_alternate) {
        out.put('0');
        out.put((layout.flags & flag_lower_case) ? 'x' : 'X');
    }
    out.put_repeated('0', layout.field - body_length);
}

void put_field_end(output_cursor &out, const field_layout &layout)
{
    if (layout.flags & flag_left)
        out.put_repeated(' ', layout.width - layout.field);
}

uint64_t fetch_integer(va_list *args, length_modifier length, bool is_signed)
{
    if (is_signed) {
        int64_t value;
        switch (length) {
        case length_modifier::hh: value = static_cast<int8_t>(va_arg(*args, int)); break;
        case length_modifier::h: value = static_cast<int16_t>(va_arg(*args, int)); break;
        case length_modifier::l: value = va_arg(*args, long); break;
        case length_modifier::ll: value = va_arg(*args, long long); break;
        default: value = va_arg(*args, int); break;
        }
        return static_cast<uint64_t>(value);
    }
    switch (length) {
    case length_modifier::hh: return static_cast<uint8_t>(va_arg(*args, unsigned int));
    case length_modifier::h: return static_cast<uint16_t>(va_arg(*args, unsigned int));
    case length_modifier::l: return va_arg(*args, unsigned long);
    case length_modifier::ll: return va_arg(*args, unsigned long long);
    default: return va_arg(*args, unsigned int);
    }
}

void put_integer(output_cursor &out, uint64_t value, uint32_t base, uint32_t flags, int32_t width,
                 int32_t precision)
{
    field_layout layout{width, 0, flags, 0};
    if (flags & flag_signed) {
        if (static_cast<int64_t>(value) < 0) {
            value = 0 - value;
            layout.sign = '-';
        } else if (flags & flag_plus) {
            layout.sign = '+';
        } else if (flags & flag_space) {
            layout.sign = ' ';
        }
        if (layout.sign)
            layout.width--;
    }

    char digits[digit_area_size];
    char *end = digits + digit_area_size;
    uint32_t count = base == 10 ? put_decimal(end, value)
                                : put_power_of_two(end, value, base, (flags & flag_lower_case) != 0);
    int32_t digit_count = static_cast<int32_t>(count);

    // An absent precision asks for one digit, so 0 prints as "0" without a precision and as nothing with 0.
    int32_t minimum_digits = precision == no_precision ? 1 : precision;
    layout.field = digit_count > minimum_digits ? digit_count : minimum_digits;
    if (base == 8 && (layout.flags & flag_alternate)) {
        if (layout.field == digit_count)
            layout.field++;
        layout.flags &= ~flag_alternate;
    } else if (base == 16 && (layout.flags & flag_alternate) && layout.field > 0) {
        layout.width -= 2;
    } else {
        layout.flags &= ~flag_alternate;
    }
    if ((layout.flags & flag_zero) && layout.width > layout.field)
        layout.field = layout.width;

    put_field_start(out, layout, digit_count);
    for (const char *p = end - count; p < end; p++)
        out.put(*p);
    put_field_end(out, layout);
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The UTF-8 length of a UTF-16 string, taking whole characters only while they fit the budget. A high
// surrogate is taken only with room for 4 bytes, whether or not a low one follows.
uint32_t utf8_length_of(const char16_t *units, uint32_t budget)
{
    uint32_t total = 0;
    while (total < budget && *units != 0) {
        uint32_t unit = *units;
        if (is_high_surrogate(unit)) {
            if (!(total + 3 < budget))
                break;
            if (is_low_surrogate(units[1])) {
                total += 4;
                units += 2;
            } else {
                total += 3;
                units++;
            }
            continue;
        }
        uint32_t length = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (total + length > budget)
            break;
        total += length;
        units++;
    }
    return total;
}

// Writes the first byte_count bytes of the UTF-8 form of units (a count from utf8_length_of, so it ends at a
// whole character). Unpaired surrogates become U+FFFD.
void put_utf16_as_utf8(output_cursor &out, const char16_t *units, uint32_t byte_count)
{
    uint32_t written = 0;
    while (written < byte_count) {
        uint32_t code_point = *units++;
        if (code_point < 0x80) {
            out.put(static_cast<char>(code_point));
            written++;
            continue;
        }
        if (is_high_surrogate(code_point) && is_low_surrogate(*units)) {
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*units - 0xDC00u);
            units++;
        } else if (is_high_surrogate(code_point) || is_low_surrogate(code_point)) {
            code_point = 0xFFFD;
        }
        char bytes[4];
        uint32_t length;
        if (code_point < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
            length = 2;
        } else if (code_point < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
            length = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
            length = 4;
        }
        for (uint32_t k = 1; k < length; k++)
            bytes[k] = static_cast<char>(0x80 | ((code_point >> (6 * (length - 1 - k))) & 0x3F));
        out.put_multibyte(bytes, length);
        written += length;
    }
}

void put_text(output_cursor &out, const char *text, uint32_t flags, int32_t width, int32_t precision)
{
    uint32_t budget = precision == no_precision ? static_cast<uint32_t>(largest_int32)
                                                : static_cast<uint32_t>(precision);
    if (!text) {
        text = "(null)";
        if (budget < 6)
            budget = 0;
    }
    int32_t length = static_cast<int32_t>(SUPPORT_NAME(strnlen)(text, budget));
    field_layout layout{width, length, flags, 0};
    put_field_start(out, layout, length);
    for (int32_t k = 0; k < length; k++)
        out.put(text[k]);
    put_field_end(out, layout);
}

void put_wide_text(output_cursor &out, const char16_t *units, uint32_t flags, int32_t width, int32_t precision)
{
    uint32_t budget = precision == no_precision ? static_cast<uint32_t>(largest_int32)
                                                : static_cast<uint32_t>(precision);
    uint32_t length = utf8_length_of(units, budget);
    field_layout layout{width, static_cast<int32_t>(length), flags, 0};
    put_field_start(out, layout, static_cast<int32_t>(length));
    put_utf16_as_utf8(out, units, length);
    put_field_end(out, layout);
}

} // namespace

extern "C" int32_t buffer_vprintf(char *buffer, uint32_t size, const char *format, va_list arguments)
{
    va_list args;
    va_copy(args, arguments);
    output_cursor out{buffer, size, 0};

    while (*format) {
        if (*format != '%') {
            out.put(*format++);
            continue;
        }
        if (format[1] == '%') {
            out.put('%');
            format += 2;
            continue;
        }

        const char *p = format + 1;
        uint32_t flags = 0;
        for (;; p++) {
            if (*p == '-')
                flags |= flag_left;
            else if (*p == '0')
                flags |= flag_zero;
            else if (*p == '+')
                flags |= flag_plus;
            else if (*p == ' ')
                flags |= flag_space;
            else if (*p == '#')
                flags |= flag_alternate;
            else
                break;
        }

        int32_t width = parse_format_number(&p, &args);
        if (width < 0) {
            flags |= flag_left;
            width = width == -largest_int32 - 1 ? largest_int32 : -width;
        }

        int32_t precision = no_precision;
        if (*p == '.') {
            p++;
            precision = parse_format_number(&p, &args);
            if (precision < 0)
                precision = no_precision;
        }
        if ((flags & flag_left) || precision != no_precision)
            flags &= ~flag_zero;

        length_modifier length = length_modifier::none;
        if (*p == 'h') {
            p++;
            length = length_modifier::h;
            if (*p == 'h') {
                p++;
                length = length_modifier::hh;
            }
        } else if (*p == 'l') {
            p++;
            length = length_modifier::l;
            if (*p == 'l') {
                p++;
                length = length_modifier::ll;
            }
        }

        char conversion = *p;
        uint32_t base = 0;
        switch (conversion) {
        case 'd':
        case 'i':
            flags = (flags | flag_signed) & ~flag_alternate;
            base = 10;
            break;
        case 'u':
            flags &= ~flag_alternate;
            base = 10;
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= flag_lower_case;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'p':
            if (precision == no_precision)
                precision = 8;
            flags |= flag_lower_case;
            base = 16;
            break;
        case 'c':
        case 's':
            flags &= flag_left;
            break;
        default:
            // An unknown conversion, or the end of the format: nothing of this specification is written.
            out.terminate();
            va_end(args);
            return out.count();
        }
        format = p + 1;

        if (conversion == 'p') {
            uint64_t value = reinterpret_cast<uintptr_t>(va_arg(args, void *));
            put_integer(out, value, base, flags, width, precision);
        } else if (base != 0) {
            put_integer(out, fetch_integer(&args, length, (flags & flag_signed) != 0), base, flags, width,
                        precision);
        } else if (conversion == 'c') {
            int value = va_arg(args, int);
            if (length == length_modifier::l) {
                const char16_t units[2] = {static_cast<char16_t>(value), 0};
                put_wide_text(out, units, flags, width, no_precision);
            } else {
                field_layout layout{width, 1, flags, 0};
                put_field_start(out, layout, 1);
                out.put(static_cast<char>(value));
                put_field_end(out, layout);
            }
        } else if (length == length_modifier::l) {
            const char16_t *units = va_arg(args, const char16_t *);
            if (units)
                put_wide_text(out, units, flags, width, precision);
            else
                put_text(out, nullptr, flags, width, precision);
        } else {
            put_text(out, va_arg(args, const char *), flags, width, precision);
        }
    }

    out.terminate();
    va_end(args);
    return out.count();
}

extern "C" int32_t buffer_printf(char *buffer, uint32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t count = buffer_vprintf(buffer, size, format, args);
    va_end(args);
    return count;
}
