// The boot loader's tree and initial RAM disk against the start code's writes: where the relocated copy goes
// (relocation_destination), when the decoded kernel halts the boot (check_kernel_room) and when the work area
// after the image moves it or halts the boot (work_area_covers_loader_data), over trees built here.
// Every address is an offset from the tree, which lies at a 256-byte boundary and holds 0x1010 bytes.
#include "decompressor/loader_data.h"

extern "C" {
#include <libfdt.h>
}

#include "runtime/case_name.h"
#include "runtime/halt_recorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

namespace {

constexpr uint32_t tree_size = 0x1010;
constexpr int32_t past_tree = 0x1100;  // the tree's end rounded up to 256

enum class Tree { built, none, bad_magic, bad_header };

// How /chosen gives the initial RAM disk's bounds: one cell each, two cells (high cell 0 or 1), three bytes.
enum class Cells { one, two, two_high, odd_length, start_only };

struct Initrd {
    int32_t start;
    int32_t end;
    Cells cells = Cells::one;
};

struct loader_tree {
    alignas(256) uint8_t bytes[0x2000];
};

uint32_t at(int32_t offset, const loader_tree &storage)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(storage.bytes)) + static_cast<uint32_t>(offset);
}

void check(int fdt_result)
{
    ASSERT_GE(fdt_result, 0) << fdt_strerror(fdt_result);
}

void set_address(void *tree, int chosen, const char *name, uint32_t address, Cells cells)
{
    const fdt32_t high = cpu_to_fdt32(cells == Cells::two_high ? 1 : 0);
    const fdt32_t value[2] = {high, cpu_to_fdt32(address)};
    switch (cells) {
    case Cells::one:
    case Cells::start_only:
        check(fdt_setprop(tree, chosen, name, &value[1], 4));
        break;
    case Cells::two:
    case Cells::two_high:
        check(fdt_setprop(tree, chosen, name, value, 8));
        break;
    case Cells::odd_length:
        check(fdt_setprop(tree, chosen, name, &value[1], 3));
        break;
    }
}

// A tree of tree_size bytes (not packed: its header's totalsize is what counts) with the case's /chosen.
void build_tree(loader_tree &storage, Tree kind, const std::optional<Initrd> &initrd)
{
    void *tree = storage.bytes;
    check(fdt_create_empty_tree(tree, tree_size));
    const int chosen = fdt_add_subnode(tree, 0, "chosen");
    check(chosen);
    check(fdt_setprop_string(tree, chosen, "bootargs", "console=ttyAMA0"));
    if (initrd) {
        set_address(tree, chosen, "linux,initrd-start", at(initrd->start, storage), initrd->cells);
        if (initrd->cells != Cells::start_only)
            set_address(tree, chosen, "linux,initrd-end", at(initrd->end, storage), initrd->cells);
    }
    if (kind == Tree::bad_magic)
        std::memset(tree, 0, 4);
    if (kind == Tree::bad_header)
        reinterpret_cast<fdt32_t *>(storage.bytes)[2] = cpu_to_fdt32(0x7FFFFFF0);  // off_dt_struct
}

// The case's tree in one buffer whose address places every other address of the case; after the test, a check
// that the routine under test wrote nothing into it.
template <typename Case>
class LoaderTree : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        build_tree(storage, this->GetParam().tree, this->GetParam().initrd);
        before = storage;
    }
    void TearDown() override
    {
        EXPECT_EQ(std::memcmp(storage.bytes, before.bytes, sizeof before.bytes), 0) << "the tree was written";
    }
    static uint32_t at(int32_t offset)
    {
        return ::at(offset, storage);
    }
    const void *tree() const
    {
        return this->GetParam().tree == Tree::none ? nullptr : storage.bytes;
    }

    static inline loader_tree storage;
    static inline loader_tree before;
};

struct DestinationCase {
    const char *name;
    int32_t destination;
    uint32_t length;
    int32_t expected;
    std::optional<Initrd> initrd = std::nullopt;
    Tree tree = Tree::built;
};

void PrintTo(const DestinationCase &c, std::ostream *os)
{
    *os << c.name;
}

const DestinationCase destination_cases[] = {
    {"ending at the tree's first byte: stays", -0x2000, 0x2000, -0x2000},
    {"last byte on the tree's first: past the tree, rounded up to 256", -0x2000, 0x2001, past_tree},
    {"over the whole tree", -0x100, 0x10000, past_tree},
    {"starting in the tree's last 16 bytes", 0x1000, 0x100, past_tree},
    {"starting at the first 256-byte step past the tree: stays", past_tree, 0x100, past_tree},
    {"past the tree onto the initrd above it: past both", -0x100, 0x2000, 0x5100, Initrd{0x1200, 0x5008}},
    {"the same with two-cell bounds", -0x100, 0x2000, 0x5100, Initrd{0x1200, 0x5008, Cells::two}},
    {"initrd ending one byte past a 256-byte step: past its last byte", -0x100, 0x2000, 0x5100,
     Initrd{0x1200, 0x5001}},
    {"initrd below the tree: past the initrd, clear of the tree", -0x9000, 0x2000, -0x4000,
     Initrd{-0x8000, -0x4000}},
    {"past the initrd below the tree onto the tree: past both", -0x9000, 0x3800, past_tree,
     Initrd{-0x8000, -0x3000}},
    {"initrd bound above 4 GiB: no initrd", -0x100, 0x2000, past_tree, Initrd{0x1200, 0x5008, Cells::two_high}},
    {"initrd bound of three bytes: no initrd", -0x100, 0x2000, past_tree, Initrd{0x1200, 0x5008, Cells::odd_length}},
    {"initrd start without an end: no initrd", -0x100, 0x2000, past_tree, Initrd{0x1200, 0, Cells::start_only}},
    {"empty initrd: no initrd", -0x100, 0x2000, past_tree, Initrd{0x1200, 0x1200}},
    {"initrd ending below its start: no initrd", -0x100, 0x2000, past_tree, Initrd{0x5000, 0x1200}},
    {"no tree: stays", -0x100, 0x10000, -0x100, std::nullopt, Tree::none},
    {"not a device tree: stays", -0x100, 0x10000, -0x100, std::nullopt, Tree::bad_magic},
    {"header that does not hold together: stays", -0x100, 0x10000, -0x100, std::nullopt, Tree::bad_header},
};

class RelocationDestination : public LoaderTree<DestinationCase> {};

TEST_P(RelocationDestination, Result)
{
    const DestinationCase &c = GetParam();
    EXPECT_EQ(relocation_destination(at(c.destination), c.length, tree()), at(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Trees, RelocationDestination, ::testing::ValuesIn(destination_cases), case_name{});

// The range that covers the kernel's page table and decoded bytes, and what it covers.
struct Covered {
    const char *what;
    int32_t start;
    int32_t end;
};

struct KernelRoomCase {
    const char *name;
    int32_t kernel;  // the kernel address; 16 KiB below it lies the page table
    uint32_t size;
    std::optional<Covered> halt;
    std::optional<Initrd> initrd = std::nullopt;
    Tree tree = Tree::built;
    uint32_t caches_deferred = 0;
};

void PrintTo(const KernelRoomCase &c, std::ostream *os)
{
    *os << c.name;
}

const Covered tree_covered{"device tree", 0, tree_size};

const KernelRoomCase kernel_room_cases[] = {
    {"kernel ending at the tree's first byte", -0x10000, 0x10000, std::nullopt},
    {"kernel's last byte on the tree's first", -0x10000, 0x10001, tree_covered},
    {"page table on the tree's last two bytes", 0x1010 + 0x4000 - 2, 0x100, tree_covered},
    {"page table from the tree's end", 0x1010 + 0x4000, 0x100, std::nullopt},
    {"caches_deferred in the kernel-address word is not an address bit", 0x1010 + 0x4000 - 0x10, 0x100,
     tree_covered, std::nullopt, Tree::built, 1},
    {"kernel over the initrd only", 0x20000, 0x10000, Covered{"initrd", 0x28000, 0x29001}, Initrd{0x28000, 0x29001}},
    {"kernel ending at the initrd's start", 0x20000, 0x8000, std::nullopt, Initrd{0x28000, 0x29001}},
    {"kernel over the tree and the initrd names the tree", -0x10000, 0x40000, tree_covered,
     Initrd{0x28000, 0x29001, Cells::two}},
    {"no tree", -0x10000, 0x40000, std::nullopt, std::nullopt, Tree::none},
    {"not a device tree", -0x10000, 0x40000, std::nullopt, std::nullopt, Tree::bad_magic},
};

std::string halt_text(uint32_t start, uint32_t end, const char *what, uint32_t covered_start, uint32_t covered_end)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "\n\nKernel and page table 0x%08x-0x%08x overlap %s 0x%08x-0x%08x\n\n -- System halted", start,
                  end, what, covered_start, covered_end);
    return text;
}

class KernelRoom : public LoaderTree<KernelRoomCase> {};

TEST_P(KernelRoom, HaltsOnlyWhenCovering)
{
    const KernelRoomCase &c = GetParam();
    const uint32_t kernel = at(c.kernel);
    const std::string transcript =
        transcript_of_halt([&] { check_kernel_room(kernel | c.caches_deferred, c.size, tree()); });
    if (c.halt)
        EXPECT_EQ(transcript,
                  halt_text(kernel - 0x4000, kernel + c.size, c.halt->what, at(c.halt->start), at(c.halt->end)));
    else
        EXPECT_EQ(transcript, "<no halt>");
}

INSTANTIATE_TEST_SUITE_P(Trees, KernelRoom, ::testing::ValuesIn(kernel_room_cases), case_name{});

// Ranges at the top of the address space, with the initial RAM disk's bounds in two cells each (so that its end
// may be 4 GiB itself), in a tree that lies far below them: a copy never wraps round to address 0, and a range
// that ends at 4 GiB is kept like any other.
struct TopCase {
    const char *name;
    uint64_t initrd_start;
    uint64_t initrd_end;
    uint64_t destination;
    uint32_t length;
    uint32_t expected;        // when no halt is expected
    const char *halt = nullptr;  // the message between the halt's framing lines
};

void PrintTo(const TopCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr uint64_t four_gib = uint64_t{1} << 32;

const TopCase top_cases[] = {
    {"copy over an initrd that ends at 4 GiB: nothing fits past it", 0xFFFFF000, four_gib, 0xFFFF8000, 0x8000, 0,
     "No room below 4 GiB for the image copy of 0x00008000 bytes past initrd 0xfffff000-0x100000000"},
    {"copy over an initrd that ends in the last 256 bytes: no step past it", 0xFFFFF000, 0xFFFFFF80, 0xFFFF0000,
     0x10000, 0, "No room below 4 GiB for the image copy of 0x00010000 bytes past initrd 0xfffff000-0xffffff80"},
    {"copy past the initrd ending at 4 GiB exactly", 0xFFFE0000, 0xFFFE0001, 0xFFFDFF00, 0x1FF00, 0xFFFE0100},
    {"copy past the initrd one byte short of room", 0xFFFE0000, 0xFFFE0001, 0xFFFDFF00, 0x1FF01, 0,
     "No room below 4 GiB for the image copy of 0x0001ff01 bytes past initrd 0xfffe0000-0xfffe0001"},
    {"copy ending at 4 GiB clear of the initrd: stays", 0x10000, 0x20000, 0xFFFFFF00, 0x100, 0xFFFFFF00},
    {"copy that runs past 4 GiB by itself", 0x10000, 0x20000, 0xFFFFFF00, 0x101, 0,
     "No room below 4 GiB for the image copy 0xffffff00-0x100000001"},
    {"copy whose start lies past 4 GiB: the kernel's end and the gap carried", 0x10000, 0x20000, 0x100000100,
     0x132558, 0, "No room below 4 GiB for the image copy 0x100000100-0x100132658"},
};

struct top_tree {
    alignas(8) uint8_t bytes[0x400];
};

// A tree whose /chosen gives the initial RAM disk's bounds in two cells each.
void build_top_tree(top_tree &storage, uint64_t start, uint64_t end)
{
    void *tree = storage.bytes;
    check(fdt_create_empty_tree(tree, sizeof storage.bytes));
    const int chosen = fdt_add_subnode(tree, 0, "chosen");
    check(chosen);
    check(fdt_setprop_u64(tree, chosen, "linux,initrd-start", start));
    check(fdt_setprop_u64(tree, chosen, "linux,initrd-end", end));
}

std::string framed(const char *message)
{
    return std::string("\n\n") + message + "\n\n -- System halted";
}

class TopOfAddressSpace : public ::testing::TestWithParam<TopCase> {
protected:
    static inline top_tree storage;
};

TEST_P(TopOfAddressSpace, CopyNeverWraps)
{
    const TopCase &c = GetParam();
    build_top_tree(storage, c.initrd_start, c.initrd_end);
    uint32_t result = 0;
    const std::string transcript =
        transcript_of_halt([&] { result = relocation_destination(c.destination, c.length, storage.bytes); });
    if (c.halt) {
        EXPECT_EQ(transcript, framed(c.halt));
    } else {
        EXPECT_EQ(transcript, "<no halt>");
        EXPECT_EQ(result, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, TopOfAddressSpace, ::testing::ValuesIn(top_cases), case_name{});

// A kernel that runs past 4 GiB would be decoded on from address 0, over what lies there (here an initial RAM
// disk that its wrapped end would cover): it halts, with a tree and without one; one that ends at 4 GiB does not.
TEST(TopOfAddressSpaceRanges, AKernelPast4GiBHalts)
{
    static top_tree storage;
    build_top_tree(storage, 0x1000, 0x2000);
    EXPECT_EQ(transcript_of_halt([] { check_kernel_room(0xFFFF8000, 0xA001, storage.bytes); }),
              framed("Kernel 0xffff8000-0x100002001 runs past 4 GiB"));
    EXPECT_EQ(transcript_of_halt([] { check_kernel_room(0xFFFF8001, 0x18000, nullptr); }),
              framed("Kernel 0xffff8000-0x100010000 runs past 4 GiB"));
    EXPECT_EQ(transcript_of_halt([] { check_kernel_room(0xFFFF8000, 0x8000, storage.bytes); }), "<no halt>");
}

// An initial RAM disk that ends at 4 GiB is protected from the kernel and from the work area like any other.
TEST(TopOfAddressSpaceRanges, AnInitrdEndingAt4GiBIsKept)
{
    static top_tree storage;
    build_top_tree(storage, 0xFFFFF000, four_gib);
    EXPECT_EQ(transcript_of_halt([] { check_kernel_room(0xFFFF8000, 0x8000, storage.bytes); }),
              framed("Kernel and page table 0xffff4000-0x100000000 overlap initrd 0xfffff000-0x100000000"));
    EXPECT_EQ(transcript_of_halt([] { check_kernel_room(0xFFFF8000, 0x7000, storage.bytes); }), "<no halt>");
    bool covers = false;
    EXPECT_EQ(transcript_of_halt([&] { covers = work_area_covers_loader_data(0xFFFE0000, 0xFFFF0000, storage.bytes); }),
              "<no halt>");
    EXPECT_TRUE(covers);
}

// A work area whose heap would run past 4 GiB cannot stay where it is: the image must move, and its copy, which
// only goes higher, finds no room (relocation_destination halts). The zero area and the stack lie below
// stack_top as in the image; the tree and the initial RAM disk it names lie far below.
TEST(TopOfAddressSpaceRanges, AWorkAreaPast4GiBMoves)
{
    static top_tree storage;
    build_top_tree(storage, 0x10000, 0x20000);
    struct Case {
        const char *name;
        uint32_t stack_top;
        bool covers;
    };
    const Case cases[] = {
        {"heap ending at 4 GiB", 0xFFFF0000, false},
        {"heap running 4 bytes past 4 GiB", 0xFFFF0004, true},
        {"heap wholly past 4 GiB: the stack top at 4 GiB", 0, true},
    };
    for (const Case &c : cases) {
        bool covers = !c.covers;
        EXPECT_EQ(transcript_of_halt(
                      [&] { covers = work_area_covers_loader_data(c.stack_top - 0x1418, c.stack_top, storage.bytes); }),
                  "<no halt>")
            << c.name;
        EXPECT_EQ(covers, c.covers) << c.name;
    }
}

// The work area after the image: zero_area from start, boot_stack's 4 KiB below stack_top, the 64 KiB heap
// above it.
struct WorkAreaCase {
    const char *name;
    int32_t start;
    int32_t stack_top;
    bool covers;
    std::optional<Covered> halt = std::nullopt;  // what boot_stack covers
    std::optional<Initrd> initrd = std::nullopt;
    Tree tree = Tree::built;
};

void PrintTo(const WorkAreaCase &c, std::ostream *os)
{
    *os << c.name;
}

const WorkAreaCase work_area_cases[] = {
    {"heap ending at the tree's first byte", -0x11418, -0x10000, false},
    {"heap's last byte on the tree's first", -0x11417, -0xFFFF, true},
    {"zero area over the tree's end, stack from the tree's end", 0x800, 0x2010, true},
    {"stack's last byte on the tree's first", -0x1417, 1, true, tree_covered},
    {"stack over the tree's last byte", 0xBF7, 0x200F, true, tree_covered},
    {"heap over the initrd only", 0x2000, 0x3418, true, std::nullopt, Initrd{0x8000, 0x8100}},
    {"stack on the initrd", 0x2000, 0x3418, true, Covered{"initrd", 0x3000, 0x3100}, Initrd{0x3000, 0x3100}},
    {"zero area starting at the initrd's end", 0x3100, 0x4518, false, std::nullopt, Initrd{0x3000, 0x3100}},
    {"no tree", -0x100, 0x1318, false, std::nullopt, std::nullopt, Tree::none},
    {"not a device tree", -0x100, 0x1318, false, std::nullopt, std::nullopt, Tree::bad_magic},
};

class WorkArea : public LoaderTree<WorkAreaCase> {};

TEST_P(WorkArea, MovesOrHaltsWhenCovering)
{
    const WorkAreaCase &c = GetParam();
    bool covers = !c.covers;
    const std::string transcript = transcript_of_halt(
        [&] { covers = work_area_covers_loader_data(at(c.start), at(c.stack_top), tree()); });
    if (c.halt) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "\n\nBoot stack 0x%08x-0x%08x overlaps %s 0x%08x-0x%08x\n\n -- System halted",
                      at(c.stack_top - 0x1000), at(c.stack_top), c.halt->what, at(c.halt->start), at(c.halt->end));
        EXPECT_EQ(transcript, text);
    } else {
        EXPECT_EQ(transcript, "<no halt>");
        EXPECT_EQ(covers, c.covers);
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, WorkArea, ::testing::ValuesIn(work_area_cases), case_name{});

}  // namespace
