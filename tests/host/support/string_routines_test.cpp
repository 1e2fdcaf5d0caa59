// The byte-wise routines against the C library's, case by case.
#include "support/string_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The C standard fixes just the sign of a comparison result, not its size, so results are reduced
// to -1, 0 or 1 before they are compared.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(StringRoutines, MemcpyAndMemsetTouchExactlyTheirRange)
{
    // The 0xAA filler shows any write outside the two ranges, bytes 3 to 7 and 10 to 12.
    std::vector<unsigned char> buf(16, 0xAA);
    const unsigned char src[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(support_memcpy(buf.data() + 3, src, 5), buf.data() + 3);
    // The fill value is cut to its low byte, so 0x1FF must store 0xFF.
    EXPECT_EQ(support_memset(buf.data() + 10, 0x1FF, 3), buf.data() + 10);
    const std::vector<unsigned char> want = {0xAA, 0xAA, 0xAA, 1, 2, 3, 4, 5, 0xAA, 0xAA, 0xFF, 0xFF, 0xFF,
                                             0xAA, 0xAA, 0xAA};
    EXPECT_EQ(buf, want);
    // A length of 0 must still return the destination.
    EXPECT_EQ(support_memcpy(buf.data(), src, 0), buf.data());
}

TEST(StringRoutines, MemmoveOverlapsBothWays)
{
    // Both directions overlap. With shift 3 the target starts inside the source, and a plain
    // forward copy would repeat 456; with shift -3 a backward copy would spoil the source instead.
    // Indices run from 1 to 14, within the 16 characters.
    for (int shift : {-3, -1, 0, 1, 3}) {
        std::string ours = "0123456789abcdef";
        std::string libc = ours;
        support_memmove(&ours[4 + shift], &ours[4], 8);
        std::memmove(&libc[4 + shift], &libc[4], 8);
        EXPECT_EQ(ours, libc) << "shift " << shift;
    }
}

TEST(StringRoutines, ComparisonsAgreeWithTheCLibrary)
{
    struct Case {
        const char *a;
        const char *b;
        size_t n;
    };
    // The 0x80 row needs bytes compared as unsigned: read as signed char it would sort below 0x01.
    // In the last row both strings end at the embedded zero, so x and y after it must not count.
    const Case cases[] = {
        {"", "", 0},       {"abc", "abc", 3},  {"abc", "abd", 3},  {"abd", "abc", 3}, {"ab", "abc", 3},
        {"abc", "ab", 3},  {"abc", "abd", 2},  {"\x80", "\x01", 1}, {"a\0x", "a\0y", 3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sign(support_strcmp(c.a, c.b)), sign(std::strcmp(c.a, c.b))) << c.a << " " << c.b;
        EXPECT_EQ(sign(support_strncmp(c.a, c.b, c.n)), sign(std::strncmp(c.a, c.b, c.n))) << c.a << " " << c.b;
        // Takes in the terminator of the shorter string and stays inside both. For ab and abc that
        // is 3 bytes, and the zero against c decides the result.
        size_t bytes = std::min(std::strlen(c.a), std::strlen(c.b)) + 1;
        EXPECT_EQ(sign(support_memcmp(c.a, c.b, bytes)), sign(std::memcmp(c.a, c.b, bytes))) << c.a;
    }
}

TEST(StringRoutines, LengthsAndSearches)
{
    EXPECT_EQ(support_strlen(""), 0u);
    EXPECT_EQ(support_strlen("tovak"), 5u);
    // The limit wins when it is shorter than the text, and the terminator wins otherwise.
    EXPECT_EQ(support_strnlen("tovak", 3), 3u);
    EXPECT_EQ(support_strnlen("tovak", 9), 5u);
    EXPECT_EQ(support_strnlen("tovak", 0), 0u);

    const char text[] = "a/b/c";
    EXPECT_EQ(support_memchr(text, '/', 5), text + 1);
    EXPECT_EQ(support_memchr(text, '/', 1), nullptr);
    // A length of 6 includes the terminator, which can be searched for like any other byte; the
    // same holds for support_strrchr below.
    EXPECT_EQ(support_memchr(text, 0, 6), text + 5);
    EXPECT_EQ(support_strrchr(text, '/'), text + 3);
    EXPECT_EQ(support_strrchr(text, 'x'), nullptr);
    EXPECT_EQ(support_strrchr(text, '\0'), text + 5);

    const char hay[] = "initrd=a initrd=b";
    EXPECT_EQ(support_strstr(hay, "initrd="), hay);
    // The first equals sign, at offset 6, is followed by a, so the search has to go on after a
    // partial match to reach offset 15.
    EXPECT_EQ(support_strstr(hay, "=b"), hay + 15);
    EXPECT_EQ(support_strstr(hay, ""), hay);
    EXPECT_EQ(support_strstr(hay, "dtb="), nullptr);
    // The text ends in the middle of the match, which must count as not found.
    EXPECT_EQ(support_strstr("ab", "abc"), nullptr);
}

} // namespace
