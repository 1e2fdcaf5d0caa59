// Configuration-table lookup through g_system_table.
#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "uefi_stub/firmware.h"

namespace {

constexpr EFI_GUID guid_a = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// Matches guid_a in its first 15 bytes and ends in 0x8d where guid_a ends in 0x8c, so a comparison
// that stops early would take the two for equal.
constexpr EFI_GUID guid_a_last_byte = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8d}};
constexpr EFI_GUID guid_b = EFI_DTB_TABLE_GUID;

TEST(FindConfigurationTable, ReturnsTheFirstOfTwoEntriesWithTheSameGuid)
{
    fake::FakeFirmware fw;
    int other = 0, first = 1, second = 2;
    // A foreign entry stands in front, so the search for guid_a has to step past a mismatch before
    // it reaches index 1.
    fw.add_configuration_table(guid_b, &other);
    fw.add_configuration_table(guid_a, &first);
    fw.add_configuration_table(guid_a, &second);
    EXPECT_EQ(find_configuration_table(guid_a), &first);
    EXPECT_EQ(find_configuration_table(guid_b), &other);
}

TEST(FindConfigurationTable, AGuidDifferingInItsLastByteDoesNotMatch)
{
    fake::FakeFirmware fw;
    int table = 0;
    fw.add_configuration_table(guid_a_last_byte, &table);
    EXPECT_EQ(find_configuration_table(guid_a), nullptr);
}

TEST(FindConfigurationTable, NoEntriesGiveNullWithoutReadingTheArray)
{
    fake::FakeFirmware fw;
    // An array pointer that must not be followed (ASan reports the read).
    g_system_table->ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(16);
    // Confirms the precondition: with a count of 0 the lookup must finish before it touches the
    // array pointer.
    EXPECT_EQ(g_system_table->NumberOfTableEntries, 0u);
    EXPECT_EQ(find_configuration_table(guid_a), nullptr);
}

TEST(FindConfigurationTable, SeesTablesAsTheFirmwareListsThemNow)
{
    fake::FakeFirmware fw;
    // The service takes a pointer to a non-const GUID, hence this copy of the constant.
    EFI_GUID guid = guid_a;
    int table = 0;
    EXPECT_EQ(find_configuration_table(guid_a), nullptr);
    ASSERT_EQ(g_system_table->BootServices->InstallConfigurationTable(&guid, &table), EFI_SUCCESS);
    EXPECT_EQ(find_configuration_table(guid_a), &table);
    // Installing a null table under a listed GUID removes its entry, so a lookup that remembered
    // the earlier answer would fail here.
    ASSERT_EQ(g_system_table->BootServices->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
    EXPECT_EQ(find_configuration_table(guid_a), nullptr);
}

} // namespace
