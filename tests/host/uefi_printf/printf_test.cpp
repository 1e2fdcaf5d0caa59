// The bounded formatter: every edge of the conversion rules as one table, then its decimal and integer
// conversions checked against the C library on many values.
#include "uefi_stub/printf.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// A value other than zero, so that both a stray terminator and stray text show up against it.
constexpr unsigned char untouched = 0xAA;
// These bytes lie past the size handed to the formatter but inside the test's own vector, so an
// overrun shows up as a changed byte that can be compared, instead of undefined behaviour.
constexpr size_t guard = 16;

// One row of the table. The call is wrapped in a function so that a row can be run again with
// another buffer and another size, which the test of every size relies on.
struct format_case {
    const char *name;
    // Passed to the formatter as the buffer size, terminator included. It may be 0, in which case
    // nothing at all may be stored.
    uint32_t size;
    // Calls buffer_printf with the case's format and arguments.
    std::function<int32_t(char *, uint32_t)> call;
    // The bytes stored before the terminator (bytes that must stay untouched written as 0xAA).
    std::string stored;
    // The length of the whole output without its terminator, whatever the size. "abc%d" with 42
    // gives 5 even in a buffer of 4 that holds just "abc".
    int32_t count;
};

const uint64_t largest_u64 = 0xFFFFFFFFFFFFFFFFull;
// Written as a subtraction because 2 to the 63rd, the positive counterpart, does not fit in a
// signed 64-bit literal.
const int64_t smallest_i64 = -0x7FFFFFFFFFFFFFFFll - 1;

// One character of each UTF-8 length: 1, 2, 3 and 4 bytes, 10 in all. The last is a surrogate
// pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, encoded as F0 9F 98 80. Whole characters
// therefore end after 1, 3, 6 and 10 bytes, which is why a precision of 5 stores 3 bytes and a
// precision of 9 stores 6.
const char16_t wide_mixed[] = {u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
const std::string wide_mixed_utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
// A surrogate with no partner comes out as the replacement character. That takes 3 bytes, yet the
// rows for this string expect nothing at precision 3 and the replacement at precision 4: a high
// surrogate needs room for 4 bytes before it is converted.
const char16_t lone_high[] = {0xD800, 0};
const char16_t lone_low[] = {0xDC00, 0};
const char16_t high_then_letter[] = {0xD83D, u'x', 0};
// Five bytes of UTF-8, the last three being one character, so buffer sizes 4 and 5 end inside the
// euro sign and size 6 holds it with the terminator.
const char16_t ab_euro[] = {u'A', u'B', 0x20AC, 0};
const char16_t load_options[] = u"root=/dev/vda console=ttyAMA0 \u00e9t\u00e9 \u20ac";
const std::string load_options_utf8 = "root=/dev/vda console=ttyAMA0 \xC3\xA9t\xC3\xA9 \xE2\x82\xAC";
const std::string replacement = "\xEF\xBF\xBD";

// The lambda captures nothing, so a row may use constants and namespace-scope objects but no local
// variables. The arguments are evaluated anew at each call and reach the formatter with their own
// types, which must match the conversions in the format.
#define FMT(...) [](char *b, uint32_t n) { return buffer_printf(b, n, __VA_ARGS__); }

// Shared by the table test and the test of every size. The vector is built on the first call and
// then kept, so the reference stays valid for the whole run. Its rows copy the UTF-8 strings
// defined above, which must therefore be initialised before that first call.
const std::vector<format_case> &format_cases()
{
    // Each row gives a name, the buffer size, the call, the stored bytes and the count. Lengths
    // narrow the argument first: 511 is 0x1FF, so hhd keeps 0xFF and prints -1, and 0x18000 keeps
    // 0x8000, which hd prints as -32768. A precision turns the zero flag off: "%08.3x" of 0x1F is
    // "01f" padded with five spaces. Strings with embedded zeros need the s suffix, or they would
    // end at the first zero.
    static const std::vector<format_case> cases = {
        // Buffer sizes and the terminator.
        {"text then d", 64, FMT("abc%d", 42), "abc42", 5},
        {"cut to 4 bytes", 4, FMT("abc%d", 42), "abc", 5},
        {"size 0 stores nothing", 0, FMT("abc%d", 42), "", 5},
        {"size 1 stores the terminator", 1, FMT("abc%d", 42), "", 5},
        {"empty format", 8, FMT(""), "", 0},
        // Signs, widths and the zero and left flags.
        {"negative width 5", 64, FMT("%5d", -42), "  -42", 5},
        {"negative zero width 5", 64, FMT("%05d", -42), "-0042", 5},
        {"negative left zero width 5", 64, FMT("%-05d", -42), "-42  ", 5},
        {"plus", 64, FMT("%+d", 5), "+5", 2},
        {"space", 64, FMT("% d", 5), " 5", 2},
        {"plus wins over space", 64, FMT("% +d", 5), "+5", 2},
        {"plus zero width 5", 64, FMT("%+05d", 5), "+0005", 5},
        {"plus width 6 precision 3", 64, FMT("%+6.3d", 5), "  +005", 6},
        {"plus ignored by u", 64, FMT("%+u", 5), "5", 1},
        {"i is d", 64, FMT("%i", -7), "-7", 2},
        // Zero and precision 0.
        {"zero", 64, FMT("%d", 0), "0", 1},
        {"zero precision 0", 64, FMT("%.0d", 0), "", 0},
        {"zero precision given as dot", 64, FMT("[%.d]", 0), "[]", 2},
        {"zero width 5 precision 0", 64, FMT("%5.0d", 0), "     ", 5},
        // Lengths.
        {"hhd of 511", 64, FMT("%hhd", 511), "-1", 2},
        {"hhu of 511", 64, FMT("%hhu", 511), "255", 3},
        {"hd of 0x18000", 64, FMT("%hd", 0x18000), "-32768", 6},
        {"hu of 0x18000", 64, FMT("%hu", 0x18000), "32768", 5},
        {"hhx of 0x1AB", 64, FMT("%hhx", 0x1AB), "ab", 2},
        {"ld of the smallest long", 64, FMT("%ld", -0x7FFFFFFFl - 1), "-2147483648", 11},
        {"llu of the largest", 64, FMT("%llu", largest_u64), "18446744073709551615", 20},
        {"lld of the smallest", 64, FMT("%lld", smallest_i64), "-9223372036854775808", 20},
        {"llo of the largest", 64, FMT("%llo", largest_u64), "1777777777777777777777", 22},
        {"llx of the largest", 64, FMT("%llx", largest_u64), "ffffffffffffffff", 16},
        {"ll then int", 64, FMT("%llu %d", 1ull << 32, 7), "4294967296 7", 12},
        // The alternate flag.
        {"alternate x of 0", 64, FMT("%#x", 0), "0x0", 3},
        {"alternate x precision 0 of 0", 64, FMT("%#.0x", 0), "", 0},
        {"alternate o of 8", 64, FMT("%#o", 8), "010", 3},
        {"alternate o of 0", 64, FMT("%#o", 0), "0", 1},
        {"alternate o precision 0 of 0", 64, FMT("%#.0o", 0), "0", 1},
        {"alternate o precision 3 of 8", 64, FMT("%#.3o", 8), "010", 3},
        {"alternate ignored by d", 64, FMT("%#d", 8), "8", 1},
        {"x zero width 8", 64, FMT("%08x", 0x1F), "0000001f", 8},
        {"x alternate zero width 8", 64, FMT("%#08x", 0x1F), "0x00001f", 8},
        {"x alternate width 8", 64, FMT("%#8x", 0x1F), "    0x1f", 8},
        {"x zero width 8 precision 3", 64, FMT("%08.3x", 0x1F), "     01f", 8},
        {"x left alternate width 6", 64, FMT("%-#6x", 0x1F), "0x1f  ", 6},
        {"X alternate", 64, FMT("%#X", 0x1F), "0X1F", 4},
        // Pointers.
        {"p", 64, FMT("%p", reinterpret_cast<void *>(0x1234)), "00001234", 8},
        {"p alternate", 64, FMT("%#p", reinterpret_cast<void *>(0x1234)), "0x00001234", 10},
        {"p precision 2", 64, FMT("%.2p", reinterpret_cast<void *>(0x1234)), "1234", 4},
        {"p width 10", 64, FMT("%10p", reinterpret_cast<void *>(0x1234)), "  00001234", 10},
        {"p zero width 10", 64, FMT("%010p", reinterpret_cast<void *>(0x1234)), "0000001234", 10},
        {"p ignores the length", 64, FMT("%llp|%d", reinterpret_cast<void *>(0xABCDEF01), 3), "abcdef01|3", 10},
        // Widths and precisions from arguments.
        {"star width -5", 64, FMT("%*d", -5, 42), "42   ", 5},
        {"star precision -1 keeps zero", 64, FMT("%05.*d", -1, 42), "00042", 5},
        {"star precision 3", 64, FMT("%05.*d", 3, 42), "  042", 5},
        {"star width and precision", 64, FMT("%*.*u|", 6, 4, 7u), "  0007|", 7},
        // Characters.
        {"c width 5", 64, FMT("%5c", 'A'), "    A", 5},
        {"c left width 5", 64, FMT("%-5c", 'A'), "A    ", 5},
        {"c zero width 5", 64, FMT("%05c", 'A'), "    A", 5},
        {"c of 0 is stored and counted", 64, FMT("x%cy", 0), "x\0y"s, 3},
        {"c takes the low byte", 64, FMT("%c", 0x141), "A", 1},
        {"c ignores the precision", 64, FMT("%.0c", 'A'), "A", 1},
        // 8-bit strings.
        {"s of NULL", 64, FMT("%s", nullptr), "(null)", 6},
        {"s precision 5 of NULL", 64, FMT("[%.5s]", nullptr), "[]", 2},
        {"s precision 6 of NULL", 64, FMT("%.6s", nullptr), "(null)", 6},
        {"s width 10 of NULL", 64, FMT("%10s", nullptr), "    (null)", 10},
        {"ls of NULL", 64, FMT("%ls", nullptr), "(null)", 6},
        {"s precision 3", 64, FMT("%.3s", "abcdef"), "abc", 3},
        {"s zero width 5", 64, FMT("%05s", "ab"), "   ab", 5},
        {"s left width 4", 64, FMT("%-4s|", "ab"), "ab  |", 5},
        {"s precision reads no further", 64, FMT("%.2s", "ab"), "ab", 2},
        {"hhs is s", 64, FMT("%hhs", "ab"), "ab", 2},
        // UTF-16 strings and characters.
        {"ls mixed", 64, FMT("%ls", wide_mixed), wide_mixed_utf8, 10},
        {"ls precision 3", 64, FMT("%.3ls", wide_mixed), wide_mixed_utf8.substr(0, 3), 3},
        {"ls precision 5 keeps whole characters", 64, FMT("%.5ls", wide_mixed), wide_mixed_utf8.substr(0, 3), 3},
        {"ls precision 9", 64, FMT("%.9ls", wide_mixed), wide_mixed_utf8.substr(0, 6), 6},
        {"ls precision 10", 64, FMT("%.10ls", wide_mixed), wide_mixed_utf8, 10},
        {"ls width 12", 64, FMT("%12ls", wide_mixed), "  " + wide_mixed_utf8, 12},
        {"ls left width 12", 64, FMT("%-12ls|", wide_mixed), wide_mixed_utf8 + "  |", 13},
        {"ls lone high precision 3", 64, FMT("[%.3ls]", lone_high), "[]", 2},
        {"ls lone high precision 4", 64, FMT("%.4ls", lone_high), replacement, 3},
        {"ls high then letter", 64, FMT("%ls", high_then_letter), replacement + "x", 4},
        {"ls lone low", 64, FMT("%ls", lone_low), replacement, 3},
        {"lc of a high surrogate", 64, FMT("%lc", 0xD800), replacement, 3},
        {"lc of 0", 64, FMT("[%lc]", 0), "[]", 2},
        {"lc of e acute", 64, FMT("%lc", 0xE9), "\xC3\xA9", 2},
        {"lc width 4", 64, FMT("%4lc", 0x20AC), " \xE2\x82\xAC", 4},
        {"ls does not cut the euro sign", 5, FMT("%ls", ab_euro), "AB\0\xAA"s, 5},
        {"ls cut after a whole character", 4, FMT("%ls", ab_euro), "AB\0"s, 5},
        {"ls character just fits", 6, FMT("%ls", ab_euro), "AB\xE2\x82\xAC", 5},
        {"command line from load options", 1024, FMT("%.*ls", static_cast<int>(load_options_utf8.size()), load_options),
         load_options_utf8, static_cast<int32_t>(load_options_utf8.size())},
        // Unknown conversions end the formatting before their '%'.
        {"unknown conversion k", 64, FMT("ab%kcd", 1), "ab", 2},
        {"length then unknown", 64, FMT("ab%lzcd", 1), "ab", 2},
        {"percent ends the format", 64, FMT("ab%"), "ab", 2},
        {"flag between percents", 64, FMT("ab%-%cd"), "ab", 2},
        {"width between percents", 64, FMT("ab%5%cd"), "ab", 2},
        {"star width consumed then unknown", 64, FMT("ab%*k", 3), "ab", 2},
        {"double percent", 64, FMT("a%%b%d", 1), "a%b1", 4},
        {"double percent counted when cut", 2, FMT("%%%%%%"), "%", 3},
        {"hl is no length", 64, FMT("a%hld", 1), "a", 1},
        {"lll is no length", 64, FMT("a%llld", 1ll), "a", 1},
    };
    return cases;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// message, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const format_case &c, std::ostream *os) { *os << c.name; }

class format_table : public testing::TestWithParam<format_case> {};

// Checks the whole memory block after a call: the stored text, the terminator and the bytes that
// must not have changed.
TEST_P(format_table, stores_and_counts)
{
    const format_case &c = GetParam();
    // The buffer and its guard are one block, filled beforehand, so a single scan covers both the
    // unused part of the buffer and the bytes beyond it.
    std::vector<unsigned char> memory(c.size + guard, untouched);
    char *buffer = reinterpret_cast<char *>(memory.data());

    EXPECT_EQ(c.call(buffer, c.size), c.count);

    std::string expected = c.stored;
    // With size 0 there is no room even for a terminator. The expected string then stays empty and
    // the scan below demands that the entire block is unchanged.
    if (c.size != 0)
        expected.push_back('\0');
    // Comes before the comparison because that reads this many bytes out of the block. A row whose
    // stored text is too long for its size by more than the guard stops here.
    ASSERT_LE(expected.size(), memory.size());
    // Compared by length and not as a C string, so zeros inside the output count. For "AB" and a
    // euro sign in 5 bytes the expected block is A, B, 0, 0xAA, 0: a zero follows the last whole
    // character, another sits in the last byte of the buffer, and the byte between them is left
    // alone.
    EXPECT_EQ(std::string(buffer, expected.size()), expected);
    // Starts right after the terminator, not at the end of the buffer. For "abc42" in 64 bytes it
    // covers bytes 6 to 79, so padding the rest of the buffer with zeros would fail as well.
    for (size_t k = expected.size(); k < memory.size(); k++)
        ASSERT_EQ(memory[k], untouched) << "byte " << k << " written";
}

INSTANTIATE_TEST_SUITE_P(buffer_printf, format_table, testing::ValuesIn(format_cases()),
                         [](const testing::TestParamInfo<format_case> &info) {
                             // A test name may not hold spaces or punctuation, so these become
                             // underscores. Row names must still differ afterwards: "a-b" and "a
                             // b" would both become "a_b", and GoogleTest refuses duplicate names.
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// Any buffer size gives the same count, and the stored text (up to its first zero) is a prefix of the whole
// output that ends at a whole character, with nothing written at or past the size.
TEST(buffer_printf, every_size_stores_a_prefix_of_the_whole_output)
{
    for (const format_case &c : format_cases()) {
        // Exactly the count plus the terminator, so this first call cuts nothing. If the row's
        // count were too small the assertion on the next line would stop the test before the
        // reference text is used.
        std::vector<char> whole(c.count + 1);
        ASSERT_EQ(c.call(whole.data(), c.count + 1), c.count) << c.name;
        // Runs from no buffer at all to one that just holds the whole output. The sizes written in
        // the table play no part here.
        for (uint32_t size = 0; size <= static_cast<uint32_t>(c.count) + 1; size++) {
            std::vector<unsigned char> memory(size + guard, untouched);
            char *buffer = reinterpret_cast<char *>(memory.data());
            ASSERT_EQ(c.call(buffer, size), c.count) << c.name << " size " << size;
            // Checks the guard alone. Inside the buffer a cut output may leave both zeros and
            // untouched bytes behind its text, and the table rows pin those down.
            for (size_t k = size; k < memory.size(); k++)
                ASSERT_EQ(memory[k], untouched) << c.name << " size " << size << " byte " << k;
            if (size == 0)
                continue;
            // Bounded by the size, so a missing terminator gives the size itself and fails the
            // next assertion instead of running on into the guard. For the row that stores a zero
            // character the text ends there, and just "x" is compared.
            size_t stored = strnlen(buffer, size);
            ASSERT_LT(stored, size) << c.name << " size " << size << ": not terminated";
            ASSERT_EQ(std::string(buffer, stored), std::string(whole.data(), stored)) << c.name << " size " << size;
            // The first byte of the whole output that was not stored. If it has the form 10xxxxxx,
            // the cut fell inside a character. For "AB" and a euro sign in 4 bytes, 2 are stored
            // and the next is 0xE2, which passes; storing 3 would leave 0x82, which fails. The
            // index is in range because the stored length is below the size, which is at most the
            // count plus one.
            unsigned char next = static_cast<unsigned char>(whole[stored]);
            ASSERT_TRUE((next & 0xC0) != 0x80) << c.name << " size " << size << ": character cut";
        }
    }
}

// Outputs of 2^31 bytes and more: the count stays at the largest int32 and nothing is stored outside the
// buffer, before or after it, however far the position runs. What is stored is the case's head, then blanks.
TEST(buffer_printf, outputs_beyond_the_largest_int32_stay_in_the_buffer)
{
    constexpr int32_t widest = 0x7FFFFFFF;
    const char16_t e_acute[] = {0x00E9, 0};
    const struct {
        const char *name;
        std::function<int32_t(char *, uint32_t)> call;
        std::string head = "";
    } cases[] = {
        {"2^31 + 4 bytes", [](char *b, uint32_t n) { return buffer_printf(b, n, "%*c%*c", widest, 'a', 5, 'b'); }},
        {"a two-byte character from 2^32 - 2",
         [&](char *b, uint32_t n) { return buffer_printf(b, n, "%*c%*c%ls", widest, 'a', widest, 'b', e_acute); }},
        {"text from 2^32",
         [](char *b, uint32_t n) { return buffer_printf(b, n, "%*c%*c%*cxyz", widest, 'a', widest, 'b', 2, 'c'); }},
        {"a wide character from 2^32",
         [](char *b, uint32_t n) { return buffer_printf(b, n, "%*c%*c%*c%lc", widest, 'a', widest, 'b', 2, 'c',
                                                         0x20AC); }},
        // The magnitude of the smallest int32 does not fit an int32: the field is as wide as the largest.
        {"a star width of the smallest int32 pads on the right",
         [](char *b, uint32_t n) { return buffer_printf(b, n, "%*c", -widest - 1, 'a'); }, "a"},
    };
    constexpr uint32_t size = 16;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> memory(guard + size + guard, untouched);
        char *buffer = reinterpret_cast<char *>(memory.data() + guard);
        EXPECT_EQ(c.call(buffer, size), widest);
        EXPECT_EQ(std::string(buffer, size), c.head + std::string(size - 1 - c.head.size(), ' ') + '\0');
        for (size_t k = 0; k < guard; k++) {
            ASSERT_EQ(memory[k], untouched) << "byte " << k << " before the buffer written";
            ASSERT_EQ(memory[guard + size + k], untouched) << "byte " << k << " after the buffer written";
        }
    }
}

// Builds a real argument list from its own variable arguments, as a wrapper around the formatter
// would. After the call the list is only passed to va_end, because its position is no longer
// defined once another function has read from it.
int32_t via_vprintf(char *buffer, uint32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t count = buffer_vprintf(buffer, size, format, args);
    va_end(args);
    return count;
}

// Mixes a pointer, a 32-bit and a 64-bit argument, so taking one with the wrong width would be
// likely to spoil those after it. The count is 3 + 1 + 6 + 1 + 2 = 13.
TEST(buffer_vprintf, takes_a_caller_argument_list)
{
    char buffer[32];
    EXPECT_EQ(via_vprintf(buffer, sizeof buffer, "%s=%#x %lld", "key", 0xbeefu, -5ll), 13);
    EXPECT_STREQ(buffer, "key=0xbeef -5");
}

// Values that exercise every base-10000 group and the carries between them.
std::vector<uint64_t> decimal_probe_values()
{
    std::vector<uint64_t> values;
    // Each value that fits in a single group of four digits.
    for (uint64_t v = 0; v < 10000; v++)
        values.push_back(v);
    // A fixed xorshift sequence, so a failing value comes back on the next run. The start must not
    // be zero, since shifts and exclusive-ors would keep it at zero for ever.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int k = 0; k < 20000; k++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The shift spreads the values over all magnitudes. Shift 0 keeps the full 64 bits, up to
        // 20 digits, while shift 63 leaves just 0 or 1.
        values.push_back(x >> (k % 64));
    }
    // Values around each power of two. At bit 0 the one below is 0, and at bit 63 the one above
    // still fits, so nothing wraps.
    for (int bit = 0; bit < 64; bit++) {
        uint64_t power = 1ull << bit;
        values.push_back(power);
        values.push_back(power - 1);
        values.push_back(power + 1);
    }
    // The bound stops the loop when the power reaches 10 to the 19th. One more multiplication by
    // 10 would overflow 64 bits and the loop would go on with wrong values.
    for (uint64_t power = 10; power < 10000000000000000000ull; power *= 10) {
        values.push_back(power);
        values.push_back(power - 1);
    }
    values.push_back(10000000000000000000ull);
    values.push_back(largest_u64);
    return values;
}

TEST(buffer_printf, decimal_matches_the_c_library)
{
    // Room for the longest decimal, 20 characters, and its terminator.
    char ours[32];
    char theirs[32];
    for (uint64_t v : decimal_probe_values()) {
        buffer_printf(ours, sizeof ours, "%llu", v);
        std::snprintf(theirs, sizeof theirs, "%" PRIu64, v);
        ASSERT_STREQ(ours, theirs) << v;
        // The same bits read as signed, so the upper half of the values tests negative numbers:
        // the largest unsigned value becomes -1 and 2 to the 63rd becomes the smallest.
        buffer_printf(ours, sizeof ours, "%lld", static_cast<int64_t>(v));
        std::snprintf(theirs, sizeof theirs, "%" PRId64, static_cast<int64_t>(v));
        ASSERT_STREQ(ours, theirs) << v;
    }
}

// Where the rules agree with C (not for "%#x" of 0, which gives 0x0 here), every combination of flags, width
// and precision gives what the C library gives.
TEST(buffer_printf, integer_fields_match_the_c_library)
{
    // The lists multiply to 12 * 4 * 6 * 10 * 10 = 28800 combinations, less the 216 left out
    // below. A new entry must have a result that the C standard defines, or the two sides may
    // differ without either being wrong.
    const char *flag_sets[] = {"", "-", "0", "+", " ", "#", "-+", "0+", "0 ", "-#", "0#", "+ "};
    const char *widths[] = {"", "1", "5", "12"};
    const char *precisions[] = {"", ".", ".0", ".1", ".3", ".8"};
    const char *conversions[] = {"d", "u", "o", "x", "X", "hhd", "hu", "lld", "llx", "llo"};
    // 7 and 8 lie on either side of a new octal digit. The last value needs more than 32 bits; the
    // int conversions get its low half, 0x90ABCDEF, which is negative as an int.
    const int64_t values[] = {0, 1, 7, 8, -1, -42, 0x1F, 123456789, -0x7FFFFFFFll - 1, 0x1234567890ABCDEFll};
    char format[32];
    char ours[64];
    char theirs[64];
    for (const char *flags : flag_sets)
        for (const char *width : widths)
            for (const char *precision : precisions)
                for (const char *conversion : conversions)
                    for (int64_t value : values) {
                        // Goes by the first letter, so anything in the list that starts with l is
                        // passed as 64 bits. Adding a single-l conversion would need a case of its
                        // own.
                        bool is_ll = conversion[0] == 'l';
                        char last = conversion[strlen(conversion) - 1];
                        if (value == 0 && strchr(flags, '#') && (last == 'x' || last == 'X'))
                            continue;
                        // Pastes the pieces in the order the format grammar demands: percent,
                        // flags, width, precision, length and letter, for example "%0+12.3lld".
                        std::snprintf(format, sizeof format, "%%%s%s%s%s", flags, width, precision, conversion);
                        int32_t count;
                        int expected;
                        if (is_ll) {
                            count = buffer_printf(ours, sizeof ours, format, value);
                            expected = std::snprintf(theirs, sizeof theirs, format, value);
                        } else {
                            // The narrowing is needed because a variable argument has to have the
                            // type its conversion reads. The h and hh conversions take an int too
                            // and shorten it themselves.
                            int narrow = static_cast<int>(value);
                            count = buffer_printf(ours, sizeof ours, format, narrow);
                            expected = std::snprintf(theirs, sizeof theirs, format, narrow);
                        }
                        ASSERT_STREQ(ours, theirs) << format << " of " << value;
                        // The returned length is compared as well as the text, since the two could
                        // go wrong separately.
                        ASSERT_EQ(count, expected) << format << " of " << value;
                    }
}

} // namespace
