// Graphics output selection: which output is chosen, which mode each request sets, the messages of requests
// that cannot be met, the mode list with its key wait, what reaches the display-info record and what is
// released on every road; and the key wait itself.
#include "uefi_stub/graphics_output.h"

#include "fake_gop.h"
#include "uefi_fake/fake_firmware.h"
#include "uefi_stub/console.h"
#include "uefi_stub/graphics_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using fake::Service;
using fake::FakeGop;
using fake::Info;
using fake::mode_info;
using fake::masks_16;
using fake::masks_24;
// Every test leaves the request and the log level as it found them.
class GraphicsOutput : public ::testing::Test {
protected:
    // Saves both globals and clears the request, so a test that sets none starts from an empty
    // one. The log level is not reset here, only restored afterwards.
    void SetUp() override
    {
        saved_request = g_graphics_request;
        saved_level = g_console_log_level;
        g_graphics_request = {};
    }
    // Runs even when a test ends early on a fatal assertion, so a changed request or level cannot
    // leak into the next test.
    void TearDown() override
    {
        g_graphics_request = saved_request;
        g_console_log_level = saved_level;
    }

    graphics_request saved_request{};
    int32_t saved_level = 0;
};

// Only its address matters: it is a non-null interface to install under the console GUID.
int console_marker = 0;

// The graphics protocol creates the handle and the console GUID is then added to the same one,
// which is how an output becomes recognisable as the console's.
EFI_HANDLE add_output(fake::FakeFirmware &firmware, FakeGop &gop, bool console)
{
    EFI_HANDLE handle = firmware.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
    if (console)
        firmware.install_protocol(handle, console_output_handle_guid, &console_marker);
    return handle;
}

// One output per (current format, console GUID on the handle) pair, in handle order; output i has a single mode,
// current, 100 * (i + 1) pixels wide and 50 high.
std::vector<std::unique_ptr<FakeGop>> add_outputs(fake::FakeFirmware &firmware,
                                                  const std::vector<std::pair<UINT32, bool>> &outputs)
{
    std::vector<std::unique_ptr<FakeGop>> gops;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const UINT32 width = static_cast<UINT32>(100 * (i + 1));
        gops.push_back(
            std::make_unique<FakeGop>(std::vector<Info>{mode_info(width, 50, outputs[i].first, masks_24)}, 0));
        add_output(firmware, *gops.back(), outputs[i].second);
    }
    return gops;
}

// As the boot sequence asks: the size query with an empty buffer, then the selection.
EFI_STATUS select(fake::FakeFirmware &firmware, display_info_record *record)
{
    EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    UINTN size = 0;
    // With no buffer and size 0 the firmware answers EFI_BUFFER_TOO_SMALL and stores the number of
    // bytes needed, which the selection takes as its buffer size.
    EXPECT_EQ(firmware.boot_services()->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    return select_graphics_output(record, guid, size);
}

// Compares the record byte by byte, so a write to any field is noticed without naming the fields.
bool is_zero(const display_info_record &record)
{
    static const display_info_record zero{};
    return std::memcmp(&record, &zero, sizeof record) == 0;
}

graphics_request by_number(UINT32 mode)
{
    graphics_request r{};
    r.kind = GRAPHICS_REQUEST_BY_NUMBER;
    r.mode = mode;
    return r;
}

// The defaults leave format and depth open: with depth 0 a mode of any depth matches.
graphics_request by_resolution(UINT32 width, UINT32 height, INT32 format = GRAPHICS_FORMAT_ANY, UINT8 depth = 0)
{
    graphics_request r{};
    r.kind = GRAPHICS_REQUEST_BY_RESOLUTION;
    r.width = width;
    r.height = height;
    r.format = format;
    r.depth = depth;
    return r;
}

graphics_request of_kind(UINT32 kind)
{
    graphics_request r{};
    r.kind = kind;
    return r;
}

TEST_F(GraphicsOutput, TheFirstUsableOutputOnTheConsoleHandleElseTheFirstUsableOne)
{
    struct Case {
        const char *name;
        std::vector<std::pair<UINT32, bool>> outputs; // current format, console GUID on the handle
        UINT16 chosen_width;                          // output i has a current mode 100 * (i + 1) wide
    };
    const std::vector<Case> cases = {
        {"only the second on the console handle", {{0, false}, {1, true}}, 200},
        {"neither on the console handle", {{1, false}, {0, false}}, 100},
        {"both on the console handle", {{2, true}, {0, true}}, 100},
        {"a PixelBltOnly output is passed over, console or not", {{3, true}, {0, false}, {0, true}}, 300},
        {"an unknown format is not usable", {{7, false}, {1, false}}, 200},
        {"a format at or above 0x80000000 reads as negative: usable", {{0x80000000u, false}, {1, false}}, 100},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware firmware;
        std::vector<std::unique_ptr<FakeGop>> gops = add_outputs(firmware, c.outputs);
        display_info_record chosen{};
        EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

        EXPECT_EQ(select_graphics_output(&chosen, guid, c.outputs.size() * sizeof(EFI_HANDLE)), EFI_SUCCESS)
            << c.name;

        EXPECT_EQ(chosen.width, c.chosen_width) << c.name;
        EXPECT_EQ(chosen.height, 50) << c.name;
        EXPECT_TRUE(firmware.pool_blocks().empty()) << c.name;
        EXPECT_EQ(firmware.console_utf8(), "") << c.name;
    }
}

TEST_F(GraphicsOutput, NoUsableOutputIsNotFoundAndLeavesTheRecordAlone)
{
    // Mode 1 of this output would be usable, but an output is judged by its current mode alone;
    // the empty query and set lists below show that no other mode is tried to rescue it.
    FakeGop blt(std::vector<Info>{mode_info(800, 600, PixelBltOnly), mode_info(640, 480, 0)}, 0);
    FakeGop other(std::vector<Info>{mode_info(800, 600, PixelBltOnly)}, 0);
    fake::FakeFirmware firmware;
    add_output(firmware, blt, true);
    add_output(firmware, other, false);
    g_graphics_request = of_kind(GRAPHICS_REQUEST_AUTO);

    display_info_record record{};

    EXPECT_EQ(select(firmware, &record), EFI_NOT_FOUND);

    EXPECT_TRUE(is_zero(record));
    EXPECT_TRUE(blt.queried.empty());
    EXPECT_TRUE(blt.set_calls.empty());
    EXPECT_TRUE(firmware.pool_blocks().empty());
    EXPECT_EQ(firmware.console_utf8(), "");
}

TEST_F(GraphicsOutput, TheHandleBufferCannotBeHad)
{
    struct Case {
        const char *name;
        Service failing;
        EFI_STATUS status;
        UINTN size_bias; // bytes the caller's size falls short of the firmware's answer
    };
    // Service::Count stands for no injected failure. In the last case the caller's size is one
    // handle short, 2 * sizeof(EFI_HANDLE) less one, so the listing itself answers
    // EFI_BUFFER_TOO_SMALL.
    const std::vector<Case> cases = {
        {"pool refused", Service::AllocatePool, EFI_OUT_OF_RESOURCES, 0},
        {"listing refused", Service::LocateHandle, EFI_DEVICE_ERROR, 0},
        {"an output appeared since the size query", Service::Count, EFI_BUFFER_TOO_SMALL, sizeof(EFI_HANDLE)},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware own;
        FakeGop first(std::vector<Info>{mode_info(800, 600, 0)}, 0);
        FakeGop second(std::vector<Info>{mode_info(1024, 768, 0)}, 0);
        own.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &first.protocol);
        own.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &second.protocol);
        if (c.failing != Service::Count)
            own.fail_call(c.failing, 1, c.status);
        display_info_record untouched{};
        EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

        EXPECT_EQ(select_graphics_output(&untouched, guid, 2 * sizeof(EFI_HANDLE) - c.size_bias), c.status)
            << c.name;

        EXPECT_TRUE(is_zero(untouched)) << c.name;
        EXPECT_TRUE(own.pool_blocks().empty()) << c.name;
        // The handle buffer is freed once it has been obtained, also when the listing fails; after
        // a refused allocation there is nothing to free.
        EXPECT_EQ(own.calls(Service::FreePool), c.failing == Service::AllocatePool ? 0u : 1u) << c.name;
        EXPECT_EQ(own.console_utf8(), "") << c.name;
    }
}

TEST_F(GraphicsOutput, OnlyTheHandlesTheListingFilledAreWalked)
{
    // Outputs that went away between the size query and the listing: the listing fills fewer slots than the
    // buffer holds, and behind them lie the handles of the outputs it no longer lists, then bytes that are no
    // handle at all. Each unlisted output is usable and on a console handle, so it would win if walked.
    class ShrinkingFirmware : public fake::FakeFirmware {
    public:
        size_t listed = 0;
        std::vector<EFI_HANDLE> filled;
        EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *size,
                                EFI_HANDLE *buffer) override
        {
            const UINTN room = *size;
            EFI_STATUS status = FakeFirmware::LocateHandle(type, guid, key, size, buffer);
            if (buffer == nullptr || status != EFI_SUCCESS)
                return status;
            for (UINTN slot = *size / sizeof(EFI_HANDLE); slot < room / sizeof(EFI_HANDLE); ++slot)
                std::memset(&buffer[slot], 0xA5, sizeof(EFI_HANDLE));
            filled.assign(buffer, buffer + listed);
            *size = listed * sizeof(EFI_HANDLE);
            return status;
        }
        EFI_STATUS HandleProtocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface) override
        {
            if (std::find(filled.begin(), filled.end(), handle) == filled.end())
                ADD_FAILURE() << "walked past the listed handles to " << handle;
            return FakeFirmware::HandleProtocol(handle, guid, interface);
        }
    };
    struct Case {
        const char *name;
        std::vector<std::pair<UINT32, bool>> outputs; // current format, console GUID; the first `listed` listed
        size_t listed;
        size_t room;         // handles the caller's buffer holds
        UINT16 chosen_width; // output i has a current mode 100 * (i + 1) wide
    };
    const std::vector<Case> cases = {
        {"one of two listed", {{0, false}, {0, true}}, 1, 3, 100},
        {"two of three listed, the first unusable", {{3, true}, {1, false}, {2, true}}, 2, 4, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShrinkingFirmware firmware;
        firmware.listed = c.listed;
        std::vector<std::unique_ptr<FakeGop>> gops = add_outputs(firmware, c.outputs);
        display_info_record chosen{};
        EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

        EXPECT_EQ(select_graphics_output(&chosen, guid, c.room * sizeof(EFI_HANDLE)), EFI_SUCCESS);

        EXPECT_EQ(chosen.width, c.chosen_width);
        EXPECT_TRUE(firmware.pool_blocks().empty());
        EXPECT_EQ(firmware.console_utf8(), "");
    }
}

// The mode requests on one output whose modes are:
//   0: 1024x768 PixelBitMask, depth 24     1: 800x600 rgb (current)     2: 1024x768 rgb
//   3: 640x480 PixelBltOnly                4: 800x600 bgr               5: 1280x720 PixelBitMask, depth 16
//   6: 800x600 bgr                         7: does not answer QueryMode
std::vector<Info> test_modes()
{
    // Mode 7 has the largest area of all, so an automatic choice that failed to pass over
    // unanswering modes would show up at once.
    return {mode_info(1024, 768, PixelBitMask, masks_24), mode_info(800, 600, 0),
            mode_info(1024, 768, 0),                      mode_info(640, 480, PixelBltOnly),
            mode_info(800, 600, 1),                       mode_info(1280, 720, PixelBitMask, masks_16),
            mode_info(800, 600, 1),                       mode_info(1600, 1200, 0)};
}

TEST_F(GraphicsOutput, EachRequestSetsItsModeOrKeepsTheCurrentOne)
{
    struct Case {
        const char *name;
        graphics_request request;
        std::vector<UINT32> set_calls;
        std::string console;
        bool queries; // whether any mode is queried
    };
    const std::string error = "EFI stub: ERROR: ";
    // Mode numbers run from 0 to 7, so 8 is the first invalid one and is refused without a query.
    // Format 1 at 1024x768 finds nothing because modes 0 and 2 are bit mask and rgb. Auto takes
    // mode 5: 1280 * 720 = 921600 pixels against 1024 * 768 = 786432, although its depth is only
    // 16.
    const std::vector<Case> cases = {
        {"none", of_kind(GRAPHICS_REQUEST_NONE), {}, "", false},
        {"an unknown kind", of_kind(9), {}, "", false},
        {"the current mode by number", by_number(1), {}, "", false},
        {"another mode by number", by_number(2), {2}, "", true},
        {"MaxMode by number", by_number(8), {}, error + "Requested mode is invalid\r\n", false},
        {"a huge mode number", by_number(0xFFFFFFFF), {}, error + "Requested mode is invalid\r\n", false},
        {"a mode that does not answer", by_number(7), {}, error + "Couldn't get mode information\r\n", true},
        {"a PixelBltOnly mode by number", by_number(3), {}, error + "Invalid PixelFormat\r\n", true},
        {"the current resolution, though modes 4 and 6 match too", by_resolution(800, 600), {}, "", false},
        {"the current resolution in another format: the lower of 4 and 6", by_resolution(800, 600, 1), {4}, "",
         true},
        {"a resolution in any format and depth: the lowest match", by_resolution(1024, 768), {0}, "", true},
        {"a resolution in format rgb", by_resolution(1024, 768, 0), {2}, "", true},
        {"a resolution of depth 32", by_resolution(1024, 768, -1, 32), {2}, "", true},
        {"a resolution of depth 24: the bit span of the masks", by_resolution(1024, 768, -1, 24), {0}, "", true},
        {"a resolution only a PixelBltOnly mode has", by_resolution(640, 480), {},
         error + "Couldn't find requested mode\r\n", true},
        {"a resolution only an unanswering mode has", by_resolution(1600, 1200), {},
         error + "Couldn't find requested mode\r\n", true},
        {"a depth no mode of that resolution has", by_resolution(1024, 768, 1, 0), {},
         error + "Couldn't find requested mode\r\n", true},
        {"auto: the largest area, and at equal area the greater depth", of_kind(GRAPHICS_REQUEST_AUTO), {5}, "",
         true},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware own;
        FakeGop gop(test_modes(), 1);
        gop.unqueryable = {7};
        own.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
        g_graphics_request = c.request;
        display_info_record filled{};
        EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

        // A request that cannot be met is reported on the console but is no failure of the
        // selection: the output still has its current mode, so the result stays EFI_SUCCESS.
        EXPECT_EQ(select_graphics_output(&filled, guid, sizeof(EFI_HANDLE)), EFI_SUCCESS) << c.name;

        EXPECT_EQ(gop.set_calls, c.set_calls) << c.name;
        // Requests answered by the current mode, and numbers out of range, must be settled without
        // any QueryMode call.
        EXPECT_EQ(gop.queried.empty(), !c.queries) << c.name;
        EXPECT_EQ(own.console_utf8(), c.console) << c.name;
        // The record is compared with the mode in force after the call, which is still mode 1
        // wherever no mode was set.
        const Info &now = gop.modes[gop.mode.Mode];
        EXPECT_EQ(filled.width, now.HorizontalResolution) << c.name;
        EXPECT_EQ(filled.height, now.VerticalResolution) << c.name;
        EXPECT_EQ(filled.base_low, 0x80000000u) << c.name;
        EXPECT_TRUE(own.pool_blocks().empty()) << c.name;
    }
}

TEST_F(GraphicsOutput, AutoComparesAreaBeforeDepthAndKeepsTheCurrentModeOnATie)
{
    struct Case {
        const char *name;
        std::vector<Info> modes;
        UINT32 current;
        std::vector<UINT32> set_calls;
    };
    const Info bitmask_1024_24 = mode_info(1024, 768, PixelBitMask, masks_24);
    const Info rgb_1024 = mode_info(1024, 768, 0);
    const Info bgr_1024 = mode_info(1024, 768, 1);
    const Info bitmask_1280_24 = mode_info(1280, 720, PixelBitMask, masks_24);
    // Area decides first: 921600 pixels at depth 24 beat 786432 at depth 32. In the third case
    // modes 0 and 2 tie with each other and both beat the current 640x480, so the lower number is
    // set. In the last case the larger mode is PixelBltOnly and the current one stays.
    const std::vector<Case> cases = {
        {"depth 32 beats depth 24 at 1024x768", {bitmask_1024_24, rgb_1024}, 0, {1}},
        {"1280x720 of depth 24 beats 1024x768 of depth 32", {rgb_1024, bitmask_1280_24}, 0, {1}},
        {"a full tie keeps the current mode", {rgb_1024, bgr_1024}, 1, {}},
        {"a tie among the others goes to the lower number",
         {rgb_1024, mode_info(640, 480, 0), bgr_1024}, 1, {0}},
        {"an unusable larger mode does not count",
         {mode_info(1920, 1080, PixelBltOnly), mode_info(640, 480, 0)}, 1, {}},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware own;
        FakeGop gop(c.modes, c.current);
        own.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
        g_graphics_request = of_kind(GRAPHICS_REQUEST_AUTO);
        display_info_record filled{};

        EXPECT_EQ(select_graphics_output(&filled, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)),
                  EFI_SUCCESS)
            << c.name;

        // Keeping the current mode means no SetMode call at all, not a call with the same number.
        EXPECT_EQ(gop.set_calls, c.set_calls) << c.name;
        EXPECT_EQ(own.console_utf8(), "") << c.name;
        EXPECT_TRUE(own.pool_blocks().empty()) << c.name;
    }
}

TEST_F(GraphicsOutput, ARefusedModeChangeIsReportedAndTheRecordDescribesTheModeInForce)
{
    FakeGop gop(test_modes(), 1);
    // Mode 2 is valid and answers its query, so the request gets as far as SetMode and fails only
    // there.
    gop.set_mode_status = EFI_DEVICE_ERROR;
    fake::FakeFirmware firmware;
    display_info_record record{};
    add_output(firmware, gop, false);
    g_graphics_request = by_number(2);

    EXPECT_EQ(select(firmware, &record), EFI_SUCCESS);

    // The fake notes the attempt although it refuses it.
    EXPECT_EQ(gop.set_calls, std::vector<UINT32>{2});
    EXPECT_EQ(firmware.console_utf8(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    // These are the values of mode 1, not of the requested 1024x768: the record must describe what
    // the screen really shows.
    EXPECT_EQ(record.width, 800);
    EXPECT_EQ(record.height, 600);
    EXPECT_EQ(record.depth, 32);
    // The line length counts the whole scan line, 16 pixels longer than the picture, at four bytes
    // a pixel: 816 * 4 = 3264.
    EXPECT_EQ(record.line_length, (800 + 16) * 4);
    EXPECT_EQ(record.video_type, display_info_video_type);
    EXPECT_TRUE(firmware.pool_blocks().empty());
}

TEST_F(GraphicsOutput, TheRecordDescribesTheNewlySetMode)
{
    FakeGop gop(test_modes(), 1);
    fake::FakeFirmware firmware;
    display_info_record record{};
    add_output(firmware, gop, true);
    // Mode 5 is the only one of this resolution, so the 16-bit masks end up in the record.
    g_graphics_request = by_resolution(1280, 720);

    EXPECT_EQ(select(firmware, &record), EFI_SUCCESS);

    EXPECT_EQ(gop.set_calls, std::vector<UINT32>{5});
    EXPECT_EQ(record.width, 1280);
    EXPECT_EQ(record.height, 720);
    EXPECT_EQ(record.depth, 16);
    // 1296 pixels of two bytes make 2592 bytes a line, and 720 such lines give the 1866240 bytes
    // expected as the size.
    EXPECT_EQ(record.line_length, (1280 + 16) * 2);
    // The red mask 0xf800 has five bits set, the lowest of them bit 11.
    EXPECT_EQ(record.red_size, 5);
    EXPECT_EQ(record.red_position, 11);
    EXPECT_EQ(record.size, static_cast<UINT32>((1280 + 16) * 2 * 720));
}

// The heading counts mode 7, but the list has no line for it because its query fails. Mode 6 is
// shown as xxx and unusable, since the test gives it an unknown format. Bit mask modes show their
// depth where the others show a format name.
const char *const mode_list_text = "Available graphics modes are 0-7\r\n"
                                   "  * = current mode\r\n"
                                   "  - = unusable mode\r\n"
                                   "Mode   0   : Resolution 1024x768-24\r\n"
                                   "Mode   1 * : Resolution 800x600-rgb\r\n"
                                   "Mode   2   : Resolution 1024x768-rgb\r\n"
                                   "Mode   3  -: Resolution 640x480-blt\r\n"
                                   "Mode   4   : Resolution 800x600-bgr\r\n"
                                   "Mode   5   : Resolution 1280x720-16\r\n"
                                   "Mode   6  -: Resolution 800x600-xxx\r\n"
                                   "\r\nPress any key to continue (or wait 10 seconds)\r\n";

TEST_F(GraphicsOutput, TheModeListShowsEveryAnsweringModeAndWaitsForAKey)
{
    struct Case {
        const char *name;
        bool key_waiting;
        bool no_console_input;
        std::string after_list;
        // Time in microseconds: 10000000 is the full ten seconds, expected both when the timer
        // runs out and when a plain stall replaces the wait.
        UINT64 stalled;
    };
    const std::vector<Case> cases = {
        {"a key ends the wait at once", true, false, "", 0},
        {"no key: the ten seconds run out", false, false, "", 10000000},
        {"no console input: reported, then a ten-second stall", false, true,
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n", 10000000},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware own;
        std::vector<Info> modes = test_modes();
        // An unknown format must be listed as unusable rather than left out, unlike a mode that
        // does not answer.
        modes[6].PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7);
        FakeGop gop(modes, 1);
        gop.unqueryable = {7};
        own.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
        if (c.key_waiting)
            own.queue_key({0, u'x'});
        if (c.no_console_input)
            own.system_table()->ConIn = nullptr;
        g_console_log_level = console_log_level_quiet; // the list prints at every level
        g_graphics_request = of_kind(GRAPHICS_REQUEST_LIST);
        display_info_record filled{};

        EXPECT_EQ(select_graphics_output(&filled, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)),
                  EFI_SUCCESS)
            << c.name;

        // The whole console text is compared, so the order is checked too: the list first, then
        // any message about the missing input.
        EXPECT_EQ(own.console_utf8(), std::string(mode_list_text) + c.after_list) << c.name;
        EXPECT_EQ(own.stalled_microseconds(), c.stalled) << c.name;
        // Listing only shows the modes; the current one, 800 pixels wide, is kept and described in
        // the record.
        EXPECT_TRUE(gop.set_calls.empty()) << c.name;
        EXPECT_EQ(filled.width, 800) << c.name;
        // Each timer event that was created is closed again. Without console input none is created
        // and both counts are 0.
        EXPECT_EQ(own.calls(Service::CreateEvent), own.calls(Service::CloseEvent)) << c.name;
        EXPECT_TRUE(own.pool_blocks().empty()) << c.name;
    }
}

TEST_F(GraphicsOutput, TheReadKeyMessageFollowsTheModeListAtTheDefaultLevel)
{
    // A single mode is the smallest list: MaxMode is 1, so the heading reads 0-0.
    FakeGop gop(std::vector<Info>{mode_info(800, 600, 0)}, 0);
    fake::FakeFirmware firmware;
    display_info_record record{};
    add_output(firmware, gop, false);
    firmware.system_table()->ConIn = nullptr;
    g_graphics_request = of_kind(GRAPHICS_REQUEST_LIST);

    EXPECT_EQ(select(firmware, &record), EFI_SUCCESS);

    EXPECT_EQ(firmware.console_utf8(), "Available graphics modes are 0-0\r\n"
                                       "  * = current mode\r\n"
                                       "  - = unusable mode\r\n"
                                       "Mode   0 * : Resolution 800x600-rgb\r\n"
                                       "\r\nPress any key to continue (or wait 10 seconds)\r\n"
                                       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
    EXPECT_EQ(firmware.stalled_microseconds(), 10000000u);
    // Without console input no timer is set up; the ten seconds come from the stall alone.
    EXPECT_EQ(firmware.calls(Service::CreateEvent), 0u);
    EXPECT_EQ(record.width, 800);
}

TEST(KeyWait, ResultsAndTheTimerClosedOnEveryRoadAfterItsCreation)
{
    struct Case {
        const char *name;
        bool key_waiting;
        Service failing;
        EFI_STATUS status;
        UINT64 stalled;
        unsigned close_calls;
        unsigned read_calls;
    };
    // Only a refused CreateEvent leads to no CloseEvent, as there is no event yet; each later
    // failure closes it once. The key is read only after the wait has succeeded, so a refused
    // timer or wait gives no read. When no key comes, the whole 2500000 microseconds pass and the
    // result is EFI_TIMEOUT.
    const std::vector<Case> cases = {
        {"a key waiting", true, Service::Count, EFI_SUCCESS, 0, 1, 1},
        {"no key", false, Service::Count, EFI_TIMEOUT, 2500000, 1, 0},
        {"timer event refused", true, Service::CreateEvent, EFI_OUT_OF_RESOURCES, 0, 0, 0},
        {"timer refused", true, Service::SetTimer, EFI_INVALID_PARAMETER, 0, 1, 0},
        {"wait refused", true, Service::WaitForEvent, EFI_UNSUPPORTED, 0, 1, 0},
        {"key read refused", true, Service::ReadKeyStroke, EFI_DEVICE_ERROR, 0, 1, 1},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware firmware;
        // The failure cases have a key waiting as well, so it is the injected failure and not a
        // missing key that ends the wait.
        if (c.key_waiting)
            firmware.queue_key({0x17, u'q'});
        if (c.failing != Service::Count)
            firmware.fail_call(c.failing, 1, c.status);
        EFI_INPUT_KEY key{};

        EXPECT_EQ(wait_for_key_or_timeout(2500000, &key), c.status) << c.name;

        EXPECT_EQ(firmware.stalled_microseconds(), c.stalled) << c.name;
        EXPECT_EQ(firmware.calls(Service::CloseEvent), c.close_calls) << c.name;
        EXPECT_EQ(firmware.calls(Service::ReadKeyStroke), c.read_calls) << c.name;
        // The key is specified only on success, so its contents are not looked at in the other
        // cases.
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(key.ScanCode, 0x17) << c.name;
            EXPECT_EQ(key.UnicodeChar, u'q') << c.name;
        }
    }
}

TEST(KeyWait, TheTimerRunsInHundredNanosecondUnitsBeyond32Bits)
{
    // Notes the arguments of SetTimer and passes them on, so the wait itself still runs as in the
    // plain fake.
    class TimerFirmware : public fake::FakeFirmware {
    public:
        UINT64 trigger = 0;
        // Starts as TimerCancel so that the TimerRelative expected below can only come from the
        // call.
        EFI_TIMER_DELAY type = TimerCancel;
        EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY t, UINT64 trigger_time) override
        {
            trigger = trigger_time;
            type = t;
            return FakeFirmware::SetTimer(event, t, trigger_time);
        }
    } firmware;
    EFI_INPUT_KEY key{};

    EXPECT_EQ(wait_for_key_or_timeout(0xFFFFFFFFu, &key), EFI_TIMEOUT);

    EXPECT_EQ(firmware.type, TimerRelative);
    // A microsecond is ten units of 100 ns. The product 42949672950 needs more than 32 bits; a
    // 32-bit multiplication would wrap to 0xFFFFFFF6 and cut the wait short.
    EXPECT_EQ(firmware.trigger, 0xFFFFFFFFull * 10);
}

TEST(KeyWait, NoConsoleInputIsUnsupportedWithoutAnyCall)
{
    fake::FakeFirmware firmware;
    firmware.system_table()->ConIn = nullptr;
    EFI_INPUT_KEY key{};

    EXPECT_EQ(wait_for_key_or_timeout(1000, &key), EFI_UNSUPPORTED);

    // The missing input is noticed before the first firmware call, so there is no event to close
    // and no time passes; the ten-second stall belongs to the mode list, not to the key wait.
    EXPECT_TRUE(firmware.call_log().empty());
}

} // namespace
