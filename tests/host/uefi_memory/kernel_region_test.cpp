// Reservation of the kernel region: placement, what is given back, messages and the failure road.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/kernel_region.h"
#include "uefi_stub/memory.h"

namespace {

using fake::FakeFirmware;
using fake::PageBlock;
using fake::Service;

// A map whose lowest 34 MiB fit (in map order) starts at alloc.
void memory_from_map(FakeFirmware &fw, uint32_t alloc)
{
    // The range at alloc holds 0x4000 pages (64 MiB), enough for the 0x2200 pages (34 MiB) the
    // reservation asks for. The last range would fit as well and lies at a lower address, so a
    // search by address instead of map order would pick it and fail the tests.
    fw.set_memory_map({{EfiReservedMemoryType, 0x3F000000, 0x100},
                       {EfiConventionalMemory, alloc, 0x4000},
                       {EfiConventionalMemory, 0x10000000, 0x4000}});
}

class KernelRegion : public ::testing::Test {
protected:
    // The log level is a global that outlives the fixture; without this reset a test that raises
    // it would change the console output of the tests after it.
    ~KernelRegion() override { g_console_log_level = console_log_level_default; }

    void memory_from(uint32_t alloc) { memory_from_map(fw_, alloc); }

    FakeFirmware fw_;
    // The outputs start at a recognisable value, so the failure tests can tell an output left
    // alone from one set to 0.
    uint32_t kernel_address = 0xAAAAAAAA, image_size = 0xAAAAAAAA, reserve_addr = 0xAAAAAAAA,
             reserve_size = 0xAAAAAAAA;
};

// One placement: the firmware grants 0x2200 pages at alloc, 0x2000 of them stay reserved from
// kernel_base + 0x3000, and the pages before and after go back. Head and tail pages therefore add
// up to 0x200 in each row.
struct Example {
    uint32_t alloc;
    uint32_t kernel_base;
    bool message;
    UINTN head_pages; // released at alloc; 0: no release
    UINTN tail_pages;
    uint32_t tail_address;
    uint32_t kernel_address;
};

TEST(KernelRegionExamples, PlaceTheRegionAndGiveBackHeadAndTail)
{
    // The first row ends at 0x42200000 and keeps 0x40003000 to 0x42003000, which leaves 3 pages
    // before and 509 after. At 0x40003000 the reservation can still start exactly at alloc, so the
    // base stays below it. One page higher it cannot: the base moves to the next 2 MiB boundary,
    // 0x40200000, and 511 pages are released in front.
    const Example examples[] = {
        {0x40000000, 0x40000000, false, 3, 509, 0x42003000, 0x40008000},
        {0x40001000, 0x40000000, false, 2, 510, 0x42003000, 0x40008000},
        {0x40003000, 0x40000000, false, 0, 512, 0x42003000, 0x40008000},
        {0x40004000, 0x40200000, true, 511, 1, 0x42203000, 0x40208000},
        {0x80100000, 0x80200000, true, 259, 253, 0x82203000, 0x80208000},
    };
    for (const Example &e : examples) {
        SCOPED_TRACE(testing::Message() << std::hex << e.alloc);
        FakeFirmware fw;
        memory_from_map(fw, e.alloc);
        // image_size starts at 1 so that the 0 expected below proves it was written.
        uint32_t kernel_address = 0, image_size = 1, reserve_addr = 0, reserve_size = 0;
        ASSERT_EQ(reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size), EFI_SUCCESS);

        EXPECT_EQ(kernel_address, e.kernel_address);
        EXPECT_EQ(image_size, 0u);
        EXPECT_EQ(reserve_addr, e.kernel_base + 0x3000);
        EXPECT_EQ(reserve_size, 0x2000000u);
        std::vector<fake::FreePagesCall> released;
        // FreePages is not expected for an empty head, as in the 0x40003000 row; otherwise the
        // head is released before the tail.
        if (e.head_pages != 0)
            released.push_back({e.alloc, e.head_pages, EFI_SUCCESS});
        released.push_back({e.tail_address, e.tail_pages, EFI_SUCCESS});
        ASSERT_EQ(fw.free_pages_calls().size(), released.size());
        for (size_t i = 0; i < released.size(); ++i) {
            EXPECT_EQ(fw.free_pages_calls()[i].address, released[i].address);
            EXPECT_EQ(fw.free_pages_calls()[i].pages, released[i].pages);
            EXPECT_EQ(fw.free_pages_calls()[i].status, EFI_SUCCESS);
        }
        EXPECT_EQ(fw.page_blocks(), (std::vector<PageBlock>{{e.kernel_base + 0x3000, 8192, EfiLoaderData}}));
        // The text stays empty for the rows whose base is not above alloc; the message belongs to
        // a base that had to move up.
        char expected[128] = "";
        if (e.message)
            snprintf(expected, sizeof expected,
                     "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n", e.alloc,
                     e.kernel_base);
        EXPECT_EQ(fw.console_utf8(), expected);
        // The memory map read during the search lives in pool and must be gone by the time the
        // call returns.
        EXPECT_TRUE(fw.pool_blocks().empty());
    }
}

TEST_F(KernelRegion, TheDebugMessageNeedsARaisedLogLevel)
{
    memory_from(0x40000000);
    g_console_log_level = console_log_level_all;
    ASSERT_EQ(reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(fw_.console_utf8(), "EFI stub: DEBUG: image addr == 0x40008000, reserve_addr == 0x40003000\r\n");
}

TEST_F(KernelRegion, RefusedReleasesLeaveTheReservationAsComputed)
{
    memory_from(0x40001000);
    // From the first call on, both the head and the tail release are refused.
    fw_.fail_calls_from(Service::FreePages, 1, EFI_DEVICE_ERROR);
    ASSERT_EQ(reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(kernel_address, 0x40008000u);
    EXPECT_EQ(reserve_addr, 0x40003000u);
    // The refused head release does not stop the attempt on the tail, and neither refusal turns
    // the reservation into a failure.
    EXPECT_EQ(fw_.calls(Service::FreePages), 2u);
    // All 34 MiB stay allocated, since neither the 2 head pages nor the 510 tail pages went back.
    EXPECT_EQ(fw_.allocated_pages(), 0x2200u);
}

TEST_F(KernelRegion, NoFitPrintsItsMessageAndLeavesNothing)
{
    // The conventional range is one page short of 0x2200, and the second range is large enough but
    // of the wrong type, so neither may be used.
    fw_.set_memory_map({{EfiConventionalMemory, 0x40000000, 0x21FF}, {EfiBootServicesData, 0x50000000, 0x4000}});
    EXPECT_EQ(reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size), EFI_NOT_FOUND);
    EXPECT_EQ(fw_.console_utf8(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_EQ(kernel_address, 0xAAAAAAAAu);
    EXPECT_EQ(image_size, 0xAAAAAAAAu);
    EXPECT_EQ(reserve_addr, 0xAAAAAAAAu);
    EXPECT_EQ(reserve_size, 0xAAAAAAAAu);
    EXPECT_EQ(fw_.allocated_pages(), 0u);
    EXPECT_TRUE(fw_.pool_blocks().empty());
}

TEST_F(KernelRegion, AMemoryMapFailureIsPassedThroughWithTheMessage)
{
    memory_from(0x40000000);
    // The first pool request is the buffer for the memory map, so the search ends before any pages
    // are asked for, with a status that differs from the EFI_NOT_FOUND of a map without a fit.
    fw_.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw_.console_utf8(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_EQ(fw_.allocated_pages(), 0u);
}

TEST_F(KernelRegion, AFailedBootReleasesThe8192PagesAtReserveAddr)
{
    memory_from(0x40004000);
    ASSERT_EQ(reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size), EFI_SUCCESS);
    // Counted after the head and tail releases, so that the checks below see just the releases of
    // the cleanup.
    unsigned releases = fw_.calls(Service::FreePages);
    // What the EFI entry does when the boot sequence fails.
    free_page_block(image_size, kernel_address);
    // image_size is 0 after the reservation, so releasing it makes no firmware call. The kernel
    // address lies inside the reserved block, whose pages are given back once, through
    // reserve_addr.
    EXPECT_EQ(fw_.calls(Service::FreePages), releases);
    free_page_block(reserve_size, reserve_addr);
    ASSERT_EQ(fw_.calls(Service::FreePages), releases + 1);
    EXPECT_EQ(fw_.free_pages_calls().back().address, 0x40203000u);
    EXPECT_EQ(fw_.free_pages_calls().back().pages, 8192u);
    EXPECT_EQ(fw_.free_pages_calls().back().status, EFI_SUCCESS);
    // The 511 head pages, the 1 tail page and these 8192 make up the full 0x2200.
    EXPECT_EQ(fw_.allocated_pages(), 0u);
}

} // namespace
