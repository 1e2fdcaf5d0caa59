// The device-tree library's string-length guard: lengths inside the object, the halt when a string runs to
// the end of its object while the caller allows more, and the library's string-list routines behind it.
#include "support/string_guard.h"

#include "runtime/halt_recorder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libfdt.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr size_t unknown_size = static_cast<size_t>(-1);
const std::string overflow_halt = "\n\ndetected buffer overflow\n\n -- System halted";

TEST(GuardedStrnlen, LengthsInsideTheObjectAndTheHaltPastIt)
{
    struct Case {
        const char *name;
        std::string object;  // the whole object, terminator included where there is one
        size_t max;
        size_t object_size;
        int64_t length;  // -1: halts
    };
    const Case cases[] = {
        {"terminated early", std::string("abc\0defg", 8), 100, 8, 3},
        {"terminated in the last byte", std::string("abc\0", 4), 100, 4, 3},
        {"cut by max inside the object", "abcd", 2, 4, 2},
        {"unterminated, max is the object", "abcd", 4, 4, 4},
        {"max 0", "abcd", 0, 4, 0},
        {"object size not known", "abcd", 3, unknown_size, 3},
        {"unterminated, max one byte past the object", "abcd", 5, 4, -1},
        {"unterminated, no max", "abcd", unknown_size, 4, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The object alone in its own allocation: a read past it is reported by the address sanitizer.
        std::vector<char> object(c.object.begin(), c.object.end());
        if (c.length < 0) {
            EXPECT_EQ(transcript_of_halt([&] { guarded_strnlen(object.data(), c.max, c.object_size); }),
                      overflow_halt);
        } else {
            output_transcript().clear();
            EXPECT_EQ(guarded_strnlen(object.data(), c.max, c.object_size), static_cast<size_t>(c.length));
            EXPECT_EQ(output_transcript(), "");
        }
    }
}

TEST(GuardedStrnlen, TheStringListRoutinesOfTheTreeGoThroughIt)
{
    std::vector<char> tree(512);
    ASSERT_EQ(fdt_create_empty_tree(tree.data(), tree.size()), 0);
    const char list[] = "first\0second\0third";
    ASSERT_EQ(fdt_setprop(tree.data(), 0, "names", list, sizeof list), 0);
    EXPECT_EQ(fdt_stringlist_count(tree.data(), 0, "names"), 3);
    EXPECT_EQ(fdt_stringlist_search(tree.data(), 0, "names", "third"), 2);
    // A list whose last string is not terminated is refused by the library itself, without a halt.
    ASSERT_EQ(fdt_setprop(tree.data(), 0, "names", list, sizeof list - 1), 0);
    output_transcript().clear();
    EXPECT_EQ(fdt_stringlist_count(tree.data(), 0, "names"), -FDT_ERR_BADVALUE);
    EXPECT_EQ(output_transcript(), "");
}

} // namespace
