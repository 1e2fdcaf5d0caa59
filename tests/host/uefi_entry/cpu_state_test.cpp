// The CPU-state record: what it holds, its message, the LPAE test and every failure road.
#include <gtest/gtest.h>

#include "decompressor/arm_bits.h"
#include "entry_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/processor_access.h"

namespace {

using fake::Service;

const EFI_GUID record_guid = PROCESSOR_STATE_CONFIG_TABLE_GUID;

class CpuState : public UefiRoad {};

// The two control registers hold different values in each case, so entry_control shows which one
// was read.
struct ModeCase {
    const char *name;
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    const char *message;
    uint32_t entry_control;
};

TEST_F(CpuState, RecordsTheModeAndTheControlRegisterOfThatMode)
{
    // The low five bits of the CPSR give the mode: 0x13 is SVC, 0x1A HYP, 0x1F system. For example
    // 0x600001D3 & 0x1F is 0x13; the flags above do not matter. Bit 0 of the mode's own control
    // register is the MMU bit: 0x30C50838 has it clear, so that HYP case reads as disabled
    // although SCTLR_M is set.
    const ModeCase cases[] = {
        {"SVC, MMU on", 0x600001D3, SCTLR_M | SCTLR_C, 0x30C50838, "SVC mode with MMU enabled", SCTLR_M | SCTLR_C},
        {"SVC, MMU off", 0x000001D3, SCTLR_I, HSCTLR_M, "SVC mode with MMU disabled", SCTLR_I},
        {"HYP, MMU off", 0x000001DA, SCTLR_M, 0x30C50838, "HYP mode with MMU disabled", 0x30C50838},
        {"HYP, MMU on", 0x000001DA, 0, HSCTLR_M | HSCTLR_C, "HYP mode with MMU enabled", HSCTLR_M | HSCTLR_C},
        {"system mode counts as SVC", 0x0000001F, SCTLR_M, 0, "SVC mode with MMU enabled", SCTLR_M},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeFirmware &fw = fw_;
        fw.clear_console();
        // A null table removes the one left by the case before; in the first case there is none
        // and the returned status is ignored. The const_cast is needed because the service takes a
        // non-const GUID.
        fw.InstallConfigurationTable(const_cast<EFI_GUID *>(&record_guid), nullptr);
        fake_processor.cpsr = c.cpsr;
        fake_processor.sctlr = c.sctlr;
        fake_processor.hsctlr = c.hsctlr;

        ASSERT_EQ(install_processor_state_table(), EFI_SUCCESS);
        EXPECT_EQ(fw.console_utf8(), std::string("EFI stub: Entering in ") + c.message + "\r\n");
        auto *record = static_cast<processor_state_record *>(fw.configuration_table(record_guid));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record, g_processor_state_record);
        EXPECT_EQ(record->entry_cpsr, c.cpsr);
        EXPECT_EQ(record->entry_control, c.entry_control);
        // HSCTLR is out of reach for SVC mode on hardware, so the mode must be tested before the
        // register is read. The count runs on over the cases.
        EXPECT_EQ(fake_processor.hsctlr_reads_outside_hyp, 0u);
        // The table entry and the global still point at the freed block until the next round
        // replaces them, so nothing may read the record in between.
        fw.boot_services()->FreePool(record);
    }
}

TEST(CpuStateLpae, AcceptsOnlyTheLargePhysicalAddressExtension)
{
    for (uint32_t vmsa = 0; vmsa < 16; ++vmsa) {
        SCOPED_TRACE(vmsa);
        stub_globals_reset reset;
        fake::FakeFirmware fw;
        // The field under test is the low four bits: vmsa 5 gives 0x10101105.
        fake_processor.id_mmfr0 = 0x10101100 | vmsa;  // the other fields do not matter
        bool accepted = vmsa >= 5 && vmsa <= 7;

        EFI_STATUS status = install_processor_state_table();
        if (accepted) {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_NE(fw.configuration_table(record_guid), nullptr);
            EXPECT_EQ(fw.pool_blocks().size(), 1u);
            continue;
        }
        EXPECT_EQ(status, EFI_UNSUPPORTED);
        EXPECT_EQ(fw.console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                                     "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
        // Installed once, then removed; nothing left.
        ASSERT_EQ(fw.configuration_table_calls().size(), 2u);
        EXPECT_NE(fw.configuration_table_calls()[0].table, nullptr);
        EXPECT_EQ(fw.configuration_table_calls()[1].table, nullptr);
        EXPECT_EQ(fw.configuration_table(record_guid), nullptr);
        EXPECT_TRUE(fw.pool_blocks().empty());
        // Cleared as well as freed, so a later record_processor_exit_state() finds no record and
        // does nothing.
        EXPECT_EQ(g_processor_state_record, nullptr);
    }
}

// status is both what the fake injects and what must come back unchanged.
struct FailureCase {
    Service service;
    EFI_STATUS status;
    const char *message;
};

TEST(CpuStateFailures, ReturnTheFirmwareStatusAndLeaveNothing)
{
    const FailureCase cases[] = {
        {Service::AllocatePool, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: allocate_pool() failed\r\n"},
        {Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: install_configuration_table() failed\r\n"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(fake::service_name(c.service));
        stub_globals_reset reset;
        fake::FakeFirmware fw;
        fw.fail_call(c.service, 1, c.status);

        EXPECT_EQ(install_processor_state_table(), c.status);
        // The mode message comes first, whatever fails after it.
        EXPECT_EQ(fw.console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n" + std::string(c.message));
        // When the installation fails the record has already been allocated, so an empty pool
        // shows that it was freed.
        EXPECT_TRUE(fw.pool_blocks().empty());
        EXPECT_EQ(fw.configuration_table(record_guid), nullptr);
        EXPECT_EQ(g_processor_state_record, nullptr);
    }
}

TEST_F(CpuState, TheModeMessageFollowsTheLogLevel)
{
    g_console_log_level = console_log_level_quiet;
    ASSERT_EQ(install_processor_state_table(), EFI_SUCCESS);
    EXPECT_EQ(fw_.console_utf8(), "");
}

TEST_F(CpuState, TheExitStateCompletesTheRecordSilently)
{
    fake_processor.cpsr = 0x600001D3;
    fake_processor.sctlr = SCTLR_M | SCTLR_C | SCTLR_I;
    ASSERT_EQ(install_processor_state_table(), EFI_SUCCESS);
    // Drops the mode message, so that the empty console at the end speaks for the exit steps
    // alone.
    fw_.clear_console();

    // After the exit: HYP mode as a later firmware might leave it, and the SVC case.
    fake_processor.cpsr = 0x000001DA;
    fake_processor.hsctlr = HSCTLR_I;
    record_processor_exit_state();
    EXPECT_EQ(g_processor_state_record->exit_cpsr, 0x000001DAu);
    EXPECT_EQ(g_processor_state_record->exit_control, HSCTLR_I);

    // A second call overwrites the exit fields. The top digit differs from the entry value, 0x2
    // against 0x6, so a mix-up of the two would show.
    fake_processor.cpsr = 0x200001D3;
    fake_processor.sctlr = SCTLR_I;
    record_processor_exit_state();
    EXPECT_EQ(g_processor_state_record->entry_cpsr, 0x600001D3u);
    EXPECT_EQ(g_processor_state_record->entry_control, SCTLR_M | SCTLR_C | SCTLR_I);
    EXPECT_EQ(g_processor_state_record->exit_cpsr, 0x200001D3u);
    EXPECT_EQ(g_processor_state_record->exit_control, SCTLR_I);
    EXPECT_EQ(fw_.console_utf8(), "");
    EXPECT_EQ(fake_processor.hsctlr_reads_outside_hyp, 0u);
}

TEST_F(CpuState, WithoutARecordTheExitStateDoesNothing)
{
    g_processor_state_record = nullptr;
    record_processor_exit_state();
    EXPECT_EQ(g_processor_state_record, nullptr);
}

}  // namespace
