// The boot sequence: its order, the runtime-properties and memory-reservation steps, and what its failures
// leave. The device-tree hand-over is the recording stand-in of entry_fixture.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "entry_fixture.h"
#include "uefi_stub/boot_sequence.h"
#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/processor_access.h"
#include "uefi_stub/random_seed.h"
#include "uefi_stub/stub_options.h"

namespace {

using fake::Service;

// Both GUIDs serve as lookup keys into the fake's table list, which compares them by content and
// not by address.
const EFI_GUID record_guid = PROCESSOR_STATE_CONFIG_TABLE_GUID;
const EFI_GUID memreserve_guid = MEMRESERVE_CONFIG_TABLE_GUID;
constexpr uint32_t kernel_address = 0x40208000;

class BootSequence : public UefiRoad {
protected:
    // Calls the sequence directly with a fixed kernel address, so no kernel region is allocated
    // and the only pages held are the image's.
    EFI_STATUS run(const char *command_line = "console=ttyAMA0")
    {
        return stub_boot_sequence(fw_.image_handle(), &fw_.loaded_image(), kernel_address, command_line);
    }
};

TEST_F(BootSequence, MakesTheTablesInOrderThenHandsOver)
{
    // A "RandomSeed" variable is enough for a random-seed table.
    fw_.set_variable(u"RandomSeed", random_seed_config_table_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                     std::vector<uint8_t>(16, 0x5A));
    g_handover.result = EFI_LOAD_ERROR;
    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    // The log counts calls, not tables: a table installed twice or removed again would make this
    // more than 3.
    ASSERT_EQ(fw_.configuration_table_calls().size(), 3u);
    EXPECT_TRUE(efi_guid_equal(fw_.configuration_table_calls()[0].guid, record_guid));
    EXPECT_TRUE(efi_guid_equal(fw_.configuration_table_calls()[1].guid, random_seed_config_table_guid));
    EXPECT_TRUE(efi_guid_equal(fw_.configuration_table_calls()[2].guid, memreserve_guid));
    auto *entry = static_cast<const uint8_t *>(fw_.configuration_table(memreserve_guid));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::memcmp(entry, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);

    EXPECT_EQ(g_handover.calls, 1);
    EXPECT_EQ(g_handover.image_handle, fw_.image_handle());
    EXPECT_EQ(g_handover.loaded_image, &fw_.loaded_image());
    EXPECT_EQ(g_handover.kernel_address, kernel_address);
    EXPECT_EQ(g_handover.command_line, "console=ttyAMA0");
    // The tables stay installed on the failure road; nothing else is held.
    EXPECT_EQ(fw_.configuration_table_count(), 3u);
    // One block for each table; a buffer left over from reading the variable would be a fourth.
    EXPECT_EQ(fw_.pool_blocks().size(), 3u);
    // The fixture's constructor took these pages for the image, so equality means that the
    // sequence kept none of its own.
    EXPECT_EQ(fw_.allocated_pages(), loaded_image_pages);
    EXPECT_EQ(fw_.console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n");
}

TEST_F(BootSequence, AProcessorWithoutLpaeStopsItFirst)
{
    // The low four bits say which address translation the processor supports; 4 is just under the
    // accepted range of 5 to 7.
    fake_processor.id_mmfr0 = 4;
    EXPECT_EQ(run(), EFI_UNSUPPORTED);
    EXPECT_EQ(g_handover.calls, 0);
    EXPECT_EQ(fw_.configuration_table_count(), 0u);
    EXPECT_EQ(held_by_stub(fw_), "pool 0 blocks, 0 bytes; pages 0");
}

// The value of supported matters only when table is true; flag_before stands for what the command
// line had set.
struct RuntimeCase {
    const char *name;
    bool table;
    uint32_t supported;
    uint8_t flag_before;
    uint8_t flag_after;
};

TEST(BootSequenceRuntimeProperties, SetTheNoVirtualMapFlagButNeverClearIt)
{
    // SetVirtualAddressMap is bit 7, 0x0080, and 14 services make 0x3FFF. So 0x3F7F is 0x3FFF
    // without 0x0080 and raises the flag, while 0xFFFFC000 sets bits 14 to 31 and none that
    // counts, so it reads as no service at all.
    const RuntimeCase cases[] = {
        {"no table", false, 0, 0, 0},
        {"every service", true, 0x3FFF, 0, 0},
        {"only SetVirtualAddressMap", true, 0x0080, 0, 0},
        {"all but SetVirtualAddressMap", true, 0x3F7F, 0, 1},
        {"bits above the 14 do not count", true, 0xFFFFC000, 0, 1},
        {"none", true, 0, 0, 1},
        {"novamap stands with the service", true, 0x3FFF, 1, 1},
        {"novamap stands without a table", false, 0, 1, 1},
    };
    for (const RuntimeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the firmware so that it is destroyed after it: the globals are cleared
        // once the fake is gone.
        stub_globals_reset reset;
        fake::FakeFirmware fw;
        // The fake keeps only the pointer, so the table must outlive the call under test.
        EFI_RT_PROPERTIES_TABLE properties{1, static_cast<UINT16>(sizeof(EFI_RT_PROPERTIES_TABLE)), c.supported};
        if (c.table)
            fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
        g_no_virtual_map = c.flag_before;
        EXPECT_EQ(stub_boot_sequence(fw.image_handle(), &fw.loaded_image(), kernel_address, ""), EFI_LOAD_ERROR);
        EXPECT_EQ(g_no_virtual_map, c.flag_after);
        EXPECT_EQ(g_handover.calls, 1);
        for (const fake::PoolBlock &block : fw.pool_blocks())
            fw.boot_services()->FreePool(block.address);
    }
}

struct MemreserveCase {
    const char *name;
    Service service;  // its second call fails (the first is the CPU-state record's)
    const char *message;
    unsigned pool_blocks;
};

TEST(BootSequenceMemreserve, AFailureIsReportedAndTheBootGoesOn)
{
    // Both cases leave one block, in different ways: a failed allocation never gives an entry, and
    // a failed installation must free the one it got.
    const MemreserveCase cases[] = {
        {"allocation", Service::AllocatePool, "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n", 1},
        {"installation", Service::InstallConfigurationTable,
         "EFI stub: ERROR: Failed to install memreserve config table!\r\n", 1},
    };
    for (const MemreserveCase &c : cases) {
        SCOPED_TRACE(c.name);
        stub_globals_reset reset;
        fake::FakeFirmware fw;
        // Calls are counted per service. No RandomSeed variable is set here, so no random-seed
        // table comes between the record and the reservation, and the second call is the
        // reservation's.
        fw.fail_call(c.service, 2, EFI_OUT_OF_RESOURCES);
        // Neither the injected status nor the default result, so the returned value can only come
        // from the hand-over.
        g_handover.result = EFI_NOT_READY;

        EXPECT_EQ(stub_boot_sequence(fw.image_handle(), &fw.loaded_image(), kernel_address, ""), EFI_NOT_READY);
        EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: Entering in SVC mode with MMU enabled\r\n") + c.message);
        EXPECT_EQ(g_handover.calls, 1);
        EXPECT_EQ(fw.configuration_table(memreserve_guid), nullptr);
        EXPECT_NE(fw.configuration_table(record_guid), nullptr);
        // Only the CPU-state record is held: a memreserve entry that could not be installed was given back.
        EXPECT_EQ(fw.pool_blocks().size(), c.pool_blocks);
        for (const fake::PoolBlock &block : fw.pool_blocks())
            fw.boot_services()->FreePool(block.address);
    }
}

}  // namespace
