// The graphics step of the boot sequence: the display-info table exists at the hand-over only when an output
// was chosen, is removed at once when none can be, and is removed when the hand-over fails before
// ExitBootServices was called.
#include <gtest/gtest.h>

#include <vector>

#include "fake_gop.h"
#include "uefi_entry/entry_fixture.h"
#include "uefi_stub/boot_sequence.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/display_info.h"
#include "uefi_stub/graphics_request.h"

namespace {

const EFI_GUID display_guid = display_info_config_table_guid;
const EFI_GUID record_guid = PROCESSOR_STATE_CONFIG_TABLE_GUID;
const EFI_GUID memreserve_guid = MEMRESERVE_CONFIG_TABLE_GUID;

class BootSequenceGraphics : public UefiRoad {
protected:
    BootSequenceGraphics() { g_graphics_request = {}; }
    ~BootSequenceGraphics() override { g_graphics_request = {}; }

    EFI_STATUS run()
    {
        return stub_boot_sequence(fw_.image_handle(), &fw_.loaded_image(), 0x40208000, "");
    }
    // The GUIDs of the configuration-table calls, each with whether it installed (true) or removed a table.
    std::vector<std::pair<const char *, bool>> table_calls() const
    {
        std::vector<std::pair<const char *, bool>> calls;
        for (const fake::ConfigTableCall &c : fw_.configuration_table_calls()) {
            const char *name = efi_guid_equal(c.guid, display_guid)      ? "display"
                               : efi_guid_equal(c.guid, record_guid)     ? "processor"
                               : efi_guid_equal(c.guid, memreserve_guid) ? "memreserve"
                                                                         : "other";
            calls.emplace_back(name, c.table != nullptr);
        }
        return calls;
    }
};

using Calls = std::vector<std::pair<const char *, bool>>;

bool same(const Calls &a, const Calls &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::string(a[i].first) != b[i].first || a[i].second != b[i].second)
            return false;
    return true;
}

TEST_F(BootSequenceGraphics, NoGraphicsOutputMeansNoTableAndNoMessage)
{
    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    EXPECT_FALSE(g_handover.display_info_present);
    EXPECT_TRUE(same(table_calls(), {{"processor", true}, {"memreserve", true}}));
    EXPECT_EQ(fw_.console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n");
}

TEST_F(BootSequenceGraphics, AChosenOutputIsDescribedAtTheHandOverAndRemovedWhenItFails)
{
    fake::FakeGop gop(std::vector<fake::Info>{fake::mode_info(800, 600, 0), fake::mode_info(1024, 768, 1)}, 0);
    fw_.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
    g_graphics_request.kind = GRAPHICS_REQUEST_AUTO;

    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    EXPECT_EQ(gop.set_calls, std::vector<UINT32>{1});
    EXPECT_TRUE(g_handover.display_info_present);
    EXPECT_TRUE(same(table_calls(),
                     {{"processor", true}, {"display", true}, {"memreserve", true}, {"display", false}}));
    EXPECT_EQ(fw_.configuration_table(display_guid), nullptr);
    EXPECT_EQ(held_by_stub(fw_), "pool 2 blocks, 32 bytes; pages 0"); // the processor record and memreserve
}

TEST_F(BootSequenceGraphics, AfterExitBootServicesAFailedHandOverLeavesTheTable)
{
    fake::FakeGop gop(std::vector<fake::Info>{fake::mode_info(800, 600, 0)}, 0);
    fw_.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
    g_handover.exit_called = true;

    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    // No boot service may be used any more: no call after the hand-over, the table still installed.
    EXPECT_EQ(fw_.call_log().size(), g_handover.calls_before);
    EXPECT_NE(fw_.configuration_table(display_guid), nullptr);
}

TEST_F(BootSequenceGraphics, AnOutputThatCannotBeChosenLosesItsTableAtOnce)
{
    fake::FakeGop gop(std::vector<fake::Info>{fake::mode_info(800, 600, PixelBltOnly)}, 0);
    fw_.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);

    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    EXPECT_FALSE(g_handover.display_info_present);
    EXPECT_TRUE(same(table_calls(),
                     {{"processor", true}, {"display", true}, {"display", false}, {"memreserve", true}}));
    EXPECT_EQ(fw_.console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n");
}

} // namespace
