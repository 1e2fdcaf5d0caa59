// The command-line text routines: class table, tokenizer, list test, number and size parsers.
#include "uefi_stub/cmdline_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The ranges must join end to end from 0x00 to 0xFF, so each of the 256 bytes is compared exactly
// once and a byte with no class, such as 0x85, is checked as well.
TEST(CharClassTable, MatchesTheLatin1Ranges)
{
    struct Range {
        unsigned first;
        unsigned last;
        uint8_t bits;
    };
    // The bits add up: 'A' is 0x41, the upper-case bit 0x01 plus 0x40, which only A-F and a-f
    // carry. Decimal digits have just 0x04, so a test for hex digits needs both 0x04 and 0x40.
    const Range ranges[] = {
        {0x00, 0x08, 0x08}, {0x09, 0x0D, 0x28}, {0x0E, 0x1F, 0x08}, {0x20, 0x20, 0xA0}, {0x21, 0x2F, 0x10},
        {0x30, 0x39, 0x04}, {0x3A, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5A, 0x01}, {0x5B, 0x60, 0x10},
        {0x61, 0x66, 0x42}, {0x67, 0x7A, 0x02}, {0x7B, 0x7E, 0x10}, {0x7F, 0x7F, 0x08}, {0x80, 0x9F, 0x00},
        {0xA0, 0xA0, 0xA0}, {0xA1, 0xBF, 0x10}, {0xC0, 0xD6, 0x01}, {0xD7, 0xD7, 0x10}, {0xD8, 0xDE, 0x01},
        {0xDF, 0xF6, 0x02}, {0xF7, 0xF7, 0x10}, {0xF8, 0xFF, 0x02},
    };
    unsigned next = 0;
    for (const Range &r : ranges) {
        // Fatal on purpose: after a gap or overlap in the ranges, the comparisons that follow
        // would no longer cover each byte once.
        ASSERT_EQ(r.first, next);
        for (unsigned b = r.first; b <= r.last; ++b) {
            EXPECT_EQ(char_class_table[b], r.bits) << "byte 0x" << std::hex << b;
        }
        next = r.last + 1;
    }
    EXPECT_EQ(next, 256u);
}

TEST(SkipWhitespace, StopsAtTheFirstNonBlankOrTheTerminator)
{
    // Seven blanks come first, so the result is offset 7, the 'x'; the space after it must not be
    // reached.
    char text[] = " \t\r\n\v\f\xA0x y";
    EXPECT_EQ(skip_whitespace(text), text + 7);
    char blank[] = "  ";
    // The terminator is not a blank, so a line of nothing but blanks ends on it and not beyond.
    EXPECT_EQ(skip_whitespace(blank), blank + 2);
    char none[] = "\x85x";  // 0x85 has no class at all
    EXPECT_EQ(skip_whitespace(none), none);
}

using param = std::pair<std::string, std::optional<std::string>>;

// Walks a whole line the way the option parser does and collects its parameters.
std::vector<param> split_all(std::string line)
{
    // Exactly the line and its terminator, so that a step past either end is caught.
    std::vector<char> buffer(line.size() + 1, '\0');
    // Only the text is copied; the terminator is the zero the vector was filled with.
    std::copy(line.begin(), line.end(), buffer.begin());
    char *const first = buffer.data();
    char *const last = first + buffer.size() - 1;
    std::vector<param> params;
    char *p = skip_whitespace(first);
    // Blanks are skipped here only before the first parameter. After that split_next_param has to
    // step over the separators itself, because the loop recognises the end of the line by the
    // terminator alone.
    while (*p != '\0') {
        char *name;
        char *value;
        char *next = split_next_param(p, &name, &value);
        // The result must lie beyond p, or the loop would not advance, and may at most reach the
        // terminator.
        EXPECT_TRUE(next > p && next <= last);
        EXPECT_TRUE(name >= first && name <= last);
        EXPECT_TRUE(value == nullptr || (value >= first && value <= last));
        // A null value becomes nullopt, which keeps "x" (no value) apart from "x=" (an empty
        // value). The strings are copies, so they outlive the buffer.
        params.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        p = next;
    }
    return params;
}

TEST(SplitNextParam, CutsNamesAndValuesAndRemovesTheGroupingQuotes)
{
    const auto none = std::nullopt;
    struct Case {
        std::string line;
        std::vector<param> params;
    };
    // An opening quote at the start of the parameter or of its value is dropped, and its partner
    // only when it is the last character: "abc"def keeps the inner one. Quotes in the middle, as
    // in a"b c"d, protect the blank but stay in the text. An equals sign in first place belongs to
    // the name, so =x=y gives "=x" and "y".
    const Case cases[] = {
        {" name=value  x", {{"name", "value"}, {"x", none}}},
        {"name=\"v a l\"", {{"name", "v a l"}}},
        {"\"name=v a l\"", {{"name", "v a l"}}},
        {"name=\"abc\"def", {{"name", "abc\"def"}}},
        {"name=\"abc def x=1", {{"name", "abc def x=1"}}},
        {"a\"b c\"d", {{"a\"b c\"d", none}}},
        {"\"x\"=y", {{"x\"", "y"}}},
        {"=x=y", {{"=x", "y"}}},
        {"x==y", {{"x", "=y"}}},
        {"x=", {{"x", ""}}},
        {"x=\"\"", {{"x", ""}}},
        {"a= b", {{"a", ""}, {"b", none}}},
        {"\"", {{"", none}}},
        {"\"a", {{"a", none}}},
        {"\"\" b", {{"", none}, {"b", none}}},
        // A closing quote without an opening one stays.
        {"name=abc\"", {{"name", "abc\""}}},
        {"a=\"b\" c=\"d e\"", {{"a", "b"}, {"c", "d e"}}},
        {"a\tb\rc\xA0" "d\ne", {{"a", none}, {"b", none}, {"c", none}, {"d", none}, {"e", none}}},
        // 0xA0 separates even inside a UTF-8 character (U+00E0 is C3 A0).
        {"x\xC3\xA0y", {{"x\xC3", none}, {"y", none}}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(split_all(c.line), c.params) << "line [" << c.line << "]";
    }
}

// Tries each line of up to six characters from the five that steer the tokenizer: 1 + 5 + 25 + 125
// + 625 + 3125 + 15625 = 19531 lines. The bounds themselves are checked inside split_all.
TEST(SplitNextParam, EveryShortLineIsCutWithinItsBuffer)
{
    const std::string alphabet = "a=\" \t";
    std::vector<std::string> lines = {""};
    // The list grows while it is walked, hence the index instead of an iterator, which push_back
    // could invalidate.
    for (size_t start = 0; start < lines.size(); ++start) {
        // Lines are appended in order of length, so the first one of six characters means that all
        // shorter ones have been extended.
        if (lines[start].size() == 6) {
            break;
        }
        for (char c : alphabet) {
            lines.push_back(lines[start] + c);
        }
    }
    for (const std::string &line : lines) {
        size_t text_bytes = 0;
        for (const param &p : split_all(line)) {
            text_bytes += p.first.size() + (p.second ? p.second->size() : 0);
        }
        // Names and values are cut out of the line without overlap, so together they cannot be
        // longer than it: "a=" gives one byte out of two.
        EXPECT_LE(text_bytes, line.size()) << "[" << line << "]";
    }
}

TEST(SplitNextParam, AtTheTerminatorGivesAnEmptyNameAndTheSamePosition)
{
    char text[] = "";
    char *name = nullptr;
    // Starts non-null so that the null expected below proves that the function wrote it.
    char *value = text;
    EXPECT_EQ(split_next_param(text, &name, &value), text);
    EXPECT_EQ(name, text);
    EXPECT_EQ(value, nullptr);
}

TEST(OptionListContains, MatchesWholeElementsOnly)
{
    struct Case {
        const char *list;
        const char *item;
        int expected;
    };
    // An element has to equal the item from comma to comma. Blanks are not trimmed, case counts,
    // empty elements are passed over, and an element that merely ends in the item, such as the one
    // with the no_ prefix, is no match.
    const Case cases[] = {
        {"novamap,debug", "debug", 1},
        {"novamap,debug", "novamap", 1},
        {"novamap, debug", "debug", 0},
        {"debugx", "debug", 0},
        {"a,,debug", "debug", 1},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
        {"disable_early_pci_dma,no_disable_early_pci_dma", "disable_early_pci_dma", 1},
        {"DEBUG", "debug", 0},
        {"debug,", "debug", 1},
        {"deb", "debug", 0},
        {"", "debug", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(option_list_contains(c.list, c.item), c.expected) << c.list << " / " << c.item;
    }
}

TEST(ParseU64AutoBase, DetectsTheBaseAndStopsAtTheFirstNonDigit)
{
    struct Case {
        const char *text;
        unsigned base;
        uint64_t value;
        size_t consumed;
    };
    // Base 0 detects the base. "0x" without a hex digit behind it is read as octal 0 and consumes
    // one character, while an explicit base 16 consumes both. "08" stops at the 8, which is not
    // octal. 2^64 wraps to 0 with all 20 digits consumed. Letters count as digits only up to f:
    // "1fz" in base 20 is 1 * 20 + 15 = 35, and "zz" in base 36 consumes nothing.
    const Case cases[] = {
        {"0X1F", 0, 31, 4},
        {"0x1f", 0, 31, 4},
        {"007", 0, 7, 3},
        {"08", 0, 0, 1},
        {"0x", 0, 0, 1},
        {"0x1g", 0, 1, 3},
        {"0xg", 0, 0, 1},
        {"123abc", 0, 123, 3},
        {"18446744073709551615", 0, 0xFFFFFFFFFFFFFFFFull, 20},
        {"18446744073709551616", 0, 0, 20},
        {"", 0, 0, 0},
        {"-1", 0, 0, 0},
        {"0x", 16, 0, 2},
        {"0Xff", 16, 255, 4},
        {"ff", 16, 255, 2},
        {"0x10", 10, 0, 1},
        {"010", 10, 10, 3},
        {"19", 8, 1, 1},
        {"1fz", 20, 35, 2},
        {"zz", 36, 0, 0},
    };
    for (const Case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_u64_auto_base(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end, c.text + c.consumed) << c.text << " base " << c.base;
        // The end pointer is optional, and leaving it out must not change the value.
        EXPECT_EQ(parse_u64_auto_base(c.text, nullptr, c.base), c.value);
    }
}

TEST(ParseS32AutoBase, NegatesOneHyphenAndKeepsTheLow32Bits)
{
    struct Case {
        const char *text;
        int32_t value;
        size_t consumed;
    };
    // Only one hyphen is taken, so "--1" stops at the second with value 0, and a plus sign is no
    // digit. 4294967297 is 2^32 + 1, whose low 32 bits are 1; 2147483648 is 0x80000000, which
    // reads as INT32_MIN.
    const Case cases[] = {
        {"5", 5, 1},           {"-5", -5, 2},          {"-0x10", -16, 5},  {"+5", 0, 0},
        {"--1", 0, 1},         {"4294967297", 1, 10},  {"2147483648", INT32_MIN, 10},
        {"-2147483648", INT32_MIN, 11},
    };
    for (const Case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_s32_auto_base(c.text, &end, 0), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
    }
}

TEST(ScanIntItem, ReportsWhatFollowsTheNumber)
{
    struct Case {
        const char *text;
        int result;
        int32_t value;
        size_t cursor;
    };
    // A comma is consumed, so "12,3" leaves the cursor at 3, but the hyphen of a range is left for
    // the caller: "0x10-20" stops at 4. Empty text leaves the value at its preset 99, whereas ",2"
    // and "-" store 0.
    const Case cases[] = {
        {"12,3", INT_ITEM_COMMA, 12, 3},
        {"-12", INT_ITEM_LAST, -12, 3},
        {"0x10-20", INT_ITEM_RANGE, 16, 4},
        {"7 8", INT_ITEM_LAST, 7, 1},
        {",2", INT_ITEM_NONE, 0, 0},
        {"-", INT_ITEM_NONE, 0, 1},
        {"", INT_ITEM_NONE, 99, 0},
    };
    for (const Case &c : cases) {
        const char *cursor = c.text;
        int32_t value = 99;
        EXPECT_EQ(scan_int_item(&cursor, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(cursor, c.text + c.cursor) << c.text;
    }
    // Both a null text and a null value pointer are accepted; without a value pointer the item is
    // still scanned and classified.
    const char *null_text = nullptr;
    EXPECT_EQ(scan_int_item(&null_text, nullptr), INT_ITEM_NONE);
    const char *text = "4,";
    EXPECT_EQ(scan_int_item(&text, nullptr), INT_ITEM_COMMA);
}

TEST(ScanIntList, ReadsValuesAndRanges)
{
    struct Case {
        const char *text;
        int32_t count;
        std::vector<int32_t> values;  // values[0] onward, as many as the case looks at
        size_t stopped_at;
    };
    // Slot 0 receives the number of values, so count slots hold count - 1 of them. The upper bound
    // of a range is read as the next item: "1-5" into three slots stores 1 and 2, counts 4 and
    // stops on the 5. With count 0 nothing is stored but the whole list is counted, so "1-3,8"
    // gives 4.
    const Case cases[] = {
        {"1-4,7", 10, {5, 1, 2, 3, 4, 7}, 5},
        {"5-2,9", 10, {0}, 2},
        {"3-3", 10, {1, 3}, 3},
        {"1,,2", 10, {1, 1, 0}, 2},
        {"1-5", 3, {4, 1, 2}, 2},
        {"1-3,8", 0, {4}, 5},
        {"-3--1", 10, {3, -3, -2, -1}, 5},
        {"1,2,3,4", 3, {2, 1, 2}, 4},
        {"", 10, {0}, 0},
        // A range far wider than the slots only counts.
        {"0-2147483647", 4, {2147483647, 0, 1, 2}, 2},
    };
    for (const Case &c : cases) {
        // Count 0 still needs one slot for the number found. The -99 filling shows which slots
        // were written, as with the 0 that the empty item of "1,,2" leaves in slot 2.
        std::vector<int32_t> slots(c.count == 0 ? 1 : c.count, -99);
        const char *stop = scan_int_list(c.text, c.count, slots.data());
        const std::vector<int32_t> seen(slots.begin(), slots.begin() + c.values.size());
        EXPECT_EQ(seen, c.values) << c.text << " count " << c.count;
        EXPECT_EQ(stop, c.text + c.stopped_at) << c.text << " count " << c.count;
    }
}

TEST(ParseMemorySize, ShiftsByTheSuffix)
{
    struct Case {
        const char *text;
        uint64_t value;
        size_t consumed;
    };
    // Each suffix shifts by a multiple of ten bits: 0x10k is 16 * 1024 = 16384. 16E is 2^4 * 2^60
    // = 2^64 and wraps to 0. X is consumed without a shift, and a suffix without digits is
    // consumed with value 0.
    const Case cases[] = {
        {"4k", 4096, 2},           {"4K", 4096, 2},          {"1G", 1ull << 30, 2},    {"1g", 1ull << 30, 2},
        {"3M", 3ull << 20, 2},     {"2T", 2ull << 40, 2},    {"1p", 1ull << 50, 2},    {"1E", 1ull << 60, 2},
        {"16X", 16, 2},            {"0x10k", 16384, 5},      {"16E", 0, 3},            {"512", 512, 3},
        {"k", 0, 1},
    };
    for (const Case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_memory_size(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
        EXPECT_EQ(parse_memory_size(c.text, nullptr), c.value) << c.text;
    }
}

}  // namespace
