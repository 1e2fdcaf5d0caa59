// The stub's own options and the flags they leave.
#include "uefi_stub/stub_options.h"

#include "uefi_fake/fake_firmware.h"
#include "uefi_stub/console.h"
#include "uefi_stub/graphics_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Parses command lines with parse_stub_options and compares the flags it leaves in global
// variables with those expected. option_flags is a snapshot of these globals, with their starting
// values as defaults; set_flags writes a snapshot out and current_flags reads one back. The
// fixture restores the defaults around each test because the globals outlive it. Expected results
// start from the defaults, through with, and name just what a line changes. The tests also follow
// the parser's pool allocation: its size, its release and its failure.
struct option_flags {
    int32_t log_level = 7;
    uint8_t no_initrd = 0;
    uint8_t no_virtual_map = 0;
    uint8_t quiesce_pci = 0;
    // Starts at 1, so nokaslr on a line is expected to change nothing.
    uint8_t no_address_randomisation = 1;
    uint8_t no_chunk = 0;
    uint8_t efi_flag0 = 0;
    uint32_t graphics = GRAPHICS_REQUEST_NONE;

    auto tie() const
    {
        // Equality rests on this list, so a flag missing from it would go unchecked in every
        // comparison.
        return std::tie(log_level, no_initrd, no_virtual_map, quiesce_pci, no_address_randomisation, no_chunk,
                        efi_flag0, graphics);
    }
    bool operator==(const option_flags &other) const { return tie() == other.tie(); }
};

// Lets a failed comparison print the flags by name. The unary plus turns a uint8_t into an int,
// which the stream would otherwise print as a character.
std::ostream &operator<<(std::ostream &out, const option_flags &f)
{
    return out << "{level " << f.log_level << ", noinitrd " << +f.no_initrd << ", novamap " << +f.no_virtual_map
               << ", pci " << +f.quiesce_pci << ", nokaslr " << +f.no_address_randomisation << ", nochunk "
               << +f.no_chunk << ", flag0 " << +f.efi_flag0 << ", video " << f.graphics << "}";
}

option_flags current_flags()
{
    // Values are matched by position, so they must stay in the order in which option_flags
    // declares its members.
    return {g_console_log_level, g_no_initrd, g_no_virtual_map, g_quiesce_pci_before_exit,
            g_no_address_randomisation, g_no_chunk, g_efi_option_flag0, g_graphics_request.kind};
}

void set_flags(const option_flags &f)
{
    g_console_log_level = f.log_level;
    g_no_initrd = f.no_initrd;
    g_no_virtual_map = f.no_virtual_map;
    g_quiesce_pci_before_exit = f.quiesce_pci;
    g_no_address_randomisation = f.no_address_randomisation;
    g_no_chunk = f.no_chunk;
    g_efi_option_flag0 = f.efi_flag0;
    // Cleared as a whole first, so that a width, height or depth from an earlier video= item does
    // not stay behind the new kind.
    g_graphics_request = graphics_request{};
    g_graphics_request.kind = f.graphics;
}

// Every test starts and ends with the flags as the image is loaded.
class StubOptions : public ::testing::Test {
protected:
    void SetUp() override { set_flags({}); }
    void TearDown() override { set_flags({}); }
};

// Takes a plain function pointer, so the lambdas handed to it cannot capture anything.
option_flags with(void (*change)(option_flags &))
{
    option_flags f;
    change(f);
    return f;
}

TEST_F(StubOptions, EachLineLeavesItsFlags)
{
    struct Case {
        std::string line;
        option_flags flags;
    };
    const option_flags initial;
    // The later option decides the level: quiet efi=debug ends at 10, efi=debug quiet at 4. An
    // efi= option starts no_chunk afresh, so efi=nochunk efi=debug leaves it 0, while novamap and
    // disable_early_pci_dma survive a later efi=debug. Within one efi= option,
    // no_disable_early_pci_dma wins in either order. A bare -- ends the options but --=x does not,
    // and a space before debug inside the quotes makes it an unknown item. After 1017 letters
    // quiet ends exactly at byte 1023; one letter more leaves just quie within the limit.
    const Case cases[] = {
        {"", initial},
        {"  \t ", initial},
        {"quiet", with([](option_flags &f) { f.log_level = 4; })},
        {"quiet efi=debug", with([](option_flags &f) { f.log_level = 10; })},
        {"efi=debug quiet", with([](option_flags &f) { f.log_level = 4; })},
        {"noinitrd", with([](option_flags &f) { f.no_initrd = 1; })},
        {"nokaslr", initial},
        {"efi=novamap efi=debug", with([](option_flags &f) { f.no_virtual_map = 1; f.log_level = 10; })},
        {"efi=nochunk", with([](option_flags &f) { f.no_chunk = 1; })},
        {"efi=nochunk efi=debug", with([](option_flags &f) { f.log_level = 10; })},
        {"efi=disable_early_pci_dma", with([](option_flags &f) { f.quiesce_pci = 1; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", initial},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", initial},
        {"efi=disable_early_pci_dma efi=debug",
         with([](option_flags &f) { f.quiesce_pci = 1; f.log_level = 10; })},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", initial},
        {"efi", initial},
        {"efi=", initial},
        {"efi=\"novamap,debug\"", with([](option_flags &f) { f.no_virtual_map = 1; f.log_level = 10; })},
        {"efi=\"novamap, debug\"", with([](option_flags &f) { f.no_virtual_map = 1; })},
        {"quiet=0 noinitrd=no nokaslr=off", with([](option_flags &f) { f.log_level = 4; f.no_initrd = 1; })},
        {"\"quiet\"", with([](option_flags &f) { f.log_level = 4; })},
        {"Quiet QUIET efi=DEBUG NOINITRD", initial},
        {"-- quiet", initial},
        {"noinitrd -- quiet", with([](option_flags &f) { f.no_initrd = 1; })},
        {"--=x quiet", with([](option_flags &f) { f.log_level = 4; })},
        {"video=efifb:auto", with([](option_flags &f) { f.graphics = GRAPHICS_REQUEST_AUTO; })},
        {"video=efifb:list video=efifb:mode=2 video=efifb:bogus",
         with([](option_flags &f) { f.graphics = GRAPHICS_REQUEST_BY_NUMBER; })},
        {"video=vesa video video=efifb", initial},
        {"initrd=\\initrd.img dtb=\\board.dtb console=ttyAMA0 root=/dev/vda", initial},
        {"  noinitrd\tquiet\xA0" "efi=novamap ",
         with([](option_flags &f) { f.no_initrd = 1; f.log_level = 4; f.no_virtual_map = 1; })},
        // Only the first 1023 bytes are looked at.
        {std::string(1017, 'a') + " quiet", with([](option_flags &f) { f.log_level = 4; })},
        {std::string(1018, 'a') + " quiet", initial},
    };
    for (const Case &c : cases) {
        set_flags({});
        fake::FakeFirmware firmware;
        // The parser gets this copy, so that a write into the caller's text would show against
        // c.line.
        const std::string line = c.line;

        EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS) << "[" << c.line << "]";

        EXPECT_EQ(current_flags(), c.flags) << "[" << c.line << "]";
        EXPECT_EQ(line, c.line);
        // One allocation is expected, for the bytes looked at and a terminator: 1 for an empty
        // line, 6 for quiet, and 1024 for the line of 1024 bytes.
        EXPECT_EQ(firmware.pool_allocation_sizes(), std::vector<UINTN>{std::min<size_t>(c.line.size(), 1023) + 1});
        // The block must be freed again before the parser returns.
        EXPECT_TRUE(firmware.pool_blocks().empty());
        EXPECT_EQ(firmware.console_utf8(), "");
    }
}

TEST_F(StubOptions, AnEfiOptionWritesItsFlagsAndNothingElse)
{
    fake::FakeFirmware firmware;
    option_flags before;
    // These differ from the defaults, so that both a flag that is cleared and one that should have
    // been left alone can be told apart.
    before.no_chunk = 1;
    before.efi_flag0 = 1;
    before.no_virtual_map = 1;
    before.quiesce_pci = 1;
    before.log_level = 4;
    set_flags(before);
    EXPECT_EQ(efi_option_flag0_is_clear(), 0);

    // Even an empty value counts as an efi= option: it clears no_chunk and flag0, while the level,
    // novamap and PCI flags keep what they held.
    EXPECT_EQ(parse_stub_options("efi="), EFI_SUCCESS);

    option_flags after = before;
    after.no_chunk = 0;
    after.efi_flag0 = 0;
    EXPECT_EQ(current_flags(), after);
    EXPECT_EQ(efi_option_flag0_is_clear(), 1);
}

TEST_F(StubOptions, FlagsCarryOverFromOneParseToTheNext)
{
    fake::FakeFirmware firmware;
    EXPECT_EQ(parse_stub_options(""), EFI_SUCCESS);
    EXPECT_EQ(parse_stub_options("efi=novamap quiet"), EFI_SUCCESS);
    // No reset comes between the parses, so this one must keep novamap from the line before and
    // replace its level 4 with 10.
    EXPECT_EQ(parse_stub_options("efi=debug"), EFI_SUCCESS);
    EXPECT_EQ(current_flags(), with([](option_flags &f) { f.no_virtual_map = 1; f.log_level = 10; }));
    EXPECT_TRUE(firmware.pool_blocks().empty());
}

// Null is not treated like an empty line, which still allocates one byte: here the pool must not
// be called at all.
TEST_F(StubOptions, NullLineDoesNothing)
{
    fake::FakeFirmware firmware;
    EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(firmware.calls(fake::Service::AllocatePool), 0u);
    EXPECT_EQ(current_flags(), option_flags{});
}

TEST_F(StubOptions, FailedPoolAllocationReturnsItsStatusWithNothingPrinted)
{
    fake::FakeFirmware firmware;
    firmware.fail_call(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    // This line would change two flags, so finding them unchanged shows that no option is applied
    // before the allocation has succeeded.
    EXPECT_EQ(parse_stub_options("quiet noinitrd"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_flags(), option_flags{});
    EXPECT_TRUE(firmware.pool_blocks().empty());
    EXPECT_EQ(firmware.console_utf8(), "");
}

}  // namespace
