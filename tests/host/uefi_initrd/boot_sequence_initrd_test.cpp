// The initial RAM disk in the boot sequence: its place among the tables, the hard limit that the sequence
// derives from the kernel address, and a failed load that does not stop the boot.
#include <gtest/gtest.h>

#include <vector>

#include "fake_files.h"
#include "uefi_entry/entry_fixture.h"
#include "uefi_stub/boot_sequence.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/initrd.h"

namespace {

fake::bytes media_path_bytes()
{
    const auto *p = reinterpret_cast<const uint8_t *>(&initrd_media_device_path);
    return fake::bytes(p, p + sizeof initrd_media_device_path);
}

// The disk goes below the kernel's 4 MiB-aligned base plus 512 MiB, or below 4 GiB when that passes it; whether
// or not it fits there, the boot goes on to the hand-over, and a disk that was loaded is published after the
// CPU-state record and before the memory-reservation table.
TEST(BootSequenceInitrd, LoadsTheDiskBelowTheKernelsBasePlus512MiB)
{
    struct Case {
        uint32_t kernel_address;
        UINT64 limit_asked; // the highest address that AllocatePages is handed for the disk
    };
    const Case cases[] = {
        {0x40208000, 0x5FFFFFFF},
        {0x407F8000, 0x603FFFFF}, // the low 22 bits cleared first
        {0xF0208000, 0xFFFFFFFF}, // past 4 GiB
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.kernel_address);
        stub_globals_reset reset;
        fake::FakeFirmware fw;
        place_loaded_image(fw);
        fake::FakeLoadFile2 disk(fw, fake::bytes(5000, 0x42), media_path_bytes());
        g_handover.result = EFI_LOAD_ERROR;

        ASSERT_EQ(stub_boot_sequence(fw.image_handle(), &fw.loaded_image(), c.kernel_address, ""), EFI_LOAD_ERROR);
        EXPECT_EQ(g_handover.calls, 1);
        std::vector<fake::PagesCall> disk_calls;
        for (const auto &call : fw.allocate_pages_calls())
            if (call.pages == 2)
                disk_calls.push_back(call);
        ASSERT_EQ(disk_calls.size(), 1u);
        EXPECT_EQ(disk_calls[0].allocate_type, AllocateMaxAddress);
        EXPECT_EQ(disk_calls[0].address_in, c.limit_asked);

        const auto &tables = fw.configuration_table_calls();
        if (disk_calls[0].status == EFI_SUCCESS) {
            ASSERT_EQ(tables.size(), 3u);
            EXPECT_TRUE(efi_guid_equal(tables[0].guid, PROCESSOR_STATE_CONFIG_TABLE_GUID));
            EXPECT_TRUE(efi_guid_equal(tables[1].guid, TOVAK_EFI_INITRD_MEDIA_GUID));
            EXPECT_TRUE(efi_guid_equal(tables[2].guid, MEMRESERVE_CONFIG_TABLE_GUID));
        } else {
            EXPECT_EQ(tables.size(), 2u);
            EXPECT_NE(fw.console_utf8().find("EFI stub: ERROR: Failed to load initrd: 0x80000009\r\n"),
                      std::string::npos);
        }
    }
}

}  // namespace
