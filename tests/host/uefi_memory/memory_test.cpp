// Memory-map snapshots, page blocks and the lowest-fit allocation, against the fake firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_firmware.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/memory.h"

namespace {

using fake::FakeFirmware;
using fake::MemoryRange;
using fake::PageBlock;
using fake::Service;

constexpr EFI_GUID boot_memory_map_guid = BOOT_MEMORY_MAP_CONFIG_TABLE_GUID;

// Five descriptors: the capacity example's map.
const std::vector<MemoryRange> five_ranges = {
    {EfiReservedMemoryType, 0x3F000000, 0x100},     {EfiConventionalMemory, 0x40000000, 0x4000},
    {EfiBootServicesData, 0x44000000, 0x100},       {EfiRuntimeServicesCode, 0x44100000, 0x10},
    {EfiMemoryMappedIO, 0x09000000, 0x10, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
};

// Covers the three things a call can leave behind: pool, pages and configuration tables. A test
// that installed or allocated something itself has to remove it before calling this.
void expect_nothing_left(const FakeFirmware &fw)
{
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_EQ(fw.allocated_pages(), 0u);
    EXPECT_EQ(fw.configuration_table_count(), 0u);
}

// --- fetch_memory_map

TEST(FetchMemoryMap, LeavesRoomFor32MoreDescriptorsAndRecordsTheFirmwaresValues)
{
    for (bool install : {false, true}) {
        SCOPED_TRACE(install ? "installed" : "not installed");
        FakeFirmware fw;
        fw.set_memory_map(five_ranges);
        memory_map_record *map = nullptr;
        ASSERT_EQ(fetch_memory_map(&map, install), EFI_SUCCESS);

        // Five descriptors of 48 bytes take 240 bytes and 32 spare ones 1536, which gives the
        // capacity of 1776; the other 24 bytes of the 1800 hold the record's own fields.
        EXPECT_EQ(fw.pool_allocation_sizes(), std::vector<UINTN>{1800});
        ASSERT_EQ(fw.pool_blocks().size(), 1u);
        EXPECT_EQ(fw.pool_blocks()[0].address, map);
        // An installed record is meant for the operating system, so it goes into memory of a type
        // that is kept until the system has read its tables; a private one is plain loader data.
        EXPECT_EQ(fw.pool_blocks()[0].type, install ? (UINT32)EfiACPIReclaimMemory : (UINT32)EfiLoaderData);
        EXPECT_EQ(map->capacity, 1776u);
        EXPECT_EQ(map->map_size, 240u);
        EXPECT_EQ(map->desc_size, 48u);
        EXPECT_EQ(map->desc_ver, 1u);
        EXPECT_EQ(map->map_key, fw.map_key());
        // The fifth descriptor sits at 4 * 48 = 192 bytes into the map. It is the one range with
        // attributes of its own, so a wrong step or a truncated map shows here.
        EFI_MEMORY_DESCRIPTOR last = memory_map_descriptor(map, 4);
        EXPECT_EQ(last.Type, (UINT32)EfiMemoryMappedIO);
        EXPECT_EQ(last.PhysicalStart, 0x09000000u);
        EXPECT_EQ(last.Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
        EXPECT_EQ(fw.configuration_table(boot_memory_map_guid), install ? map : nullptr);

        // The table entry has to go before the pool block does, or the firmware would list a
        // pointer to freed memory.
        if (install)
            g_system_table->BootServices->InstallConfigurationTable(const_cast<EFI_GUID *>(&boot_memory_map_guid),
                                                                     nullptr);
        g_system_table->BootServices->FreePool(map);
        expect_nothing_left(fw);
    }
}

TEST(FetchMemoryMap, InstallsTheRecordBeforeFillingIt)
{
    FakeFirmware fw;
    memory_map_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, true), EFI_SUCCESS);
    // The first GetMemoryMap asks for the size and the last one fills the record. Allocating pool
    // and installing a table can both change the firmware's map, so the fill comes after them for
    // its map key to be current.
    EXPECT_EQ(fw.call_log(), (std::vector<Service>{Service::GetMemoryMap, Service::AllocatePool,
                                                   Service::InstallConfigurationTable, Service::GetMemoryMap}));
}

TEST(FetchMemoryMap, RefillingPutsTheCapacityBackIntoTheMapSize)
{
    FakeFirmware fw;
    fw.set_memory_map(five_ranges);
    memory_map_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    // Two descriptors of 48 bytes make the 96 expected below. GetMemoryMap takes the buffer size
    // in the same variable that returns the map size, so each refill has to offer the full 1776
    // again; offering the last result would shrink the usable buffer with every shorter map.
    fw.set_memory_map({five_ranges[0], five_ranges[1]});
    ASSERT_EQ(refill_memory_map(map), EFI_SUCCESS);
    EXPECT_EQ(map->map_size, 96u);
    EXPECT_EQ(map->capacity, 1776u);
    EXPECT_EQ(map->map_key, fw.map_key());
    g_system_table->BootServices->FreePool(map);
}

TEST(FetchMemoryMap, AFailedRefillLeavesAnEmptyMapWithinTheCapacity)
{
    FakeFirmware fw;
    fw.set_memory_map(five_ranges);
    memory_map_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, true), EFI_SUCCESS);
    // Copies the record's fields, so that the values which must survive the failed refill can be
    // compared afterwards.
    const memory_map_record before = *map;

    // Grown past the 32 spare descriptors: the firmware reports the larger size it needs.
    std::vector<MemoryRange> grown;
    // 40 descriptors need 1920 bytes, while the capacity of 1776 holds 37.
    for (UINT64 i = 0; i < 40; ++i)
        grown.push_back({EfiConventionalMemory, 0x50000000 + i * 0x2000, 1});
    fw.set_memory_map(grown);
    ASSERT_EQ(refill_memory_map(map), EFI_BUFFER_TOO_SMALL);
    // The firmware answers with the 1920 bytes it needs; left in map_size, that would send a
    // reader past the end of the buffer.
    EXPECT_EQ(map->map_size, 0u);
    EXPECT_EQ(map->capacity, before.capacity);
    EXPECT_EQ(map->map_key, before.map_key);
    EXPECT_EQ(map->desc_size, before.desc_size);
    EXPECT_EQ(map->desc_ver, before.desc_ver);
    // Still the installed table, which now describes no memory rather than more than it holds.
    EXPECT_EQ(fw.configuration_table(boot_memory_map_guid), map);

    // The failed refill did not withdraw the table, so the test does, before it frees the record.
    g_system_table->BootServices->InstallConfigurationTable(const_cast<EFI_GUID *>(&boot_memory_map_guid), nullptr);
    g_system_table->BootServices->FreePool(map);
    expect_nothing_left(fw);
}

// One injected failure: call number nth of the service answers with injected, and fetch_memory_map
// is to return expected. The two differ for the size query, whose own status is not passed on.
struct FetchFailure {
    const char *name;
    bool install;
    Service service;
    // Counted from 1; for GetMemoryMap, 1 is the size query and 2 the fill.
    unsigned nth;
    EFI_STATUS injected;
    EFI_STATUS expected;
    unsigned memory_map_calls;
    unsigned table_calls; // InstallConfigurationTable calls that reached the firmware
};

TEST(FetchMemoryMap, EveryFailureLeavesNothingAllocatedOrInstalled)
{
    // A size query is supposed to answer EFI_BUFFER_TOO_SMALL, so success is as wrong as an error
    // and both become EFI_LOAD_ERROR. In the last row the table was already installed when the
    // fill failed, hence two table calls: one to install it and one to remove it.
    const FetchFailure cases[] = {
        {"size query succeeds", false, Service::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR, 1, 0},
        {"size query fails", true, Service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, 1, 0},
        {"pool refused", false, Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1, 0},
        {"pool refused, install", true, Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1, 0},
        {"installation refused", true, Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES, 1, 0},
        {"fill fails", false, Service::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL, 2, 0},
        {"fill fails, install", true, Service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 2, 2},
    };
    for (const FetchFailure &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFirmware fw;
        fw.set_memory_map(five_ranges);
        fw.fail_call(c.service, c.nth, c.injected);
        // A marker that is compared but not followed: the output may be written on success alone.
        auto *untouched = reinterpret_cast<memory_map_record *>(0x1234);
        memory_map_record *map = untouched;
        EXPECT_EQ(fetch_memory_map(&map, c.install), c.expected);
        EXPECT_EQ(map, untouched);
        EXPECT_EQ(fw.calls(Service::GetMemoryMap), c.memory_map_calls);
        EXPECT_EQ(fw.configuration_table_calls().size(), c.table_calls);
        expect_nothing_left(fw);
    }
}

TEST(FetchMemoryMap, RefusesADescriptorSizeSmallerThanADescriptor)
{
    // 0 would divide by zero when the descriptors are counted; 39 would read past the last one.
    for (UINTN reported : {0u, 8u, 39u}) {
        for (bool install : {false, true}) {
            SCOPED_TRACE(testing::Message() << reported << (install ? ", installed" : ""));
            FakeFirmware fw;
            fw.set_memory_map(five_ranges);
            fw.set_reported_descriptor_size(reported);
            auto *untouched = reinterpret_cast<memory_map_record *>(0x1234);
            memory_map_record *map = untouched;
            EXPECT_EQ(fetch_memory_map(&map, install), EFI_INVALID_PARAMETER);
            EXPECT_EQ(map, untouched);
            expect_nothing_left(fw);
            uint32_t address = 0xDEAD0000;
            EXPECT_EQ(allocate_lowest_fit(0x1000, 0x1000, &address, 0), EFI_INVALID_PARAMETER);
            EXPECT_EQ(address, 0xDEAD0000u);
            EXPECT_EQ(fw.calls(Service::AllocatePages), 0u);
            expect_nothing_left(fw);
        }
    }
}

TEST(FetchMemoryMap, ARefillWithADescriptorSizeOfZeroLeavesAnEmptyMap)
{
    FakeFirmware fw;
    fw.set_memory_map(five_ranges);
    memory_map_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    fw.set_reported_descriptor_size(0);
    EXPECT_EQ(refill_memory_map(map), EFI_INVALID_PARAMETER);
    EXPECT_EQ(map->map_size, 0u);
    EXPECT_EQ(map->desc_size, 48u);
    g_system_table->BootServices->FreePool(map);
    expect_nothing_left(fw);
}

// --- alloc_pages_below and free_page_block

TEST(AllocPagesBelow, RoundsTheSizeUpToPagesAndTheLimitDownToAPageEnd)
{
    struct Case {
        uint32_t size, max;
        UINTN pages;
        UINT64 highest;
    };
    // The limit is the last address the block may use. With 0x20000FFE the page at 0x20000000
    // would end at 0x20000FFF, one byte too far, so the limit passed on drops to 0x1FFFFFFF. A
    // size of 4097 needs a second page for its last byte.
    const Case cases[] = {
        {1, 0xFFFFFFFF, 1, 0xFFFFFFFF},       {4096, 0xFFFFFFFF, 1, 0xFFFFFFFF},
        {4097, 0x1FFFFFFF, 2, 0x1FFFFFFF},    {0x200000, 0x20000000, 0x200, 0x1FFFFFFF},
        {0x200000, 0x20000FFE, 0x200, 0x1FFFFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        FakeFirmware fw;
        // The range runs from 0x10000000 to 0x30000000, so there is free memory on both sides of
        // the lower limits and a block placed too high would be possible.
        fw.set_memory_map({{EfiConventionalMemory, 0x10000000, 0x20000}});
        uint32_t address = 0;
        ASSERT_EQ(alloc_pages_below(c.size, &address, c.max), EFI_SUCCESS);
        ASSERT_EQ(fw.allocate_pages_calls().size(), 1u);
        const fake::PagesCall &call = fw.allocate_pages_calls()[0];
        EXPECT_EQ(call.allocate_type, AllocateMaxAddress);
        EXPECT_EQ(call.memory_type, (UINT32)EfiLoaderData);
        EXPECT_EQ(call.pages, c.pages);
        // AllocateMaxAddress reads the address it is given as the highest one the block may reach,
        // so this is an inclusive bound and not a start.
        EXPECT_EQ(call.address_in, c.highest);
        EXPECT_EQ(address, call.address_out);
        EXPECT_LE(address + c.pages * EFI_PAGE_SIZE - 1, c.max);
    }
}

TEST(AllocPagesBelow, PassesARefusalThroughAndLeavesTheAddress)
{
    FakeFirmware fw;
    fw.fail_call(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    uint32_t address = 0xAAAA0000;
    EXPECT_EQ(alloc_pages_below(0x1000, &address, 0xFFFFFFFF), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0xAAAA0000u);
    // A limit below the first page end leaves no page to give: no call at all.
    EXPECT_EQ(alloc_pages_below(0x1000, &address, 0xFFE), EFI_OUT_OF_RESOURCES);
    // The count is still 1, from the refused request above: with a limit of 0xFFE even the page at
    // 0, which ends at 0xFFF, does not fit, and the function answers by itself.
    EXPECT_EQ(fw.calls(Service::AllocatePages), 1u);
    EXPECT_EQ(address, 0xAAAA0000u);
    expect_nothing_left(fw);
}

TEST(FreePageBlock, ReleasesWholePagesAndNothingForAnEmptyBlock)
{
    FakeFirmware fw;
    fw.set_memory_map({{EfiConventionalMemory, 0x40000000, 0x4000}});
    // A block of 0x2001 pages, released below in two parts of 8192 pages and 1 page.
    EFI_PHYSICAL_ADDRESS block = 0x40000000;
    ASSERT_EQ(g_system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, 0x2001, &block),
              EFI_SUCCESS);
    // An empty block must not reach the firmware, which lets callers release a size of 0 without
    // checking it first.
    free_page_block(0, 0x40000000);
    EXPECT_EQ(fw.calls(Service::FreePages), 0u);
    free_page_block(0x2000000, 0x40000000);
    // One byte still stands for a whole page; 0x42000000 is where the 0x2000000 bytes released
    // just before end.
    free_page_block(1, 0x42000000);
    ASSERT_EQ(fw.free_pages_calls().size(), 2u);
    EXPECT_EQ(fw.free_pages_calls()[0].pages, 8192u);
    EXPECT_EQ(fw.free_pages_calls()[1].pages, 1u);
    expect_nothing_left(fw);
}

// --- allocate_lowest_fit

struct FitCase {
    const char *name;
    std::vector<MemoryRange> map;
    // Size and minimum are in bytes and need not be page multiples; minimum is the lowest address
    // allowed.
    uint32_t size, alignment, minimum;
    unsigned refused_allocations; // the first N AllocatePages calls fail
    EFI_STATUS expected;
    // Compared on success alone; after a failure the output must keep its old value.
    uint32_t address;
};

TEST(AllocateLowestFit, TakesTheFirstFitInMapOrder)
{
    // A second attribute is set as well, so the search has to test the hot-pluggable bit and not
    // compare the whole value.
    constexpr UINT64 hot = EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE;
    // A minimum of 0x40001234 rounds up to 0x40002000. In a range of 4 pages, ending at
    // 0x40004000, that leaves 0x2000 bytes, too few for 0x3000, so the next range is taken. At the
    // top, 0xFFE00000 plus 0x200000 ends exactly at 4 GiB and its last byte is still a 32-bit
    // address; from 0xFFF00000 the same size would cross the boundary.
    const FitCase cases[] = {
        {"first fit in map order, not the lowest", {{EfiConventionalMemory, 0x80000000, 0x100},
                                                    {EfiConventionalMemory, 0x40000000, 0x100}},
         0x1000, 0x1000, 0, 0, EFI_SUCCESS, 0x80000000},
        {"hot-pluggable skipped", {{EfiConventionalMemory, 0x40000000, 0x100, hot},
                                   {EfiConventionalMemory, 0x50000000, 0x100}},
         0x1000, 0x1000, 0, 0, EFI_SUCCESS, 0x50000000},
        {"hot-pluggable only fit", {{EfiConventionalMemory, 0x40000000, 0x100, hot}},
         0x1000, 0x1000, 0, 0, EFI_NOT_FOUND, 0},
        {"other types skipped", {{EfiBootServicesData, 0x40000000, 0x100}, {EfiLoaderData, 0x41000000, 0x100},
                                 {EfiConventionalMemory, 0x42000000, 0x100}},
         0x1000, 0x1000, 0, 0, EFI_SUCCESS, 0x42000000},
        {"no conventional memory", {{EfiBootServicesData, 0x40000000, 0x100}, {EfiReservedMemoryType, 0, 0x10}},
         0x1000, 0x1000, 0, 0, EFI_NOT_FOUND, 0},
        {"minimum rounded up to the alignment", {{EfiConventionalMemory, 0x40000000, 0x100}},
         0x3000, 0x1000, 0x40001234, 0, EFI_SUCCESS, 0x40002000},
        {"minimum rounding leaves too little", {{EfiConventionalMemory, 0x40000000, 4},
                                                {EfiConventionalMemory, 0x50000000, 4}},
         0x3000, 0x1000, 0x40001234, 0, EFI_SUCCESS, 0x50000000},
        {"alignment 0 counts as 4 KiB", {{EfiConventionalMemory, 0x40001000, 0x100}},
         0x1000, 0, 0, 0, EFI_SUCCESS, 0x40001000},
        {"alignment 1 counts as 4 KiB", {{EfiConventionalMemory, 0x40001000, 0x100}},
         0x10, 1, 0, 0, EFI_SUCCESS, 0x40001000},
        {"start aligned up within the range", {{EfiConventionalMemory, 0x40001000, 0x400}},
         0x100000, 0x200000, 0, 0, EFI_SUCCESS, 0x40200000},
        {"start 0 stays 0", {{EfiConventionalMemory, 0, 0x100}}, 0x1000, 0x200000, 0, 0, EFI_SUCCESS, 0},
        {"exact fit taken", {{EfiConventionalMemory, 0x40000000, 0x2200}},
         0x2200000, 0x1000, 0, 0, EFI_SUCCESS, 0x40000000},
        {"one page short skipped", {{EfiConventionalMemory, 0x40000000, 0x21FF}},
         0x2200000, 0x1000, 0, 0, EFI_NOT_FOUND, 0},
        {"refused fit passes to the next", {{EfiConventionalMemory, 0x40000000, 0x100},
                                            {EfiConventionalMemory, 0x48000000, 0x100}},
         0x1000, 0x1000, 0, 1, EFI_SUCCESS, 0x48000000},
        {"every fit refused", {{EfiConventionalMemory, 0x40000000, 0x100},
                               {EfiConventionalMemory, 0x48000000, 0x100}},
         0x1000, 0x1000, 0, 2, EFI_NOT_FOUND, 0},
        {"fit ending at 4 GiB taken", {{EfiConventionalMemory, 0xFFE00000, 0x200}},
         0x200000, 0x1000, 0, 0, EFI_SUCCESS, 0xFFE00000},
        {"fit crossing 4 GiB skipped", {{EfiConventionalMemory, 0xFFF00000, 0x200},
                                        {EfiConventionalMemory, 0x40000000, 0x200}},
         0x200000, 0x1000, 0, 0, EFI_SUCCESS, 0x40000000},
        {"range above 4 GiB skipped", {{EfiConventionalMemory, 0x100000000ull, 0x10000}},
         0x1000, 0x1000, 0, 0, EFI_NOT_FOUND, 0},
    };
    for (const FitCase &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFirmware fw;
        fw.set_memory_map(c.map);
        // Refusals are injected for calls 1 to N. With two fitting ranges, one refusal moves the
        // search on to the second, and two leave nothing, which gives EFI_NOT_FOUND.
        for (unsigned k = 1; k <= c.refused_allocations; ++k)
            fw.fail_call(Service::AllocatePages, k, EFI_NOT_FOUND);
        // The marker is not 0, because 0 is a valid result in the row whose range starts there.
        uint32_t address = 0xDEAD0000;
        EXPECT_EQ(allocate_lowest_fit(c.size, c.alignment, &address, c.minimum), c.expected);
        // The memory map used for the search must be freed on success and on failure alike.
        EXPECT_TRUE(fw.pool_blocks().empty());
        if (c.expected == EFI_SUCCESS) {
            EXPECT_EQ(address, c.address);
            // The size is rounded up to whole pages: the row asking for 0x10 bytes gets one page.
            EXPECT_EQ(fw.page_blocks(),
                      (std::vector<PageBlock>{{c.address, pages_for_size(c.size), EfiLoaderData}}));
        } else {
            EXPECT_EQ(address, 0xDEAD0000u);
            EXPECT_EQ(fw.allocated_pages(), 0u);
        }
    }
}

TEST(AllocateLowestFit, StepsDescriptorsByTheReportedSize)
{
    // 44 bytes keeps every other descriptor off an 8-byte boundary (UBSan reports a misaligned read).
    for (UINTN descriptor_size : {40u, 44u, 56u, 64u}) {
        SCOPED_TRACE(descriptor_size);
        FakeFirmware fw;
        fw.set_descriptor_size(descriptor_size);
        // 0x20000 bytes are 32 pages, so the third range with its 16 is too small and the fourth
        // must be found. Its descriptor starts three steps in, at 192 bytes for a size of 64,
        // where steps of 40 would read at 120.
        fw.set_memory_map({{EfiReservedMemoryType, 0x3F000000, 0x100}, {EfiBootServicesData, 0x40000000, 0x100},
                           {EfiConventionalMemory, 0x41000000, 0x10}, {EfiConventionalMemory, 0x48000000, 0x100}});
        uint32_t address = 0;
        ASSERT_EQ(allocate_lowest_fit(0x20000, 0x1000, &address, 0), EFI_SUCCESS);
        EXPECT_EQ(address, 0x48000000u);
    }
}

TEST(AllocateLowestFit, PassesAMemoryMapFailureThrough)
{
    FakeFirmware fw;
    // The second call is the one that fills the buffer, so the failure comes when pool is already
    // allocated and has to be released on the way out.
    fw.fail_call(Service::GetMemoryMap, 2, EFI_DEVICE_ERROR);
    uint32_t address = 0xDEAD0000;
    EXPECT_EQ(allocate_lowest_fit(0x1000, 0x1000, &address, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(address, 0xDEAD0000u);
    EXPECT_EQ(fw.calls(Service::AllocatePages), 0u);
    expect_nothing_left(fw);
}

// --- copy_image_to_new_region (the RAM of these tests is the fake's host-backed memory)

TEST(CopyImageToNewRegion, RefusesAMissingEmptyOrOversizedImageWithoutACall)
{
    FakeFirmware fw;
    // Nothing is mapped for the test at this address; the arguments have to be refused before the
    // image is read.
    uint32_t image = 0x1000;
    EXPECT_EQ(copy_image_to_new_region(nullptr, 16, 0x1000, 0, 0, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(copy_image_to_new_region(&image, 0, 0x1000, 0, 0, 0), EFI_INVALID_PARAMETER);
    // The image is one byte larger than the 0x1000 bytes to be allocated, so copying it would run
    // past the new block.
    EXPECT_EQ(copy_image_to_new_region(&image, 0x1001, 0x1000, 0, 0, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(image, 0x1000u);
    EXPECT_TRUE(fw.call_log().empty());
}

class CopyImage : public ::testing::Test {
protected:
    CopyImage()
    {
        // Neighbouring bytes differ and the sequence repeats after 256, so a copy shifted by a few
        // bytes does not compare equal.
        for (size_t i = 0; i < image_.size(); ++i)
            image_[i] = static_cast<uint8_t>(i * 7 + 1);
        // The function takes 32-bit addresses and reads the image through this one, so the buffer
        // has to lie below 4 GiB.
        address_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image_.data()));
    }
    // Compares the 5000 bytes of the image; what the rest of the larger allocation holds is left
    // open.
    bool copied_to(uint32_t address) const
    {
        return memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), image_.data(),
                      image_.size()) == 0;
    }
    FakeFirmware fw_;
    std::vector<uint8_t> image_ = std::vector<uint8_t>(5000);
    uint32_t address_ = 0;
};

TEST_F(CopyImage, UsesThePreferredAddressWhenTheFirmwareGrantsIt)
{
    // Inside the fake's host-backed RAM, because the copy really writes there.
    uint32_t preferred = static_cast<uint32_t>(fw_.host_ram_base()) + 0x200000;
    uint32_t old_address = address_;
    ASSERT_EQ(copy_image_to_new_region(&address_, 5000, 0x3000, preferred, 0x1000, 0), EFI_SUCCESS);
    EXPECT_EQ(address_, preferred);
    EXPECT_TRUE(copied_to(preferred));
    // The block has the 3 pages of the 0x3000 bytes requested, not the 2 that 5000 bytes would
    // need.
    EXPECT_EQ(fw_.page_blocks(), (std::vector<PageBlock>{{preferred, 3, EfiLoaderData}}));
    EXPECT_EQ(old_address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image_.data())));
    EXPECT_EQ(fw_.console(), u"");
}

TEST_F(CopyImage, FallsBackToTheLowestFitAtTheAlignment)
{
    uint32_t base = static_cast<uint32_t>(fw_.host_ram_base());
    uint32_t taken = base + 0x10000;
    // The first page request is the one for the preferred address; the lowest-fit search makes the
    // next, which is granted.
    fw_.fail_call(Service::AllocatePages, 1, EFI_NOT_FOUND);
    ASSERT_EQ(copy_image_to_new_region(&address_, 5000, 0x2000, taken, 0x10000, base + 1), EFI_SUCCESS);
    // The minimum of base + 1 rules out base itself, so the result is the next 64 KiB boundary
    // above it: for a base of 0x10000000, 0x10000001 rounds up to 0x10010000.
    EXPECT_EQ(address_, (base | 0xFFFF) + 1);
    EXPECT_TRUE(copied_to(address_));
    EXPECT_TRUE(fw_.pool_blocks().empty());
}

TEST_F(CopyImage, ReportsWhenNeitherThePreferredAddressNorAFitIsGranted)
{
    // Refuses the preferred address and then each fit the search tries after it.
    fw_.fail_calls_from(Service::AllocatePages, 1, EFI_NOT_FOUND);
    uint32_t old_address = address_;
    EXPECT_EQ(copy_image_to_new_region(&address_, 5000, 0x2000, 0x1000, 0x1000, 0), EFI_NOT_FOUND);
    // The caller's address still points at the old image, which stays usable after the failure.
    EXPECT_EQ(address_, old_address);
    EXPECT_EQ(fw_.console_utf8(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    expect_nothing_left(fw_);
}

} // namespace
