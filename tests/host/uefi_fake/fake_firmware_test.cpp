// The fake firmware's own behaviour, as the boot stub's tests rely on it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_firmware.h"
#include "uefi_stub/firmware.h"

namespace {

using fake::FakeFirmware;
using fake::MemoryRange;
using fake::PageBlock;
using fake::Service;

// Arbitrary vendor GUID. Tests copy it into a local first, because the service slots take a
// non-const EFI_GUID pointer.
constexpr EFI_GUID test_guid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// The inner block ends the object's life early, so the last check runs after the destructor and
// sees g_system_table back at null.
TEST(FakeFirmware, BecomesTheSystemTableWhileItLives)
{
    {
        FakeFirmware fw;
        EXPECT_EQ(g_system_table, fw.system_table());
        EXPECT_EQ(g_system_table->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
        EXPECT_EQ(g_system_table->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
    }
    EXPECT_EQ(g_system_table, nullptr);
}

TEST(FakeFirmware, RamGoesToTheNextFirmwareAsItWasLeftOnlyWhenAsked)
{
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "reused" : "fresh");
        FakeFirmware::reuse_ram(reuse);
        UINT64 first = 0;
        {
            FakeFirmware fw;
            first = fw.host_ram_base();
            memset(reinterpret_cast<void *>(static_cast<uintptr_t>(first)), 0xA5, EFI_PAGE_SIZE);
        }
        FakeFirmware fw;
        const auto *ram = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(fw.host_ram_base()));
        EXPECT_EQ(ram[EFI_PAGE_SIZE - 1], reuse ? 0xA5 : 0x00);
        if (reuse) {
            EXPECT_EQ(fw.host_ram_base(), first);
        }
        FakeFirmware::reuse_ram(false);
    }
}

TEST(FakeFirmware, PagesAreCarvedFromTheMapAndGivenBack)
{
    FakeFirmware fw;
    // Nothing backs these addresses with host memory, so the test may only do page arithmetic on
    // them and never write to them. The middle range is 0x1000 pages of 4 KiB, from 0x40000000 up
    // to 0x41000000.
    fw.set_memory_map({{EfiReservedMemoryType, 0x3F000000, 16},
                       {EfiConventionalMemory, 0x40000000, 0x1000},
                       {EfiConventionalMemory, 0x50000000, 0x10, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE}});
    EFI_BOOT_SERVICES *bs = g_system_table->BootServices;

    EFI_PHYSICAL_ADDRESS at = 0x40002000;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 4, &at), EFI_SUCCESS);
    // The limit is the last byte that may be used, not an end address: page 0x40FFF000 ends
    // exactly at 0x40FFFFFF and so still fits. The hot-pluggable range lies above the limit.
    EFI_PHYSICAL_ADDRESS below = 0x40FFFFFF;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &below), EFI_SUCCESS);
    EXPECT_EQ(below, 0x40FFF000u); // top-down, ending at or below the limit
    // Second page of the four-page block at 0x40002000, so an exact-address request has to be
    // refused.
    EFI_PHYSICAL_ADDRESS taken = 0x40003000;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_NOT_FOUND);
    // The page is in the map, but only conventional memory can be handed out.
    EFI_PHYSICAL_ADDRESS reserved = 0x3F000000;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &reserved), EFI_NOT_FOUND);

    EXPECT_EQ(fw.page_blocks(), (std::vector<PageBlock>{{0x40002000, 4, EfiLoaderData},
                                                         {0x40FFF000, 1, EfiLoaderData}}));
    // Frees 0x40003000 and 0x40004000 from the middle of the block. Its first and last pages stay
    // held, which with the page at 0x40FFF000 makes the 3 expected below.
    EXPECT_EQ(bs->FreePages(0x40003000, 2), EFI_SUCCESS); // part of a block
    // This page was just given back, so a second free finds nothing held there.
    EXPECT_EQ(bs->FreePages(0x40003000, 1), EFI_NOT_FOUND);
    EXPECT_EQ(fw.allocated_pages(), 3u);
    EXPECT_EQ(bs->FreePages(0x40002000, 1), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(0x40005000, 1), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(0x40FFF000, 1), EFI_SUCCESS);
    EXPECT_EQ(fw.allocated_pages(), 0u);
    // Given back, the ranges merge again: the map is as it was.
    ASSERT_EQ(fw.memory_map().size(), 3u);
    EXPECT_EQ(fw.memory_map()[1].pages, 0x1000u);
}

TEST(FakeFirmware, MemoryMapReportsItsSizeThenFillsDescriptorsAtTheReportedStride)
{
    FakeFirmware fw;
    fw.set_memory_map({{EfiConventionalMemory, 0x40000000, 0x100}, {EfiMemoryMappedIO, 0x09000000, 1, 0}});
    EFI_BOOT_SERVICES *bs = g_system_table->BootServices;
    // A size of zero makes the first call a pure size query, so the null buffer is never written.
    UINTN size = 0, key = 0, desc_size = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
    // Two descriptors at a stride of 48 bytes.
    EXPECT_EQ(size, 96u);
    EXPECT_EQ(desc_size, 48u);
    EXPECT_EQ(version, 1u);
    // The vector's memory does not come from the firmware's own services, so getting the buffer
    // cannot change the map between the two calls.
    std::vector<uint8_t> buffer(size);
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
    ASSERT_EQ(bs->GetMemoryMap(&size, map, &key, &desc_size, &version), EFI_SUCCESS);
    EXPECT_EQ(key, fw.map_key());
    EFI_MEMORY_DESCRIPTOR second;
    // Step by the reported stride: map[1] would advance by the size of the structure, which need
    // not be 48.
    memcpy(&second, buffer.data() + 48, sizeof second);
    // The device range has the lower address but was given second, and it comes out second:
    // descriptors keep the order passed to set_memory_map.
    EXPECT_EQ(second.Type, (UINT32)EfiMemoryMappedIO);
    EXPECT_EQ(second.PhysicalStart, 0x09000000u);
    // A key that doesn't match is refused and leaves boot services running, so the correct key can
    // still be tried afterwards.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key + 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
}

TEST(FakeFirmware, VirtualMapTakesOnlyTheDescriptorSizeAndVersionOfItsOwnMaps)
{
    struct Case {
        const char *name;
        UINTN desc_size;
        UINT32 version;
        EFI_STATUS status;
    };
    const Case cases[] = {
        {"the reported size and version", 56, 3, EFI_SUCCESS},
        {"the default size instead", FakeFirmware::default_descriptor_size, 3, EFI_INVALID_PARAMETER},
        {"the size of the structure", sizeof(EFI_MEMORY_DESCRIPTOR), 3, EFI_INVALID_PARAMETER},
        {"the default version instead", 56, EFI_MEMORY_DESCRIPTOR_VERSION, EFI_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFirmware fw;
        fw.set_descriptor_size(56);
        fw.set_descriptor_version(3);
        std::vector<uint8_t> list(2 * c.desc_size, 0);
        for (UINT64 i = 0; i < 2; ++i) {
            EFI_MEMORY_DESCRIPTOR d{};
            d.PhysicalStart = 0x10000000 * (i + 1);
            d.VirtualStart = 0x20000000 + 0x10000 * i;
            d.Attribute = EFI_MEMORY_RUNTIME;
            memcpy(list.data() + i * c.desc_size, &d, sizeof d);
        }
        UINTN size = 0, key = 0, desc_size = 0;
        UINT32 version = 0;
        EFI_BOOT_SERVICES *bs = g_system_table->BootServices;
        EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(desc_size, 56u);
        EXPECT_EQ(version, 3u);
        ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);

        EXPECT_EQ(g_system_table->RuntimeServices->SetVirtualAddressMap(
                      list.size(), c.desc_size, c.version, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(list.data())),
                  c.status);

        if (c.status != EFI_SUCCESS) {
            EXPECT_TRUE(fw.virtual_map().empty());
            continue;
        }
        ASSERT_EQ(fw.virtual_map().size(), 2u);
        EXPECT_EQ(fw.virtual_map()[1].PhysicalStart, 0x20000000u);
        EXPECT_EQ(fw.virtual_map()[1].VirtualStart, 0x20010000u);
    }
}

TEST(FakeFirmware, FailsTheChosenCallOfAServiceWithoutPerformingIt)
{
    FakeFirmware fw;
    fw.fail_call(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    EFI_BOOT_SERVICES *bs = g_system_table->BootServices;
    void *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 10, &a), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 20, &b), EFI_OUT_OF_RESOURCES);
    // The injected failure returns before the service runs, so the output pointer keeps its old
    // value.
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 30, &c), EFI_SUCCESS);
    // The failed call counts here, but its size of 20 is missing from the recorded allocations,
    // which list only the blocks handed out.
    EXPECT_EQ(fw.calls(Service::AllocatePool), 3u);
    EXPECT_EQ(fw.pool_allocation_sizes(), (std::vector<UINTN>{10, 30}));
    EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(c), EFI_SUCCESS);
    EXPECT_TRUE(fw.pool_blocks().empty());
}

TEST(FakeFirmware, ConfigurationTablesInstallReplaceAndRemove)
{
    FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = g_system_table->BootServices;
    EFI_GUID guid = test_guid;
    int one = 1, two = 2;
    EXPECT_EQ(g_system_table->NumberOfTableEntries, 0u);
    // A null table means removal, and there is nothing to remove yet.
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, &one), EFI_SUCCESS);
    // The same GUID replaces the existing entry instead of adding one, so the count stays at 1.
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, &two), EFI_SUCCESS);
    EXPECT_EQ(g_system_table->NumberOfTableEntries, 1u);
    EXPECT_EQ(g_system_table->ConfigurationTable[0].VendorTable, &two);
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.configuration_table(guid), nullptr);
    // Refused calls are recorded too: the failed removal, two installs and the final removal.
    EXPECT_EQ(fw.configuration_table_calls().size(), 4u);
}

TEST(FakeFirmware, ProtocolsAreFoundByHandleAndByGuid)
{
    FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = g_system_table->BootServices;
    EFI_GUID guid = test_guid;
    int first = 1, second = 2;
    EFI_HANDLE h1 = fw.install_protocol(guid, &first);
    EFI_HANDLE h2 = fw.install_protocol(guid, &second);

    UINTN size = 0;
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    // The size is in bytes, not handles. The image handle is not included, as it doesn't carry
    // this GUID.
    EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EFI_HANDLE handles[2] = {};
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &guid, nullptr, &size, handles), EFI_SUCCESS);
    EXPECT_EQ(handles[0], h1);
    EXPECT_EQ(handles[1], h2);
    void *interface = nullptr;
    // With several providers, the interface on the earliest handle is returned.
    EXPECT_EQ(bs->LocateProtocol(&guid, nullptr, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &first);
    EXPECT_EQ(bs->HandleProtocol(h2, &guid, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &second);
    EFI_GUID loaded_image = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    EXPECT_EQ(bs->HandleProtocol(fw.image_handle(), &loaded_image, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &fw.loaded_image());
    // The handle is valid but lacks this protocol, hence unsupported rather than an invalid
    // parameter.
    EXPECT_EQ(bs->HandleProtocol(h1, &loaded_image, &interface), EFI_UNSUPPORTED);
}

TEST(FakeFirmware, LocateDevicePathLeavesTheRemainingPath)
{
    FakeFirmware fw;
    EFI_GUID guid = test_guid;
    // Packed so that the end node directly follows the vendor node, as a walk by node length
    // expects.
    struct __attribute__((packed)) Path {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH_PROTOCOL end;
    };
    // Node lengths are two bytes, low byte first: 20 is a 4-byte header plus a 16-byte GUID, and
    // the end node is a bare 4-byte header.
    Path own = {{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, test_guid},
                {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
    int interface = 0;
    EFI_HANDLE handle = fw.install_protocol(guid, &interface);
    // Both protocols must sit on one handle: the device path is what gets matched, the GUID
    // selects which handles are considered.
    fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &own);

    // A copy at another address shows that paths are matched by content, and lets the returned
    // pointer be checked against the caller's own path.
    Path wanted = own;
    EFI_DEVICE_PATH_PROTOCOL *path = &wanted.vendor.Header;
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(g_system_table->BootServices->LocateDevicePath(&guid, &path, &found), EFI_SUCCESS);
    EXPECT_EQ(found, handle);
    // The pointer has moved past the 20 matched bytes to the end node, meaning that no part of the
    // path is left over.
    EXPECT_EQ(path, &wanted.end);
}

TEST(FakeFirmware, ConsoleKeepsEveryOutputStringCall)
{
    FakeFirmware fw;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = g_system_table->ConOut;
    std::u16string a = u"EFI stub: ", b = u"h\u00e9llo\r\n";
    out->OutputString(out, a.data());
    out->OutputString(out, b.data());
    EXPECT_EQ(fw.output_string_calls().size(), 2u);
    EXPECT_EQ(fw.console(), u"EFI stub: h\u00e9llo\r\n");
    // U+00E9 is one UTF-16 unit but two bytes in UTF-8, C3 A9.
    EXPECT_EQ(fw.console_utf8(), "EFI stub: h\xc3\xa9llo\r\n");
}

TEST(FakeFirmware, VariablesReportTheirSizeBeforeTheirData)
{
    FakeFirmware fw;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    std::u16string name = u"SecureBoot";
    EFI_GUID guid = EFI_GLOBAL_VARIABLE;
    UINTN size = 0;
    UINT32 attributes = 0;
    uint8_t value = 0;
    EFI_RUNTIME_SERVICES *rt = g_system_table->RuntimeServices;
    EXPECT_EQ(rt->GetVariable(name.data(), &guid, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    // The size still holds the 1 stored by the query above, which is exactly the room in value.
    EXPECT_EQ(rt->GetVariable(name.data(), &guid, &attributes, &size, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    // Same GUID but another name: a variable is found only when both match.
    std::u16string other = u"SetupMode";
    EXPECT_EQ(rt->GetVariable(other.data(), &guid, &attributes, &size, &value), EFI_NOT_FOUND);
}

} // namespace
