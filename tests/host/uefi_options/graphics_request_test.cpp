// The "video=efifb:" mode items and the request they leave behind.
#include "uefi_stub/graphics_request.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

// Runs efifb option values through parse_efifb_video_option and compares what it leaves in the
// global g_graphics_request with the request expected. The global outlives each parse, so it is
// cleared before each case and again at the end of a test. A second test feeds the parser many
// short texts in tightly sized heap blocks, and a third covers the prefix comparison begins_with.
// fields gathers the members into a tuple so that one check compares two whole requests.
auto fields(const graphics_request &r) { return std::make_tuple(r.kind, r.mode, r.height, r.format, r.depth); }

TEST(GraphicsRequest, LastRecognisedItemOverAllOptionsDecides)
{
    // The expected values also fix how numbers are read: mode=010 is octal and gives 8,
    // mode=0x100000005 keeps the low 32 bits and gives 5, and a depth of 280 keeps the low 8 bits
    // and gives 24.
    struct Case {
        std::vector<std::string> options;  // values after "efifb:", in command-line order
        graphics_request expected;         // {kind, mode or width, height, format, depth}
    };
    constexpr uint32_t none = GRAPHICS_REQUEST_NONE;
    constexpr uint32_t number = GRAPHICS_REQUEST_BY_NUMBER;
    constexpr uint32_t resolution = GRAPHICS_REQUEST_BY_RESOLUTION;
    constexpr uint32_t automatic = GRAPHICS_REQUEST_AUTO;
    constexpr uint32_t list = GRAPHICS_REQUEST_LIST;
    const Case cases[] = {
        {{""}, {none, {0}, 0, 0, 0}},
        {{"mode=3"}, {number, {3}, 0, 0, 0}},
        {{"mode=0x10"}, {number, {16}, 0, 0, 0}},
        {{"mode=010"}, {number, {8}, 0, 0, 0}},
        {{"mode="}, {number, {0}, 0, 0, 0}},
        {{"mode=,auto"}, {automatic, {0}, 0, 0, 0}},
        {{"mode=0x100000005"}, {number, {5}, 0, 0, 0}},
        {{"mode=3x"}, {none, {0}, 0, 0, 0}},
        {{"1024x768"}, {resolution, {1024}, 768, GRAPHICS_FORMAT_ANY, 0}},
        {{"1024x768-rgb"}, {resolution, {1024}, 768, GRAPHICS_FORMAT_RGB, 0}},
        {{"1024x768-bgr"}, {resolution, {1024}, 768, GRAPHICS_FORMAT_BGR, 0}},
        {{"1024x768-24"}, {resolution, {1024}, 768, GRAPHICS_FORMAT_ANY, 24}},
        {{"640x480-280"}, {resolution, {640}, 480, GRAPHICS_FORMAT_ANY, 24}},
        {{"1024x768-"}, {none, {0}, 0, 0, 0}},
        {{"1024X768"}, {none, {0}, 0, 0, 0}},
        {{"1024x"}, {none, {0}, 0, 0, 0}},
        {{"x768"}, {none, {0}, 0, 0, 0}},
        {{"1024x768-RGB"}, {none, {0}, 0, 0, 0}},
        {{"1024x768-rgbx"}, {none, {0}, 0, 0, 0}},
        {{"1024x768x"}, {none, {0}, 0, 0, 0}},
        {{"auto,list"}, {list, {0}, 0, 0, 0}},
        {{"list,auto"}, {automatic, {0}, 0, 0, 0}},
        {{"autox,list2"}, {none, {0}, 0, 0, 0}},
        {{"mode=2,bogus,800x600"}, {resolution, {800}, 600, GRAPHICS_FORMAT_ANY, 0}},
        {{",,auto,"}, {automatic, {0}, 0, 0, 0}},
        {{" auto"}, {none, {0}, 0, 0, 0}},
        // An item writes only its own fields; the rest keep what earlier items left.
        {{"1024x768-24,mode=3"}, {number, {3}, 768, GRAPHICS_FORMAT_ANY, 24}},
        {{"800x600-bgr,list"}, {list, {800}, 600, GRAPHICS_FORMAT_BGR, 0}},
        // Several options: the last recognised item wins; an option with nothing recognised changes nothing.
        {{"1024x768", "auto"}, {automatic, {1024}, 768, GRAPHICS_FORMAT_ANY, 0}},
        {{"auto", "mode=7", "bogus", ""}, {number, {7}, 0, 0, 0}},
        {{"list", "640x480-32"}, {resolution, {640}, 480, GRAPHICS_FORMAT_ANY, 32}},
    };
    for (const Case &c : cases) {
        // Cleared once per case and not per option, so that fields carry over within a case:
        // 1024x768 followed by auto must end as automatic with 1024 and 768 still in place.
        g_graphics_request = graphics_request{};
        std::string shown;
        for (const std::string &option : c.options) {
            parse_efifb_video_option(option.c_str());
            shown += "[" + option + "]";
        }
        EXPECT_EQ(fields(g_graphics_request), fields(c.expected)) << shown;
    }
    g_graphics_request = graphics_request{};
}

TEST(GraphicsRequest, EveryShortItemListIsReadWithinItsText)
{
    const char *const pieces[] = {"mode=", "0x1", "2", "x", "-", "rgb", ",", "auto"};
    std::vector<std::string> texts = {""};
    // Walks by index because push_back can move the vector's storage. The list grows breadth
    // first, so every list of up to three pieces is made before the cap stops the growth at 1 + 8
    // * 5000 = 40001 texts.
    for (size_t start = 0; start < texts.size(); ++start) {
        // Longer texts are kept but not extended, so no text exceeds 11 + 5 = 16 characters.
        if (texts[start].size() >= 12) {
            continue;
        }
        for (const char *piece : pieces) {
            texts.push_back(texts[start] + piece);
        }
        if (texts.size() > 40000) {
            break;
        }
    }
    for (const std::string &text : texts) {
        // A heap block of exactly the text and its terminator.
        std::vector<char> exact(text.begin(), text.end());
        // push_back may grow the block beyond what is needed, and shrink_to_fit asks for the
        // excess back. With spare room behind the terminator, a memory checker could miss a read
        // past the text.
        exact.push_back('\0');
        exact.shrink_to_fit();
        g_graphics_request = graphics_request{};
        parse_efifb_video_option(exact.data());
        EXPECT_LE(g_graphics_request.kind, uint32_t{GRAPHICS_REQUEST_LIST}) << text;
    }
    g_graphics_request = graphics_request{};
}

// A text equal to the prefix counts as a match and so does an empty prefix, while a text that ends
// before the prefix does must not match.
TEST(BeginsWith, ComparesThePrefixCaseSensitively)
{
    EXPECT_TRUE(begins_with("efifb:auto", "efifb:"));
    EXPECT_TRUE(begins_with("efifb:", "efifb:"));
    EXPECT_TRUE(begins_with("anything", ""));
    EXPECT_FALSE(begins_with("efifb", "efifb:"));
    EXPECT_FALSE(begins_with("EFIFB:auto", "efifb:"));
}

}  // namespace
