// The exit from boot services: the final memory map in /chosen and as a configuration table, the virtual
// addresses of the runtime regions, the retry on a stale map key, the virtual mapping after the exit, and the
// failed exits with what they keep and release.
#include <gtest/gtest.h>

extern "C" {
#include <libfdt.h>
}

#include <algorithm>
#include <cstring>

#include "handover_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/efi/configuration_tables.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/processor_access.h"
#include "uefi_stub/stub_options.h"

namespace handover_test {
namespace {

using fake::PageBlock;
using fake::Service;

constexpr UINT64 runtime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

// Descriptors laid out at a stride of desc_size bytes; the bytes past the structure carry a mark.
std::vector<uint8_t> descriptors(const std::vector<EFI_MEMORY_DESCRIPTOR> &list, uint32_t desc_size)
{
    std::vector<uint8_t> bytes(list.size() * desc_size, 0xEE);
    for (size_t i = 0; i < list.size(); ++i)
        memcpy(bytes.data() + i * desc_size, &list[i], sizeof list[i]);
    return bytes;
}

EFI_MEMORY_DESCRIPTOR descriptor_at(const uint8_t *bytes, uint32_t desc_size, size_t index)
{
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, bytes + index * desc_size, sizeof d);
    return d;
}

EFI_MEMORY_DESCRIPTOR region(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute)
{
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    return d;
}

// Runtime regions at 0x9FF00000 (1 MiB), 0xBFE00000 (4 MiB), 0xBFFF3000 (8 KiB) and 0xC0000000 (64 KiB), with
// conventional memory between the first two.
const std::vector<EFI_MEMORY_DESCRIPTOR> runtime_example = {
    region(EfiRuntimeServicesCode, 0x9FF00000, 256, runtime),
    region(EfiConventionalMemory, 0xA0000000, 0x1000, EFI_MEMORY_WB),
    region(EfiRuntimeServicesData, 0xBFE00000, 1024, runtime),
    region(EfiRuntimeServicesData, 0xBFFF3000, 2, runtime),
    region(EfiRuntimeServicesCode, 0xC0000000, 16, runtime),
};

class RuntimeAddresses : public ::testing::Test {
protected:
    ~RuntimeAddresses() override { g_no_virtual_map = 0; }
    static constexpr uint32_t desc_size = 52; // a stride that is no multiple of 8
};

TEST_F(RuntimeAddresses, AreHandedOutUpwardFrom512MiBKeepingTheOffsetIn64KiB)
{
    std::vector<uint8_t> map = descriptors(runtime_example, desc_size);
    std::vector<uint8_t> list(map.size(), 0);
    uint32_t count = 99;
    ASSERT_EQ(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), desc_size,
                                               list.data(), static_cast<uint32_t>(list.size()), &count),
              EFI_SUCCESS);
    ASSERT_EQ(count, 4u);
    const UINT64 expected[] = {0x20000000, 0x20200000, 0x20603000, 0x20610000};
    const size_t runtime_index[] = {0, 2, 3, 4};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(descriptor_at(map.data(), desc_size, runtime_index[i]).VirtualStart, expected[i]);
        // The list holds whole copies, bytes past the structure included, in map order.
        EXPECT_EQ(memcmp(list.data() + i * desc_size, map.data() + runtime_index[i] * desc_size, desc_size), 0);
    }
    EXPECT_EQ(descriptor_at(map.data(), desc_size, 1).VirtualStart, 0u);
}

// After a first region of 1 MiB the window stands at 0x20100000: only a region that is 2 MiB aligned and at
// least 2 MiB long moves on to the next 2 MiB boundary.
TEST_F(RuntimeAddresses, TwoMiBAlignmentFromExactlyTwoMiBOfAnAlignedRegion)
{
    struct Case {
        const char *name;
        UINT64 start, pages;
        UINT64 virtual_start;
    };
    const Case cases[] = {
        {"exactly 2 MiB, aligned", 0x80000000, 512, 0x20200000},
        {"a page short of 2 MiB, aligned", 0x80000000, 511, 0x20100000},
        {"2 MiB a page past a 2 MiB boundary", 0x80001000, 512, 0x20101000},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> map = descriptors(
            {region(EfiRuntimeServicesCode, 0x9FF00000, 256, runtime), region(EfiRuntimeServicesData, c.start,
                                                                             c.pages, runtime)},
            desc_size);
        std::vector<uint8_t> list(map.size(), 0);
        uint32_t count = 0;
        ASSERT_EQ(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), desc_size,
                                                   list.data(), static_cast<uint32_t>(list.size()), &count),
                  EFI_SUCCESS)
            << c.name;
        EXPECT_EQ(count, 2u) << c.name;
        EXPECT_EQ(descriptor_at(map.data(), desc_size, 1).VirtualStart, c.virtual_start) << c.name;
    }
}

// A region's virtual range runs from its VirtualStart for its pages; the window must count the part of the first
// 64 KiB block below the region too, or a region that ends in the next block is overlapped by a following one
// that starts lower in its own block.
TEST_F(RuntimeAddresses, NeverOverlapWhenARegionEndsPastItsBlock)
{
    struct Case {
        const char *name;
        std::vector<EFI_MEMORY_DESCRIPTOR> regions;
        std::vector<UINT64> virtual_starts;
    };
    const std::vector<Case> cases = {
        {"crosses a block, then one at the start of its block",
         {region(EfiRuntimeServicesCode, 0x8001F000, 2, runtime), region(EfiRuntimeServicesData, 0x80030000, 1, runtime)},
         {0x2000F000, 0x20020000}},
        {"ends 8 KiB into the next block, then one 4 KiB into its block",
         {region(EfiRuntimeServicesCode, 0x8000E000, 4, runtime), region(EfiRuntimeServicesData, 0x80051000, 1, runtime)},
         {0x2000E000, 0x20021000}},
        {"above 4 GiB: crosses a block, then a 2 MiB region",
         {region(EfiRuntimeServicesCode, 0x10000F000, 3, runtime),
          region(EfiRuntimeServicesData, 0x180000000, 512, runtime)},
         {0x2000F000, 0x20200000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> map = descriptors(c.regions, desc_size);
        std::vector<uint8_t> list(map.size(), 0);
        uint32_t count = 0;
        ASSERT_EQ(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), desc_size,
                                                   list.data(), static_cast<uint32_t>(list.size()), &count),
                  EFI_SUCCESS);
        ASSERT_EQ(count, c.regions.size());
        for (size_t i = 0; i < c.regions.size(); ++i) {
            const EFI_MEMORY_DESCRIPTOR d = descriptor_at(map.data(), desc_size, i);
            const EFI_MEMORY_DESCRIPTOR copy = descriptor_at(list.data(), desc_size, i);
            EXPECT_EQ(d.VirtualStart, c.virtual_starts[i]) << i;
            EXPECT_EQ(d.VirtualStart % 0x10000, d.PhysicalStart % 0x10000) << i;
            EXPECT_EQ(copy.PhysicalStart, c.regions[i].PhysicalStart) << i;
            EXPECT_EQ(copy.VirtualStart, d.VirtualStart) << i;
            for (size_t j = 0; j < i; ++j) {
                const EFI_MEMORY_DESCRIPTOR before = descriptor_at(map.data(), desc_size, j);
                EXPECT_LE(before.VirtualStart + before.NumberOfPages * EFI_PAGE_SIZE, d.VirtualStart)
                    << j << " overlaps " << i;
            }
        }
    }
}

TEST_F(RuntimeAddresses, KeepThePhysicalAddressesWithNovamap)
{
    g_no_virtual_map = 1;
    std::vector<uint8_t> map = descriptors(runtime_example, desc_size);
    uint32_t count = 99;
    ASSERT_EQ(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), desc_size, nullptr,
                                               0, &count),
              EFI_SUCCESS);
    EXPECT_EQ(count, 0u);
    for (size_t i = 0; i < runtime_example.size(); ++i) {
        EFI_MEMORY_DESCRIPTOR d = descriptor_at(map.data(), desc_size, i);
        EXPECT_EQ(d.VirtualStart, d.Attribute & EFI_MEMORY_RUNTIME ? d.PhysicalStart : 0) << i;
    }
}

TEST_F(RuntimeAddresses, NeverWritePastTheListOrLoopOnADegenerateStride)
{
    std::vector<uint8_t> map = descriptors(runtime_example, desc_size);
    std::vector<uint8_t> list(3 * desc_size, 0);
    uint32_t count = 99;
    EXPECT_EQ(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), desc_size,
                                               list.data(), static_cast<uint32_t>(list.size()), &count),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);

    for (uint32_t stride : {0u, 8u, uint32_t(sizeof(EFI_MEMORY_DESCRIPTOR) - 1)}) {
        count = 99;
        EXPECT_EQ(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), stride,
                                                   list.data(), static_cast<uint32_t>(list.size()), &count),
                  EFI_INVALID_PARAMETER)
            << stride;
        EXPECT_EQ(count, 0u);
    }
}

// The final map that the kernel finds: the installed configuration table.
const memory_map_record *final_map(fake::FakeFirmware &fw)
{
    return static_cast<const memory_map_record *>(fw.configuration_table(BOOT_MEMORY_MAP_CONFIG_TABLE_GUID));
}

std::vector<EFI_MEMORY_DESCRIPTOR> runtime_descriptors(const memory_map_record *map)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    for (uint32_t i = 0; i < map->map_size / map->desc_size; ++i) {
        EFI_MEMORY_DESCRIPTOR d = memory_map_descriptor(map, i);
        if (d.Attribute & EFI_MEMORY_RUNTIME)
            out.push_back(d);
    }
    return out;
}

void expect_chosen_describes(const void *tree, const memory_map_record *map)
{
    EXPECT_EQ(property(tree, "/chosen", "tovak,uefi-mmap-start"), be64(reinterpret_cast<uintptr_t>(map) + 24));
    EXPECT_EQ(property(tree, "/chosen", "tovak,uefi-mmap-size"), be32(map->map_size));
    EXPECT_EQ(property(tree, "/chosen", "tovak,uefi-mmap-desc-size"), be32(map->desc_size));
    EXPECT_EQ(property(tree, "/chosen", "tovak,uefi-mmap-desc-ver"), be32(map->desc_ver));
}

const std::string exiting = LOG_INFO "Exiting boot services...\n";
const std::string generating = LOG_INFO "Generating empty DTB\n";
const std::string exit_failed = LOG_ERR "ERROR: Exit boot services failed.\n";
const std::string tail = LOG_ERR "ERROR: Failed to update FDT and exit boot services\n";

TEST_F(Handover, TheKernelFindsTheFinalMapInChosenAndAsATable)
{
    map_with_runtime_regions();
    fw_.set_descriptor_version(3);
    ASSERT_TRUE(boot("console=ttyAMA0"));
    EXPECT_TRUE(fw_.boot_services_exited());
    // Nothing is printed once boot services are gone.
    EXPECT_EQ(fw_.console_utf8(), console_text({generating, exiting}));

    const memory_map_record *map = final_map(fw_);
    ASSERT_NE(map, nullptr);
    expect_chosen_describes(handed_tree(), map);
    EXPECT_EQ(map->desc_ver, 3u);

    // The runtime regions have their virtual addresses in the final map, and the firmware got them.
    std::vector<EFI_MEMORY_DESCRIPTOR> in_map = runtime_descriptors(map);
    ASSERT_EQ(in_map.size(), 2u);
    EXPECT_EQ(in_map[0].VirtualStart, 0x20000000u);
    EXPECT_EQ(in_map[1].VirtualStart, 0x20100000u);
    ASSERT_EQ(fw_.set_virtual_address_map_calls(), 1u);
    ASSERT_EQ(fw_.virtual_map().size(), 2u);
    EXPECT_EQ(fw_.virtual_map()[0].PhysicalStart, 0x00100000u);
    EXPECT_EQ(fw_.virtual_map()[0].VirtualStart, 0x20000000u);
    EXPECT_EQ(fw_.virtual_map()[1].PhysicalStart, 0x00400000u);
    EXPECT_EQ(fw_.virtual_map()[1].VirtualStart, 0x20100000u);

    // Then the exit state, then the decompressor, with no firmware call between them.
    EXPECT_EQ(fw_.exit_cpsr_seen, (std::vector<uint32_t>{exit_words_unwritten, exit_words_unwritten}));
    EXPECT_TRUE(exit_state_recorded());
    EXPECT_EQ(record_.entry->exit_cpsr, fake_processor.cpsr);
    const std::vector<Service> &log = fw_.call_log();
    EXPECT_EQ(record_.entry->calls_before, log.size());
    EXPECT_EQ(log.back(), Service::SetVirtualAddressMap);

    // What stays for the kernel: the tree's pages, the final map (ACPI reclaim) and the runtime list.
    EXPECT_EQ(fw_.page_blocks().size(), 1u);
    std::vector<fake::PoolBlock> pool = fw_.pool_blocks();
    ASSERT_EQ(pool.size(), 2u);
    for (const fake::PoolBlock &block : pool)
        EXPECT_EQ(block.type, block.address == map ? EfiACPIReclaimMemory : EfiLoaderData);
}

// The firmware understands only the descriptors of its own maps: the size and version that the size query
// reported reach SetVirtualAddressMap.
TEST_F(HandoverCases, TheVirtualMapCarriesTheDescriptorSizeAndVersionOfTheFirmwaresMap)
{
    struct Case {
        UINTN desc_size;
        UINT32 version;
    };
    for (const Case &c : {Case{fake::FakeFirmware::default_descriptor_size, EFI_MEMORY_DESCRIPTOR_VERSION},
                          Case{52, 3}, Case{64, 2}}) {
        SCOPED_TRACE(c.desc_size);
        HandoverFirmware fw;
        handover_fake::reset();
        map_with_runtime_regions(fw);
        fw.set_descriptor_size(c.desc_size);
        fw.set_descriptor_version(c.version);
        ASSERT_TRUE(run_handover(fw, ""));
        ASSERT_EQ(fw.set_virtual_address_map_calls(), 1u);
        ASSERT_EQ(fw.virtual_map().size(), 2u);
        EXPECT_EQ(fw.virtual_map()[0].PhysicalStart, 0x00100000u);
        EXPECT_EQ(fw.virtual_map()[1].PhysicalStart, 0x00400000u);
        EXPECT_EQ(fw.virtual_map()[1].VirtualStart, 0x20100000u);
        // Accepted: the final map keeps the assigned addresses.
        const memory_map_record *map = final_map(fw);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->desc_size, c.desc_size);
        EXPECT_EQ(map->desc_ver, c.version);
        for (const EFI_MEMORY_DESCRIPTOR &d : runtime_descriptors(map))
            EXPECT_NE(d.VirtualStart, ~0ull);
    }
}

// A runtime region above 4 GiB: under "efi=novamap" the kernel finds its whole 64-bit address as VirtualStart in
// the final map; otherwise the firmware receives its whole physical address with its virtual one.
TEST_F(HandoverCases, ARuntimeRegionAbove4GiBKeepsIts64BitAddress)
{
    constexpr UINT64 high = 0x123456000;
    for (uint8_t novamap : {1, 0}) {
        SCOPED_TRACE(int(novamap));
        HandoverFirmware fw;
        handover_fake::reset();
        const UINT64 ram = fw.host_ram_base();
        ASSERT_TRUE(ram + fake::FakeFirmware::default_ram_size <= 0x00100000 || ram >= 0x00200000);
        fw.set_memory_map({{EfiRuntimeServicesCode, 0x00100000, 256, runtime},
                           {EfiConventionalMemory, ram, fake::FakeFirmware::default_ram_size / EFI_PAGE_SIZE},
                           {EfiRuntimeServicesData, high, 16, runtime}});
        g_no_virtual_map = novamap;
        ASSERT_TRUE(run_handover(fw, novamap ? "efi=novamap" : ""));
        std::vector<EFI_MEMORY_DESCRIPTOR> in_map = runtime_descriptors(final_map(fw));
        ASSERT_EQ(in_map.size(), 2u);
        EXPECT_EQ(in_map[1].PhysicalStart, high);
        if (novamap) {
            EXPECT_EQ(in_map[1].VirtualStart, high);
            EXPECT_EQ(fw.set_virtual_address_map_calls(), 0u);
            continue;
        }
        EXPECT_EQ(in_map[1].VirtualStart, 0x20106000u);
        ASSERT_EQ(fw.virtual_map().size(), 2u);
        EXPECT_EQ(fw.virtual_map()[1].PhysicalStart, high);
        EXPECT_EQ(fw.virtual_map()[1].VirtualStart, 0x20106000u);
    }
}

TEST_F(Handover, AStaleMapKeyIsRetriedOnceWithTheRecordRefilledInPlace)
{
    map_with_runtime_regions();
    fw_.stale_exits = 1;
    ASSERT_TRUE(boot(""));
    EXPECT_EQ(fw_.calls(Service::ExitBootServices), 2u);

    // Between the two exits only the map is read again, into the same record: nothing allocated.
    const std::vector<Service> &log = fw_.call_log();
    auto first_exit = std::find(log.begin(), log.end(), Service::ExitBootServices);
    EXPECT_EQ(std::vector<Service>(first_exit, log.end()),
              (std::vector<Service>{Service::ExitBootServices, Service::GetMemoryMap, Service::ExitBootServices,
                                    Service::SetVirtualAddressMap}));

    // The refreshed map shows the page taken behind the stub's back, and /chosen describes it.
    const memory_map_record *map = final_map(fw_);
    bool page_seen = false;
    for (uint32_t i = 0; i < map->map_size / map->desc_size; ++i)
        page_seen |= memory_map_descriptor(map, i).Type == EfiBootServicesData;
    EXPECT_TRUE(page_seen);
    expect_chosen_describes(handed_tree(), map);

    // The second assignment started again from the bottom of the window and from a count of 0.
    EXPECT_EQ(fw_.virtual_map().size(), 2u);
    EXPECT_EQ(runtime_descriptors(map)[0].VirtualStart, 0x20000000u);
}

struct ExitFailure {
    const char *name;
    std::function<void(HandoverFirmware &)> arrange;
    unsigned exits;           // calls of ExitBootServices
    UINT64 pages_left_behind; // pages the firmware itself took during the run
};

TEST_F(HandoverCases, AFailedExitReturnsLoadErrorAndOnceExitWasCalledTouchesNothingMore)
{
    const ExitFailure cases[] = {
        {"stale key twice", [](HandoverFirmware &fw) { fw.stale_exits = 2; }, 2, 2},
        {"another error from the exit",
         [](HandoverFirmware &fw) { fw.fail_call(Service::ExitBootServices, 1, EFI_DEVICE_ERROR); }, 1, 0},
        {"an error from the exit after a stale key",
         [](HandoverFirmware &fw) {
             fw.stale_exits = 1;
             fw.fail_call(Service::ExitBootServices, 2, EFI_DEVICE_ERROR);
         },
         2, 1},
        {"the refill after a stale key fails",
         [](HandoverFirmware &fw) {
             fw.stale_exits = 1;
             fw.fail_call(Service::GetMemoryMap, 4, EFI_DEVICE_ERROR);
         },
         1, 1},
        {"the final map is not read",
         [](HandoverFirmware &fw) { fw.fail_call(Service::GetMemoryMap, 3, EFI_DEVICE_ERROR); }, 0, 0},
        {"the final map is not installed",
         [](HandoverFirmware &fw) { fw.fail_call(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES); },
         0, 0},
        // The list has room for the one descriptor of the map at its size query; the final map has two runtime
        // regions.
        {"more runtime regions than the list has room for",
         [](HandoverFirmware &fw) { fw.map_after_size_query = ram_and_runtime_regions(fw, 2); }, 0, 0},
    };
    for (const ExitFailure &c : cases) {
        SCOPED_TRACE(c.name);
        HandoverFirmware fw;
        handover_fake::reset();
        c.arrange(fw);
        EFI_STATUS status = EFI_SUCCESS;
        ASSERT_FALSE(run_handover(fw, "", &status));
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(fw.calls(Service::ExitBootServices), c.exits);
        EXPECT_FALSE(fw.boot_services_exited());
        EXPECT_EQ(fw.set_virtual_address_map_calls(), 0u);
        EXPECT_EQ(processor_record_.exit_cpsr, exit_words_unwritten);
        EXPECT_EQ(processor_record_.exit_control, exit_words_unwritten);
        std::vector<fake::PoolBlock> pool = fw.pool_blocks();
        if (c.exits == 0) {
            // Boot services are whole: the failure is told, and the tree's pages, the runtime list and the
            // record go back.
            EXPECT_EQ(fw.console_utf8(), console_text({generating, exiting, exit_failed, tail}));
            EXPECT_EQ(fw.allocated_pages(), c.pages_left_behind);
            EXPECT_TRUE(pool.empty());
            EXPECT_EQ(final_map(fw), nullptr);
            continue;
        }
        // After the first ExitBootServices the firmware may have shut boot services down in part: nothing but
        // GetMemoryMap and ExitBootServices is called, nothing is printed and nothing goes back.
        const std::vector<Service> &log = fw.call_log();
        for (auto at = std::find(log.begin(), log.end(), Service::ExitBootServices); at != log.end(); ++at)
            EXPECT_TRUE(*at == Service::GetMemoryMap || *at == Service::ExitBootServices) << service_name(*at);
        EXPECT_EQ(fw.console_utf8(), console_text({generating, exiting}));
        EXPECT_EQ(fw.allocated_pages(), handover_tree_buffer_size / EFI_PAGE_SIZE + c.pages_left_behind);
        ASSERT_EQ(pool.size(), 2u); // the runtime list and the record, still installed
        const memory_map_record *map = final_map(fw);
        ASSERT_NE(map, nullptr);
        EXPECT_TRUE(pool[0].address == map || pool[1].address == map);
        EXPECT_LE(map->map_size, map->capacity);
    }
}

// The list has room for the three descriptors of the map at its size query: a final map with three runtime
// regions fills it exactly and is handed over whole.
TEST_F(Handover, RuntimeRegionsThatExactlyFillTheListAreAllMapped)
{
    map_with_runtime_regions();
    fw_.map_after_size_query = ram_and_runtime_regions(fw_, 3);
    ASSERT_TRUE(boot(""));
    ASSERT_EQ(fw_.virtual_map().size(), 3u);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(fw_.virtual_map()[k].PhysicalStart, 0x00100000 + k * 0x00100000) << k;
    const memory_map_record *map = final_map(fw_);
    std::vector<fake::PoolBlock> pool = fw_.pool_blocks();
    ASSERT_EQ(pool.size(), 2u);
    const fake::PoolBlock &list = pool[0].address == map ? pool[1] : pool[0];
    EXPECT_EQ(list.size, 3 * fake::FakeFirmware::default_descriptor_size);
}

TEST_F(Handover, AFailedVirtualMappingMarksTheRuntimeRegionsAndTheBootGoesOn)
{
    map_with_runtime_regions();
    fw_.fail_call(Service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    ASSERT_TRUE(boot(""));
    EXPECT_EQ(fw_.console_utf8(), console_text({generating, exiting}));
    const memory_map_record *map = final_map(fw_);
    std::vector<EFI_MEMORY_DESCRIPTOR> in_map = runtime_descriptors(map);
    ASSERT_EQ(in_map.size(), 2u);
    for (const EFI_MEMORY_DESCRIPTOR &d : in_map)
        EXPECT_EQ(d.VirtualStart, ~0ull);
    for (uint32_t i = 0; i < map->map_size / map->desc_size; ++i) {
        EFI_MEMORY_DESCRIPTOR d = memory_map_descriptor(map, i);
        if (!(d.Attribute & EFI_MEMORY_RUNTIME)) {
            EXPECT_EQ(d.VirtualStart, 0u);
        }
    }
    EXPECT_TRUE(exit_state_recorded());
}

TEST_F(Handover, NovamapTakesNoListAndMapsNothing)
{
    map_with_runtime_regions();
    g_no_virtual_map = 1;
    ASSERT_TRUE(boot("efi=novamap"));
    EXPECT_EQ(fw_.set_virtual_address_map_calls(), 0u);
    const memory_map_record *map = final_map(fw_);
    // The only pool block is the final map; the only GetMemoryMap calls are those of the final map.
    std::vector<fake::PoolBlock> pool = fw_.pool_blocks();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].address, map);
    EXPECT_EQ(fw_.calls(Service::GetMemoryMap), 2u);
    for (const EFI_MEMORY_DESCRIPTOR &d : runtime_descriptors(map))
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    EXPECT_TRUE(exit_state_recorded());
    EXPECT_EQ(record_.entry->exit_cpsr, fake_processor.cpsr);
    EXPECT_EQ(fw_.call_log().back(), Service::ExitBootServices);
}

TEST_F(HandoverCases, PciBusMasteringIsTurnedOffBeforeTheFinalMapOnlyWhenAsked)
{
    for (uint8_t quiesce : {0, 1}) {
        SCOPED_TRACE(int(quiesce));
        HandoverFirmware fw;
        handover_fake::reset();
        g_quiesce_pci_before_exit = quiesce;
        ASSERT_TRUE(run_handover(fw, ""));
        if (!quiesce) {
            EXPECT_TRUE(record_.pci_quiesced_at.empty());
            continue;
        }
        ASSERT_EQ(record_.pci_quiesced_at.size(), 1u);
        size_t at = record_.pci_quiesced_at[0];
        const std::vector<Service> &log = fw.call_log();
        // After the tree's pages were taken, right before the final map is read.
        EXPECT_NE(std::find(log.begin(), log.begin() + at, Service::AllocatePages), log.begin() + at);
        EXPECT_EQ(log[at], Service::GetMemoryMap);
        EXPECT_EQ(std::count(log.begin() + at, log.end(), Service::GetMemoryMap), 2);
    }
}

// The exit step on its own, with callbacks that fail.
class ExitStep : public Handover {
protected:
    ExitStep()
    {
        tree_ = make_tree([](void *tree) {
            int chosen = fdt_add_subnode(tree, 0, "chosen");
            std::vector<uint8_t> ones(8, 0xFF);
            EXPECT_EQ(fdt_setprop(tree, chosen, "tovak,uefi-mmap-start", ones.data(), 8), 0);
            for (const char *name : {"tovak,uefi-mmap-size", "tovak,uefi-mmap-desc-size", "tovak,uefi-mmap-desc-ver"})
                EXPECT_EQ(fdt_setprop(tree, chosen, name, ones.data(), 4), 0);
        });
        context_.tree = tree_.data();
    }
    std::vector<uint8_t> tree_;
    exit_boot_context context_{};
};

unsigned g_callbacks = 0;
EFI_STATUS fail_second_call(memory_map_record *map, exit_boot_context *context)
{
    return ++g_callbacks == 2 ? EFI_ABORTED : on_final_memory_map(map, context);
}

TEST_F(ExitStep, AFailedFirstCallbackRemovesAndReleasesTheMap)
{
    // A tree without /chosen cannot be patched.
    std::vector<uint8_t> bare = make_tree();
    context_.tree = bare.data();
    EXPECT_EQ(exit_boot_services_with_map(fw_.image_handle(), &context_, on_final_memory_map), EFI_LOAD_ERROR);
    EXPECT_EQ(fw_.calls(Service::ExitBootServices), 0u);
    EXPECT_EQ(g_exit_boot_services_called, 0);
    EXPECT_EQ(context_.memory_map, nullptr);
    EXPECT_TRUE(fw_.pool_blocks().empty());
    EXPECT_EQ(final_map(fw_), nullptr);
    EXPECT_EQ(fw_.configuration_table_calls().size(), 2u); // installed, then removed
}

TEST_F(ExitStep, RuntimeDescriptorsBeyondTheListFailTheExitBeforeItIsCalled)
{
    map_with_runtime_regions();
    std::vector<uint8_t> list(sizeof(EFI_MEMORY_DESCRIPTOR) + 8); // room for one of the two
    context_.runtime_list = list.data();
    context_.runtime_list_size = static_cast<uint32_t>(list.size());
    EXPECT_EQ(exit_boot_services_with_map(fw_.image_handle(), &context_, on_final_memory_map),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(fw_.calls(Service::ExitBootServices), 0u);
    EXPECT_TRUE(fw_.pool_blocks().empty());
}

TEST_F(ExitStep, AFailedSecondCallbackKeepsTheMapInstalled)
{
    fw_.stale_exits = 1;
    g_callbacks = 0;
    EXPECT_EQ(exit_boot_services_with_map(fw_.image_handle(), &context_, fail_second_call), EFI_ABORTED);
    EXPECT_EQ(g_callbacks, 2u);
    EXPECT_EQ(fw_.calls(Service::ExitBootServices), 1u);
    EXPECT_EQ(g_exit_boot_services_called, 1);
    ASSERT_EQ(fw_.pool_blocks().size(), 1u);
    EXPECT_EQ(final_map(fw_), context_.memory_map);
    // The first callback's values are still in /chosen.
    EXPECT_EQ(property(tree_.data(), "/chosen", "tovak,uefi-mmap-start"),
              be64(reinterpret_cast<uintptr_t>(context_.memory_map) + 24));
}

} // namespace
} // namespace handover_test
