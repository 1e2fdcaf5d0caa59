// The bump heap's edge cases, as one table of allocation and release sequences.
#include "decompressor/host_runtime_layout.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int64_t refused = -1;
constexpr int64_t untouched = -2;  // heap_next still 0: no block carved yet

struct HeapStep {
    bool release;        // heap_release, or heap_alloc(size)
    int32_t size;
    int64_t block;       // expected offset of the block from the heap's base, or refused
    int64_t next;        // expected heap_next afterwards, as an offset from the heap's base, or untouched
    int32_t live;        // expected heap_live_blocks afterwards
};

constexpr HeapStep alloc(int32_t size, int64_t block, int64_t next, int32_t live)
{
    return {false, size, block, next, live};
}
constexpr HeapStep release(int64_t next, int32_t live)
{
    return {true, 0, 0, next, live};
}

struct HeapCase {
    const char *name;
    uint32_t start_offset;  // heap_start = base + start_offset (the base is a multiple of 8)
    uint32_t size;          // heap_end = heap_start + size
    std::vector<HeapStep> steps;
};

void PrintTo(const HeapCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr uint32_t k64 = DECOMPRESSOR_HEAP_SIZE;

const HeapCase heap_cases[] = {
    {"first block at heap_start rounded up to 8", 3, k64, {alloc(16, 8, 24, 1)}},
    {"size 0 gives an aligned block and counts it", 5, k64, {alloc(0, 8, 8, 1), alloc(0, 8, 8, 2)}},
    {"8 bytes after 3 start 8 bytes higher", 0, k64, {alloc(3, 0, 3, 1), alloc(8, 8, 16, 2)}},
    {"a block ending exactly at heap_end is refused", 0, k64, {alloc(k64, refused, untouched, 0), alloc(k64 - 1, 0, k64 - 1, 1)}},
    {"the same after an earlier block", 0, k64,
     {alloc(8, 0, 8, 1), alloc(k64 - 8, refused, 8, 1), alloc(k64 - 9, 8, k64 - 1, 2)}},
    {"alignment that reaches heap_end is refused", 0, 16, {alloc(9, 0, 9, 1), alloc(0, refused, 9, 1)}},
    {"negative sizes change nothing", 0, k64,
     {alloc(24, 0, 24, 1), alloc(-1, refused, 24, 1), alloc(INT32_MIN, refused, 24, 1), alloc(8, 24, 32, 2)}},
    {"all released: the next block is the first again", 0, k64,
     {alloc(100, 0, 100, 1), alloc(50, 104, 154, 2), release(154, 1), release(0, 0), alloc(10, 0, 10, 1)}},
    {"one still live: released memory is not reused", 0, k64,
     {alloc(100, 0, 100, 1), alloc(50, 104, 154, 2), release(154, 1), alloc(10, 160, 170, 2)}},
    {"a release with no live block changes nothing", 0, k64,
     {release(untouched, 0), alloc(8, 0, 8, 1), alloc(8, 8, 16, 2), release(16, 1), alloc(8, 16, 24, 2)}},
    {"the decoder's three blocks fit back to back", 0, k64,
     {alloc(1208, 0, 1208, 1), alloc(56, 1208, 1264, 2), alloc(28456, 1264, 29720, 3), release(29720, 2),
      release(29720, 1), release(0, 0)}},
    {"bounds not yet stored: every request refused", 0, 0, {alloc(0, refused, untouched, 0), alloc(1, refused, untouched, 0)}},
};

class HeapTest : public ::testing::TestWithParam<HeapCase> {};

TEST_P(HeapTest, Sequence)
{
    const HeapCase &c = GetParam();
    auto runtime = std::make_unique<host_runtime>();
    const uintptr_t base = reinterpret_cast<uintptr_t>(runtime->heap);
    if (c.size == 0) {
        runtime->zero.heap_start = runtime->zero.heap_end = 0;  // as zero_area is before unpack_payload
    } else {
        runtime->zero.heap_start = base + c.start_offset;
        runtime->zero.heap_end = runtime->zero.heap_start + c.size;
    }
    const uintptr_t origin = c.size == 0 ? 0 : base;
    int index = 0;
    for (const HeapStep &s : c.steps) {
        SCOPED_TRACE(::testing::Message() << "step " << index++);
        if (s.release) {
            heap_release(runtime->heap);
        } else {
            void *block = heap_alloc(s.size);
            if (s.block == refused)
                EXPECT_EQ(block, nullptr);
            else
                EXPECT_EQ(reinterpret_cast<uintptr_t>(block), origin + static_cast<uintptr_t>(s.block));
        }
        if (s.next == untouched)
            EXPECT_EQ(runtime->zero.heap_next, 0u);
        else
            EXPECT_EQ(runtime->zero.heap_next, origin + static_cast<uintptr_t>(s.next));
        EXPECT_EQ(runtime->zero.heap_live_blocks, s.live);
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, HeapTest, ::testing::ValuesIn(heap_cases), case_name{});

// Near the top of the address space nothing may wrap around, and a heap may end at the top itself (heap_end 0):
// the heap only compares addresses, so these bounds need no memory behind them.
TEST(HeapTopOfAddressSpace, RefusesWhatWouldWrap)
{
    auto runtime = std::make_unique<host_runtime>();
    const uintptr_t top = UINTPTR_MAX;
    struct Case {
        uintptr_t start, end;
        int32_t size;
        uintptr_t block;  // 0: refused
    };
    const Case cases[] = {
        {top - 0x1F, top, 0x10, top - 0x1F},  // top - 0x1F is a multiple of 8
        {top - 0x1F, top, 0x1F, 0},           // would end exactly at heap_end
        {top - 0x1F, top, 0x20, 0},           // would wrap past the top
        {top - 0x1F, top, INT32_MAX, 0},
        {top - 2, top, 0, 0},                 // rounding up to 8 would itself wrap
        {top - 0xFFFF, 0, 0xFFFF, top - 0xFFFF},  // a heap that ends at the top (end 0): up to its last byte
        {top - 0xFFFF, 0, 0x10000, 0},            // but not to the top itself
    };
    for (const Case &c : cases) {
        runtime->install();
        runtime->zero.heap_start = c.start;
        runtime->zero.heap_end = c.end;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(c.size)), c.block) << c.size;
        EXPECT_EQ(runtime->zero.heap_live_blocks, c.block != 0 ? 1 : 0);
    }
}

} // namespace
