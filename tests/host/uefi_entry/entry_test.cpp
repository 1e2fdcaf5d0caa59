// The EFI entry: the system-table check, the loaded image, the command line and its options, the banner, the
// kernel region, and what each failure road gives back.
#include <gtest/gtest.h>

#include <string>

#include "entry_fixture.h"
#include "uefi_stub/boot_sequence.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/processor_access.h"
#include "uefi_stub/stub_options.h"

namespace {

using fake::Service;

const char banner[] = "EFI stub: Booting Tovak Kernel...\r\n";
const char mode_line[] = "EFI stub: Entering in SVC mode with MMU enabled\r\n";

class Entry : public UefiRoad {
protected:
    EFI_STATUS run() { return uefi_image_entry(fw_.image_handle(), fw_.system_table()); }
};

TEST_F(Entry, AWrongSignatureIsRefusedSilently)
{
    const uint64_t signatures[] = {0, EFI_SYSTEM_TABLE_SIGNATURE + 1, EFI_SYSTEM_TABLE_SIGNATURE ^ (1ull << 63),
                                   0x5453595320494248ull};
    for (uint64_t signature : signatures) {
        SCOPED_TRACE(signature);
        fw_.system_table()->Hdr.Signature = signature;
        g_system_table = nullptr;
        EXPECT_EQ(run(), EFI_INVALID_PARAMETER);
        EXPECT_EQ(g_system_table, fw_.system_table());  // kept before the test
        EXPECT_TRUE(fw_.call_log().empty());
        EXPECT_EQ(fw_.console_utf8(), "");
    }
}

TEST_F(Entry, NoSystemTableIsRefusedWithoutTouchingIt)
{
    EXPECT_EQ(uefi_image_entry(fw_.image_handle(), nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(g_system_table, nullptr);
    EXPECT_TRUE(fw_.call_log().empty());
    g_system_table = fw_.system_table();  // as the fake keeps it for the rest of the test
}

struct EarlyFailure {
    Service service;
    unsigned nth;
    const char16_t *load_options;
    EFI_STATUS status;
    const char *message;
};

TEST(EntryEarlyFailures, PrintTheirMessageReturnTheirStatusAndLeaveNothing)
{
    const EarlyFailure cases[] = {
        {Service::HandleProtocol, 1, u"", EFI_UNSUPPORTED, "ERROR: Failed to get loaded image protocol"},
        {Service::AllocatePool, 1, u"root=/dev/vda", EFI_OUT_OF_RESOURCES,
         "ERROR: getting command line via LOADED_IMAGE_PROTOCOL"},
        // The parser's private copy of the line.
        {Service::AllocatePool, 2, u"quiet root=/dev/vda", EFI_OUT_OF_RESOURCES, "ERROR: Failed to parse options"},
    };
    for (const EarlyFailure &c : cases) {
        SCOPED_TRACE(c.message);
        stub_globals_reset reset;
        fake::FakeFirmware fw;
        place_loaded_image(fw);
        fw.set_load_options(c.load_options);
        fw.fail_call(c.service, c.nth, c.status);
        EXPECT_EQ(uefi_image_entry(fw.image_handle(), fw.system_table()), c.status);
        EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: ") + c.message + "\r\n");
        EXPECT_EQ(held_by_stub(fw), "pool 0 blocks, 0 bytes; pages 0");
        EXPECT_EQ(g_handover.calls, 0);
    }
}

struct BannerCase {
    const char16_t *load_options;
    const char *console;
    const char *command_line;
};

TEST(EntryCommandLine, ReachesTheHandOverAndGovernsTheBanner)
{
    const std::string both = std::string(banner) + mode_line;
    const BannerCase cases[] = {
        {nullptr, both.c_str(), ""},
        {u"", both.c_str(), ""},
        {u"console=ttyAMA0 root=/dev/vda2", both.c_str(), "console=ttyAMA0 root=/dev/vda2"},
        {u"quiet console=ttyAMA0", "", "quiet console=ttyAMA0"},
        {u"efi=debug", nullptr, "efi=debug"},  // debug messages too: checked by prefix below
    };
    for (const BannerCase &c : cases) {
        SCOPED_TRACE(c.command_line);
        stub_globals_reset reset;
        fake::FakeFirmware fw;
        place_loaded_image(fw);
        if (c.load_options != nullptr)
            fw.set_load_options(c.load_options);
        EXPECT_EQ(uefi_image_entry(fw.image_handle(), fw.system_table()), EFI_LOAD_ERROR);
        if (c.console != nullptr)
            EXPECT_EQ(fw.console_utf8(), c.console);
        else
            EXPECT_EQ(fw.console_utf8().rfind(banner, 0), 0u);
        EXPECT_EQ(g_handover.calls, 1);
        EXPECT_EQ(g_handover.command_line, c.command_line);
    }
}

TEST_F(Entry, ANoVirtualMapOptionReachesTheHandOver)
{
    fw_.set_load_options(u"efi=novamap");
    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    EXPECT_EQ(g_no_virtual_map, 1);
}

TEST_F(Entry, AFailedKernelRegionStopsTheBoot)
{
    // Every allocation of pages is refused, so no fit is accepted.
    fw_.fail_calls_from(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run(), EFI_NOT_FOUND);
    EXPECT_EQ(fw_.console_utf8(), std::string(banner) +
                                      "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
                                      "EFI stub: ERROR: Failed to relocate kernel\r\n");
    EXPECT_EQ(held_by_stub(fw_), "pool 0 blocks, 0 bytes; pages 0");
}

TEST_F(Entry, ARefusedProcessorReleasesTheKernelRegion)
{
    fake_processor.id_mmfr0 = 3;
    EXPECT_EQ(run(), EFI_UNSUPPORTED);
    // After the banner and the kernel region's own messages, if any.
    std::string console = fw_.console_utf8();
    std::string tail = std::string(mode_line) + "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";
    EXPECT_EQ(console.rfind(banner, 0), 0u);
    ASSERT_GE(console.size(), tail.size());
    EXPECT_EQ(console.substr(console.size() - tail.size()), tail);
    EXPECT_EQ(g_handover.calls, 0);
    EXPECT_EQ(held_by_stub(fw_), "pool 0 blocks, 0 bytes; pages 0");
}

TEST_F(Entry, AFailedHandOverReleasesTheRegionAndReturnsItsStatus)
{
    g_handover.result = EFI_INVALID_PARAMETER;
    EXPECT_EQ(run(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(g_handover.calls, 1);
    // The 32 MiB region sat at a 2 MiB base + 0x3000 and the kernel address at the base + 0x8000.
    EXPECT_EQ(g_handover.kernel_address % 0x200000, 0x8000u);
    bool region_released = false;
    for (const fake::FreePagesCall &call : fw_.free_pages_calls())
        region_released |= call.address == g_handover.kernel_address - 0x5000 && call.pages == 8192;
    EXPECT_TRUE(region_released);
    // The CPU-state record and the memory-reservation table stay installed; the command line is given back.
    EXPECT_EQ(held_by_stub(fw_), "pool 2 blocks, 32 bytes; pages 0");
}

TEST_F(Entry, AHandOverThatFailedAfterExitBootServicesLeavesEverythingAsItIs)
{
    g_handover.result = EFI_LOAD_ERROR;
    g_handover.exit_called = true;
    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    EXPECT_EQ(g_handover.calls, 1);
    // No firmware call after the hand-over: beside the CPU-state record and the memory-reservation table, the
    // command line (one byte) and the 8192 pages of the region stay taken.
    EXPECT_EQ(fw_.call_log().size(), g_handover.calls_before);
    EXPECT_EQ(held_by_stub(fw_), "pool 3 blocks, 33 bytes; pages 8192");
}

}  // namespace
