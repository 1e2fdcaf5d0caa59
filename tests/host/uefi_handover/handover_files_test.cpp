// The hand-over with the stub's own file loader: a "dtb=" file on the image's own volume is the tree the kernel
// gets, and a file that cannot be loaded or is cut short fails the boot with nothing left behind.
#include <gtest/gtest.h>

extern "C" {
#include <libfdt.h>
}

#include "handover_fixture.h"
#include "uefi_initrd/fake_files.h"
#include "uefi_stub/cmdline_files.h"
#include "uefi_stub/console.h"
#include "uefi_stub/efi/configuration_tables.h"

namespace handover_test {
namespace {

// The same text as command_line_8 in 16-bit characters. The loaded image carries this form and
// run_handover gets the 8-bit one, so the two have to change together.
constexpr char16_t load_options[] = u"console=ttyAMA0 dtb=board.dtb";

// The image was loaded from a volume that holds board.dtb; the firmware has a tree of its own too.
class HandoverFiles : public HandoverCases {
protected:
    HandoverFiles()
    {
        // This global outlives a test, so it is cleared here and again in the destructor; no
        // pointer from one test's firmware is carried into the next.
        g_path_from_text_protocol = nullptr;
        fw_.loaded_image().DeviceHandle = volume_.handle();
        fw_.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree_.data());
        fw_.set_load_options(load_options);
    }
    ~HandoverFiles() override { g_path_from_text_protocol = nullptr; }

    // The model tells the trees apart: the configuration table holds "firmware" and the file
    // "board", so the model in the kernel's tree shows which source won.
    static std::vector<uint8_t> tree_named(const char *model)
    {
        return make_tree([&](void *tree) { EXPECT_EQ(fdt_setprop_string(tree, 0, "model", model), 0); });
    }

    static constexpr const char command_line_8[] = "console=ttyAMA0 dtb=board.dtb";

    HandoverFirmware fw_;
    // Built on fw_, so it has to stay declared after it; members are destroyed in reverse order
    // and the volume goes first.
    fake::FakeVolume volume_{fw_, 1};
    std::vector<uint8_t> firmware_tree_ = tree_named("firmware");
};

const std::string exiting = LOG_INFO "Exiting boot services...\n";
const std::string from_files = LOG_INFO "Using DTB from command line\n";
const std::string files_failed = LOG_ERR "ERROR: Failed to load device tree!\n";
const std::string tail = LOG_ERR "ERROR: Failed to update FDT and exit boot services\n";

TEST_F(HandoverFiles, ADtbFileIsTheKernelsTreeWhileSecureBootIsOff)
{
    volume_.add_file(u"board.dtb", tree_named("board"));
    ASSERT_TRUE(run_handover(fw_, command_line_8));
    EXPECT_EQ(fw_.console_utf8(), console_text({from_files, exiting}));
    EXPECT_EQ(volume_.opened_names(), std::vector<std::u16string>{u"board.dtb"});
    EXPECT_EQ(property(record_.entry->dtb, "/", "model"), text_bytes("board"));
    EXPECT_EQ(property(record_.entry->dtb, "/chosen", "bootargs"), text_bytes(command_line_8));
    // The file's page stays allocated beside the tree's 512.
    EXPECT_EQ(fw_.allocated_pages(), 513u);
    EXPECT_EQ(volume_.open_handles(), 0);
}

// One firmware and volume per case.
class HandoverFileCases : public HandoverCases {
protected:
    ~HandoverFileCases() override { g_path_from_text_protocol = nullptr; }
};

struct FileFailure {
    const char *name;
    bool present;
    // The whole console text in order, so an extra or missing message fails the case too.
    std::vector<std::string> messages;
};

TEST_F(HandoverFileCases, AFileThatCannotBeUsedFailsTheBootWithNothingLeft)
{
    const std::string truncated = LOG_ERR "ERROR: Truncated device tree! foo!\n";
    const std::string construct_failed = LOG_ERR "ERROR: Unable to construct new device tree.\n";
    // A missing file stops the run before the exit is announced, so neither from_files nor exiting
    // is expected. The cut file is taken by the loader and refused only when the new tree is
    // built, after both messages.
    const FileFailure cases[] = {
        {"no such file", false, {LOG_ERR "ERROR: Failed to open file: board.dtb\n", files_failed, tail}},
        {"1000 bytes of a tree of 2000", true, {from_files, exiting, truncated, construct_failed, tail}},
    };
    for (const FileFailure &c : cases) {
        SCOPED_TRACE(c.name);
        HandoverFirmware fw;
        fake::FakeVolume volume{fw, 1};
        g_path_from_text_protocol = nullptr;
        fw.loaded_image().DeviceHandle = volume.handle();
        fw.set_load_options(load_options);
        if (c.present) {
            std::vector<uint8_t> tree = make_tree([](void *t) {
                // With 1800 bytes of padding the tree's own data runs past byte 1000, so the cut
                // below removes real content and not just slack.
                std::vector<uint8_t> pad(1800, 0);
                EXPECT_EQ(fdt_setprop(t, 0, "pad", pad.data(), static_cast<int>(pad.size())), 0);
            });
            // The buffer is brought to 2000 bytes and the header made to claim the same; then the
            // second resize drops the tail. The header sits at the front and survives, so the file
            // still claims 2000 bytes while holding 1000.
            tree.resize(2000);
            fdt_set_totalsize(tree.data(), 2000);
            tree.resize(1000);
            volume.add_file(u"board.dtb", tree);
        }
        // Starts as success, so the EFI_LOAD_ERROR expected below can only have been written by
        // the run.
        EFI_STATUS status = EFI_SUCCESS;
        ASSERT_FALSE(run_handover(fw, "console=ttyAMA0 dtb=board.dtb", &status));
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_utf8(), console_text(c.messages));
        // Unlike a successful boot, where the file's page and the tree's pages stay for the
        // kernel, a failure has to give back both.
        EXPECT_EQ(fw.allocated_pages(), 0u);
        EXPECT_TRUE(fw.pool_blocks().empty());
        EXPECT_EQ(volume.open_handles(), 0);
    }
}

} // namespace
} // namespace handover_test
