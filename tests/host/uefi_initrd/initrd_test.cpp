// The initial RAM disk: the LoadFile2 road with its measurement, the "initrd=" fallback, "noinitrd", the table
// the kernel finds, and what each failure prints and releases.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "uefi_options/fake_tcg2.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/tpm_measure.h"

namespace {

using fake::bytes;
using fake::join;
using fake::logged;
using fake::PageBlock;
using fake::pattern;
using fake::Service;

constexpr uint32_t top = 0xFFFFFFFF;
const std::string loaded_by_device_path = "Loaded initrd from TOVAK_EFI_INITRD_MEDIA_GUID device path\n";
const std::string measured = "Measured initrd data into PCR 9\n";
const std::string loaded_by_option = "Loaded initrd from command line option\n";

bytes media_path_bytes()
{
    const auto *p = reinterpret_cast<const uint8_t *>(&initrd_media_device_path);
    return bytes(p, p + sizeof initrd_media_device_path);
}

struct Boot : fake::World {
    Boot() { own.add_file(u"a", pattern(100, 7)); }

    EFI_STATUS run(uint32_t soft = top, uint32_t hard = top, EFI_LOADED_IMAGE_PROTOCOL *image = nullptr)
    {
        return load_initial_ramdisk(image != nullptr ? image : &fw.loaded_image(), soft, hard, &table);
    }

    const initrd_table *installed() const
    {
        return static_cast<const initrd_table *>(fw.configuration_table(TOVAK_EFI_INITRD_MEDIA_GUID));
    }

    // The installed table gives exactly this disk, in pages that hold nothing else; the table is the one pool
    // block left and was handed out.
    void expect_disk(const bytes &content)
    {
        const initrd_table *t = installed();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(table, t);
        EXPECT_EQ(t->size, content.size());
        EXPECT_EQ(fake::memory_at(t->base, t->size), content);
        EXPECT_EQ(fw.page_blocks(), (std::vector<PageBlock>{{t->base, pages_for_size(t->size), EfiLoaderData}}));
        ASSERT_EQ(fw.pool_blocks().size(), 1u);
        EXPECT_EQ(fw.pool_blocks()[0].address, t);
        EXPECT_EQ(fw.pool_blocks()[0].size, sizeof(initrd_table));
        EXPECT_EQ(fw.pool_blocks()[0].type, static_cast<UINT32>(EfiLoaderData));
        EXPECT_EQ(own.open_handles(), 0);
    }

    // No disk: no table, nothing held, the table output untouched.
    void expect_no_disk()
    {
        EXPECT_EQ(installed(), nullptr);
        EXPECT_TRUE(fw.page_blocks().empty());
        EXPECT_TRUE(fw.pool_blocks().empty());
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(own.open_handles(), 0);
    }

    initrd_table *table = nullptr;
};

TEST(InitrdMediaDevicePath, IsTheVendorMediaNodeAndTheEndNode)
{
    EXPECT_EQ(media_path_bytes(), (bytes{0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                                         0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00}));
}

// The firmware's disk is loaded with the path that remains after its handle's own, measured, and published; an
// "initrd=" option is then not read.
TEST(Initrd, LoadFile2DiskIsLoadedMeasuredAndPublished)
{
    Boot b;
    fake::FakeTcg2 tpm;
    b.fw.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
    const bytes disk = pattern(5000, 3);
    fake::FakeLoadFile2 firmware_disk(b.fw, disk, media_path_bytes());
    b.fw.set_load_options(u"initrd=a");

    ASSERT_EQ(b.run(), EFI_SUCCESS);
    b.expect_disk(disk);
    EXPECT_EQ(b.fw.console_utf8(), logged({loaded_by_device_path, measured}));
    ASSERT_EQ(firmware_disk.calls().size(), 2u);
    for (const auto &call : firmware_disk.calls()) {
        EXPECT_EQ(call.path, fake::end_node());
        EXPECT_EQ(call.boot_policy, EFI_FALSE);
    }
    EXPECT_FALSE(firmware_disk.calls()[0].with_buffer);
    EXPECT_EQ(firmware_disk.calls()[0].size_in, 0u);
    EXPECT_TRUE(firmware_disk.calls()[1].with_buffer);
    EXPECT_EQ(firmware_disk.calls()[1].size_in, disk.size());
    ASSERT_EQ(tpm.measurements().size(), 1u);
    EXPECT_EQ(tpm.measurements()[0].data, disk);
    const measured_event_row &row = measured_event_descriptor[MEASURED_EVENT_INITRD];
    ASSERT_GE(tpm.measurements()[0].event.size(), 26u);
    uint32_t tag = 0;
    std::memcpy(&tag, tpm.measurements()[0].event.data() + 18, sizeof tag);
    EXPECT_EQ(tag, row.tagged_event_id);
    EXPECT_TRUE(b.own.opened_names().empty());
    EXPECT_EQ(b.own.open_volume_calls(), 0u);
    EXPECT_EQ(b.fw.calls(Service::LocateDevicePath), 1u);
}

// Without a TPM, or when the measurement fails, the disk is still loaded; only the "Measured" line is missing.
TEST(Initrd, MeasurementIsBestEffort)
{
    struct Case {
        bool tpm;
        EFI_STATUS tpm_answer;
        std::string console;
    };
    const Case cases[] = {
        {false, EFI_SUCCESS, logged({loaded_by_device_path})},
        {true, EFI_DEVICE_ERROR,
         logged({loaded_by_device_path, "WARNING: Failed to measure data for event 0: 0x80000007\n"})},
    };
    for (const Case &c : cases) {
        Boot b;
        fake::FakeTcg2 tpm;
        tpm.answer(c.tpm_answer);
        if (c.tpm)
            b.fw.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
        fake::FakeLoadFile2 firmware_disk(b.fw, pattern(300, 1), media_path_bytes());
        ASSERT_EQ(b.run(), EFI_SUCCESS);
        b.expect_disk(pattern(300, 1));
        EXPECT_EQ(b.fw.console_utf8(), c.console);
    }
}

// "noinitrd" switches both roads off: nothing is asked of the firmware at all.
TEST(Initrd, NoInitrdDoesNothing)
{
    Boot b;
    fake::FakeLoadFile2 firmware_disk(b.fw, pattern(300, 1), media_path_bytes());
    b.fw.set_load_options(u"initrd=a noinitrd");
    g_no_initrd = 1;
    EXPECT_EQ(b.run(), EFI_SUCCESS);
    EXPECT_TRUE(b.fw.call_log().empty());
    EXPECT_EQ(b.fw.console_utf8(), "");
    b.expect_no_disk();
}

// No LoadFile2 handle: the "initrd=" files, unmeasured, or nothing at all, silently.
TEST(Initrd, TheOptionRoadWhenTheFirmwareOffersNoDisk)
{
    {
        Boot b;
        fake::FakeTcg2 tpm;
        b.fw.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
        b.own.add_file(u"b", pattern(200, 8));
        b.fw.set_load_options(u"initrd=a initrd=b");
        ASSERT_EQ(b.run(), EFI_SUCCESS);
        b.expect_disk(join({pattern(100, 7), pattern(200, 8)}));
        EXPECT_EQ(b.fw.page_blocks()[0].pages, 1u);
        EXPECT_EQ(b.fw.console_utf8(), logged({loaded_by_option}));
        EXPECT_TRUE(tpm.measurements().empty());
    }
    {
        Boot b;
        b.fw.set_load_options(u"quiet");
        EXPECT_EQ(b.run(), EFI_SUCCESS);
        EXPECT_EQ(b.fw.console_utf8(), "");
        b.expect_no_disk();
    }
    {
        Boot b; // an image loaded from a device without a file system
        b.fw.set_load_options(u"initrd=a");
        b.fw.loaded_image().DeviceHandle = b.fw.new_handle();
        EXPECT_EQ(b.run(), EFI_SUCCESS);
        EXPECT_EQ(b.fw.console_utf8(), logged({"ERROR: Failed to handle fs_proto\n"}));
        b.expect_no_disk();
    }
    {
        Boot b; // no loaded image: no option road
        b.fw.set_load_options(u"initrd=a");
        EXPECT_EQ(load_initial_ramdisk(nullptr, top, top, &b.table), EFI_SUCCESS);
        EXPECT_EQ(b.fw.console_utf8(), "");
        EXPECT_EQ(b.own.open_volume_calls(), 0u);
        b.expect_no_disk();
    }
    {
        Boot b; // a file that cannot be loaded is reported with its status
        b.fw.set_load_options(u"initrd=missing");
        EXPECT_EQ(b.run(), EFI_NOT_FOUND);
        EXPECT_EQ(b.fw.console_utf8(), logged({"ERROR: Failed to open file: missing\n",
                                               "ERROR: Failed to load initrd: 0x8000000e\n"}));
        b.expect_no_disk();
    }
}

// Each failure of the LoadFile2 road: its message and status, whether the option road is tried instead, and
// that nothing stays allocated or installed.
TEST(Initrd, LoadFile2RoadFailures)
{
    struct Case {
        const char *what;
        void (*set_up)(fake::FakeFirmware &, fake::FakeLoadFile2 &);
        EFI_STATUS status;
        std::string console;
    };
    const Case cases[] = {
        {"the size query answers success",
         [](fake::FakeFirmware &, fake::FakeLoadFile2 &d) { d.query_status = EFI_SUCCESS; }, EFI_LOAD_ERROR,
         logged({"ERROR: Failed to load initrd: 0x80000001\n"})},
        {"the size query fails", [](fake::FakeFirmware &, fake::FakeLoadFile2 &d) { d.query_status = EFI_NOT_FOUND; },
         EFI_LOAD_ERROR, logged({"ERROR: Failed to load initrd: 0x80000001\n"})},
        {"the load fails", [](fake::FakeFirmware &, fake::FakeLoadFile2 &d) { d.load_status = EFI_DEVICE_ERROR; },
         EFI_LOAD_ERROR, logged({"ERROR: Failed to load initrd: 0x80000001\n"})},
        {"the load reports a byte more than the buffer it was given",
         [](fake::FakeFirmware &, fake::FakeLoadFile2 &d) { d.load_reports_size = 301; }, EFI_LOAD_ERROR,
         logged({"ERROR: Failed to load initrd: 0x80000001\n"})},
        {"no pages below the hard limit",
         [](fake::FakeFirmware &f, fake::FakeLoadFile2 &) {
             f.fail_call(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES, logged({"ERROR: Failed to load initrd: 0x80000009\n"})},
        {"the handle has no LoadFile2 interface after all",
         [](fake::FakeFirmware &f, fake::FakeLoadFile2 &) {
             f.fail_call(Service::HandleProtocol, 1, EFI_DEVICE_ERROR);
         },
         EFI_DEVICE_ERROR, logged({"ERROR: Failed to load initrd: 0x80000007\n"})},
        {"the device path lookup fails otherwise",
         [](fake::FakeFirmware &f, fake::FakeLoadFile2 &) {
             f.fail_call(Service::LocateDevicePath, 1, EFI_INVALID_PARAMETER);
         },
         EFI_INVALID_PARAMETER, logged({"ERROR: Failed to load initrd: 0x80000002\n"})},
        {"no pool for the table",
         [](fake::FakeFirmware &f, fake::FakeLoadFile2 &) {
             f.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES,
         logged({loaded_by_device_path, "ERROR: Failed to load initrd: 0x80000009\n"})},
        {"the table cannot be installed",
         [](fake::FakeFirmware &f, fake::FakeLoadFile2 &) {
             f.fail_call(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES,
         logged({loaded_by_device_path, "ERROR: Failed to load initrd: 0x80000009\n"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Boot b;
        fake::FakeLoadFile2 firmware_disk(b.fw, pattern(300, 1), media_path_bytes());
        b.fw.set_load_options(u"initrd=a");
        c.set_up(b.fw, firmware_disk);

        EXPECT_EQ(b.run(), c.status);
        EXPECT_EQ(b.fw.console_utf8(), c.console);
        EXPECT_TRUE(b.own.opened_names().empty()); // no fallback
        b.expect_no_disk();
    }
}

// A disk of no bytes. A size query that reports none asks for no pages and fails like a query that answers
// success; a disk that delivers no bytes into the pages of its size query is published as empty and unmeasured.
TEST(Initrd, AnEmptyDiskFromLoadFile2)
{
    {
        Boot b;
        fake::FakeLoadFile2 firmware_disk(b.fw, {}, media_path_bytes());
        b.fw.set_load_options(u"initrd=a");
        EXPECT_EQ(b.run(), EFI_LOAD_ERROR);
        EXPECT_EQ(b.fw.console_utf8(), logged({"ERROR: Failed to load initrd: 0x80000001\n"}));
        EXPECT_EQ(b.fw.calls(Service::AllocatePages), 0u);
        EXPECT_EQ(firmware_disk.calls().size(), 1u);
        EXPECT_TRUE(b.own.opened_names().empty()); // no fallback
        b.expect_no_disk();
    }
    {
        Boot b;
        fake::FakeTcg2 tpm;
        b.fw.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
        fake::FakeLoadFile2 firmware_disk(b.fw, pattern(4096, 1), media_path_bytes());
        firmware_disk.load_data = bytes{};
        ASSERT_EQ(b.run(), EFI_SUCCESS);
        EXPECT_EQ(b.fw.console_utf8(), logged({loaded_by_device_path}));
        EXPECT_TRUE(tpm.measurements().empty());
        const initrd_table *t = b.installed();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->size, 0u);
        EXPECT_EQ(b.fw.page_blocks(), (std::vector<PageBlock>{{t->base, 1, EfiLoaderData}}));
        EXPECT_EQ(b.fw.pool_blocks().size(), 1u);
    }
}

// Pages not found below the hard limit on the LoadFile2 road: the "initrd=" files are loaded instead, below
// both limits.
TEST(Initrd, NoPagesFoundForTheFirmwareDiskFallsBackToTheOption)
{
    Boot b;
    fake::FakeLoadFile2 firmware_disk(b.fw, pattern(300, 1), media_path_bytes());
    b.fw.set_load_options(u"initrd=a");
    b.fw.fail_call(Service::AllocatePages, 1, EFI_NOT_FOUND);
    const uint32_t ram = static_cast<uint32_t>(b.fw.host_ram_base());
    const uint32_t soft = ram + 0x10000 - 1, hard = ram + 0x20000 - 1;

    ASSERT_EQ(b.run(soft, hard), EFI_SUCCESS);
    b.expect_disk(pattern(100, 7));
    EXPECT_EQ(b.fw.console_utf8(), logged({loaded_by_option}));
    EXPECT_EQ(b.fw.calls(Service::AllocatePages), 2u); // the first, for the firmware's disk, failed
    ASSERT_EQ(b.fw.allocate_pages_calls().size(), 1u);
    EXPECT_EQ(b.fw.allocate_pages_calls()[0].address_in, soft); // the files: below the soft limit first
}

// The firmware disk goes below the hard limit alone.
TEST(Initrd, TheFirmwareDiskGoesBelowTheHardLimit)
{
    Boot b;
    fake::FakeLoadFile2 firmware_disk(b.fw, pattern(9000, 1), media_path_bytes());
    const uint32_t ram = static_cast<uint32_t>(b.fw.host_ram_base());
    ASSERT_EQ(b.run(ram + 0x4000 - 1, ram + 0x40000 - 1), EFI_SUCCESS);
    ASSERT_EQ(b.fw.allocate_pages_calls().size(), 1u);
    EXPECT_EQ(b.fw.allocate_pages_calls()[0].address_in, ram + 0x40000 - 1);
    EXPECT_EQ(b.fw.allocate_pages_calls()[0].pages, 3u);
    b.expect_disk(pattern(9000, 1));
    EXPECT_LE(b.installed()->base + 3 * 4096 - 1, ram + 0x40000 - 1);
}

// The table output receives the table only once it is installed; NULL is allowed.
TEST(Initrd, TheTableOutputIsWrittenOnlyAfterTheInstall)
{
    {
        Boot b;
        fake::FakeLoadFile2 firmware_disk(b.fw, pattern(300, 1), media_path_bytes());
        b.fw.fail_call(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
        auto *sentinel = reinterpret_cast<initrd_table *>(0x1234);
        b.table = sentinel;
        EXPECT_EQ(b.run(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(b.table, sentinel);
    }
    {
        Boot b;
        fake::FakeLoadFile2 firmware_disk(b.fw, pattern(300, 1), media_path_bytes());
        EXPECT_EQ(load_initial_ramdisk(&b.fw.loaded_image(), top, top, nullptr), EFI_SUCCESS);
        ASSERT_NE(b.installed(), nullptr);
        EXPECT_EQ(b.installed()->size, 300u);
    }
}

// A LoadFile2 handle on some other device path is not the initial RAM disk.
TEST(Initrd, ALoadFile2HandleElsewhereIsNotTheDisk)
{
    Boot b;
    fake::FakeLoadFile2 elsewhere(b.fw, pattern(300, 1), join({fake::vendor_hardware_node(5), fake::end_node()}));
    b.fw.set_load_options(u"initrd=a");
    ASSERT_EQ(b.run(), EFI_SUCCESS);
    EXPECT_TRUE(elsewhere.calls().empty());
    b.expect_disk(pattern(100, 7));
}

} // namespace
