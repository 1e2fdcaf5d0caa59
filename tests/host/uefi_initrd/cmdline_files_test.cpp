// Files named by a file option of the load options: where values are found, how they name files, how the
// files are put together, and what each failure prints and releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "uefi_stub/cmdline_files.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/memory.h"

namespace {

using fake::bytes;
using fake::join;
using fake::logged;
using fake::PageBlock;
using fake::pattern;
using fake::Service;

constexpr uint32_t untouched = 0xA5A5A5A5;

// One load of the "initrd=" files and what it returned.
struct Load : fake::World {
    EFI_STATUS run(uint32_t soft = 0xFFFFFFFF, uint32_t hard = 0xFFFFFFFF)
    {
        return load_files_named_by_option(&fw.loaded_image(), u"initrd=", 14, soft, hard, &address, &size);
    }

    // The block returned holds exactly these bytes in exactly the pages they need; nothing else is held, open
    // or in the pool.
    void expect_block(const bytes &content)
    {
        EXPECT_EQ(size, content.size());
        EXPECT_EQ(fake::memory_at(address, size), content);
        EXPECT_EQ(fw.page_blocks(), (std::vector<PageBlock>{{address, pages_for_size(size), EfiLoaderData}}));
        expect_nothing_open();
    }

    // After a failure: nothing held, the outputs as they were.
    void expect_released()
    {
        EXPECT_TRUE(fw.page_blocks().empty());
        EXPECT_EQ(address, untouched);
        EXPECT_EQ(size, untouched);
        expect_nothing_open();
    }

    void expect_nothing_open()
    {
        EXPECT_EQ(own.open_handles(), 0);
        EXPECT_TRUE(fw.pool_blocks().empty());
    }

    uint32_t address = untouched;
    uint32_t size = untouched;
};

bytes repeated(const bytes &part, size_t times)
{
    bytes out;
    for (size_t i = 0; i < times; ++i)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Files back to back in the order named, the block growing only when the page count grows.
TEST(CmdlineFiles, ConcatenatesInTheOrderNamedAndGrowsOnlyWithThePageCount)
{
    struct Case {
        std::u16string options;
        std::vector<std::pair<std::u16string, size_t>> files; // in the order named
        std::vector<UINTN> allocations;                       // pages of each AllocatePages call
        std::vector<UINTN> releases;                          // pages of each FreePages call
    };
    const Case cases[] = {
        {u"initrd=a initrd=b", {{u"a", 1000}, {u"b", 3000}}, {1}, {}},
        {u"initrd=a initrd=b", {{u"a", 4096}, {u"b", 1}}, {1, 2}, {1}},
        {u"initrd=c initrd=a initrd=b", {{u"c", 5000}, {u"a", 10}, {u"b", 8000}}, {2, 4}, {2}},
        {u"initrd=a initrd=e initrd=b", {{u"a", 7}, {u"e", 0}, {u"b", 9}}, {1}, {}},
        {u"initrd=e initrd=a", {{u"e", 0}, {u"a", 4097}}, {2}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(fake::to_utf8(c.options));
        Load l;
        l.fw.set_load_options(c.options);
        bytes expected;
        uint8_t seed = 1;
        for (const auto &[name, length] : c.files) {
            bytes data = pattern(length, seed++);
            expected.insert(expected.end(), data.begin(), data.end());
            l.own.add_file(name, data);
        }

        ASSERT_EQ(l.run(), EFI_SUCCESS);
        l.expect_block(expected);
        std::vector<UINTN> allocations, releases;
        for (const auto &call : l.fw.allocate_pages_calls())
            allocations.push_back(call.pages);
        for (const auto &call : l.fw.free_pages_calls())
            releases.push_back(call.pages);
        EXPECT_EQ(allocations, c.allocations);
        EXPECT_EQ(releases, c.releases);
        EXPECT_EQ(l.fw.console_utf8(), "");
    }
}

// How values are found in the raw options and which name each one gives.
TEST(CmdlineFiles, FindsEveryValueAndCutsItsName)
{
    const std::u16string long_name(255, u'x');
    struct Case {
        const char *what;
        bytes options;
        std::vector<std::u16string> opened;
    };
    auto text = [](const std::u16string &t) { return fake::utf16_bytes(t + u'\0'); };
    const Case cases[] = {
        {"a letter before the name", text(u"xinitrd=a"), {u"a"}},
        {"among other options", text(u"root=/dev/vda initrd=a quiet"), {u"a"}},
        {"two occurrences", text(u"initrd=a initrd=b"), {u"a", u"b"}},
        {"case matters", text(u"INITRD=a Initrd=b"), {}},
        {"the name ends the options", fake::utf16_bytes(u"quiet initrd="), {}},
        {"no option at all", text(u"quiet"), {}},
        {"empty options", {}, {}},
        {"leading separators dropped, slashes turned", text(u"initrd=//\\boot/a"), {u"boot\\a"}},
        {"a space ends the value", text(u"initrd=a b"), {u"a"}},
        {"a line feed ends the value", text(u"initrd=a\ninitrd=b"), {u"a", u"b"}},
        {"a NUL ends the value", text(std::u16string(u"initrd=a") + u'\0' + u"initrd=b"), {u"a", u"b"}},
        {"tab and carriage return belong to the name", text(u"initrd=a\t initrd=a\r"), {u"a\t", u"a\r"}},
        {"the end of the options ends the value", fake::utf16_bytes(u"initrd=a"), {u"a"}},
        {"an odd last byte is not scanned", join({fake::utf16_bytes(u"initrd=a"), {'b'}}), {u"a"}},
        {"a value of 255 units, then the rest searched", text(u"initrd=" + long_name + u"initrd=b"),
         {long_name, u"b"}},
        {"a value of 300 units names its first 255", text(u"initrd=" + std::u16string(300, u'x')), {long_name}},
        // Each value names one file, and the search goes on after the whole value, not inside it.
        {"a comma list is one name", text(u"initrd=a,initrd=b"), {u"a,initrd=b"}},
        {"a path holding the option's name", text(u"initrd=\\dir\\initrd=b initrd=a"), {u"dir\\initrd=b", u"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load l;
        l.fw.set_load_options_bytes(c.options);
        for (const std::u16string &name :
             {std::u16string(u"a"), std::u16string(u"b"), std::u16string(u"boot\\a"), std::u16string(u"a\t"),
              std::u16string(u"a\r"), long_name, std::u16string(u"a,initrd=b"), std::u16string(u"dir\\initrd=b")})
            l.own.add_file(name, pattern(10, 3));

        if (c.opened.empty()) {
            EXPECT_EQ(l.run(), EFI_NOT_READY);
            EXPECT_EQ(l.address, 0u);
            EXPECT_EQ(l.size, 0u);
            EXPECT_TRUE(l.fw.page_blocks().empty());
        } else {
            EXPECT_EQ(l.run(), EFI_SUCCESS);
            l.expect_block(repeated(pattern(10, 3), c.opened.size()));
        }
        EXPECT_EQ(l.own.opened_names(), c.opened);
        EXPECT_EQ(l.fw.console_utf8(), "");
    }
}

// The option is recognised at every unit position, also when the options lie at an odd address.
TEST(CmdlineFiles, FindsTheOptionAtEveryUnitPosition)
{
    Load l;
    l.own.add_file(u"a", pattern(3, 9));
    for (size_t lead = 0; lead < 12; ++lead) {
        for (size_t misalign = 0; misalign < 2; ++misalign) {
            SCOPED_TRACE(testing::Message() << "lead " << lead << " misalign " << misalign);
            bytes text = fake::utf16_bytes(std::u16string(lead, u'=') + u"initrd=a");
            bytes storage(misalign, 0xEE);
            storage.insert(storage.end(), text.begin(), text.end());
            l.fw.loaded_image().LoadOptions = storage.data() + misalign;
            l.fw.loaded_image().LoadOptionsSize = text.size();
            ASSERT_EQ(l.run(), EFI_SUCCESS);
            EXPECT_EQ(fake::memory_at(l.address, l.size), pattern(3, 9));
            free_page_block(l.size, l.address);
        }
    }
    EXPECT_TRUE(l.fw.page_blocks().empty());
}

// Options made of the units that matter to the scan, at random lengths (odd ones too) and alignments: every
// name handed to Open is at most 255 units, has no leading separator, no slash and no terminating unit in it,
// and the scan stays within the options (the address sanitizer watches the reads).
TEST(CmdlineFiles, ArbitraryOptionsGiveWellFormedNames)
{
    // The units that end a value come last: every other round leaves them out, so that values grow long.
    const char16_t alphabet[] = {u'i', u'n', u't', u'r', u'd', u'=', u'/', u'\\', u'\t', u'x', u' ', u'\n', u'\0'};
    uint32_t state = 12345;
    size_t names = 0, longest = 0;
    auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 16; };
    for (int round = 0; round < 1000; ++round) {
        const uint32_t kinds = round % 2 == 0 ? 13 : 10;
        Load l;
        l.own.every_name_is_empty = true;
        bytes text;
        const size_t length = next() % 1400;
        while (text.size() < length) {
            // The whole option name now and then, single units otherwise.
            const std::u16string token =
                next() % 8 == 0 ? std::u16string(u"initrd=") : std::u16string(1, alphabet[next() % kinds]);
            const bytes units = fake::utf16_bytes(token);
            text.insert(text.end(), units.begin(), units.end());
        }
        text.resize(length);
        const size_t misalign = next() % 2;
        auto storage = std::make_unique<uint8_t[]>(length + misalign);
        std::copy(text.begin(), text.end(), storage.get() + misalign);
        l.fw.loaded_image().LoadOptions = storage.get() + misalign;
        l.fw.loaded_image().LoadOptionsSize = length;

        ASSERT_EQ(l.run(), EFI_NOT_READY);
        for (const std::u16string &name : l.own.opened_names()) {
            ++names;
            longest = std::max(longest, name.size());
            EXPECT_LE(name.size(), 255u);
            EXPECT_EQ(name.find_first_of(std::u16string(u" \n/", 3) + u'\0'), std::u16string::npos);
            EXPECT_TRUE(name.empty() || name[0] != u'\\');
        }
        EXPECT_EQ(l.own.open_handles(), 0);
        if (testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(names, 1000u); // the inputs do name files, some of them long ones
    EXPECT_EQ(longest, 255u);
}

// An empty value is not skipped: the open is tried with the empty name.
TEST(CmdlineFiles, AnEmptyValueIsOpenedUnderTheEmptyName)
{
    Load l;
    l.fw.set_load_options(u"initrd= initrd=a");
    l.own.add_file(u"a", pattern(3, 1));
    EXPECT_EQ(l.run(), EFI_NOT_FOUND);
    EXPECT_EQ(l.own.opened_names(), std::vector<std::u16string>{u""});
    EXPECT_EQ(l.fw.console_utf8(), logged({"ERROR: Failed to open file: \n"}));
    l.expect_released();
}

// A value in device-path text: the remaining file-path node names the file on that device's volume.
TEST(CmdlineFiles, ADevicePathTextOpensTheFileOnItsVolume)
{
    Load l;
    fake::FakePathFromText converter(l.fw);
    fake::FakeVolume other(l.fw, 2);
    other.add_file(u"boot\\b", pattern(20, 4));
    l.own.add_file(u"a", pattern(30, 5));
    converter.add(u"VOL2/\\boot\\b",
                  join({fake::vendor_hardware_node(2), fake::file_path_node(u"\\boot\\b"), fake::end_node()}));
    l.fw.set_load_options(u"initrd=a initrd=VOL2/\\boot\\b");

    ASSERT_EQ(l.run(), EFI_SUCCESS);
    l.expect_block(join({pattern(30, 5), pattern(20, 4)}));
    EXPECT_EQ(converter.texts(), (std::vector<std::u16string>{u"a", u"VOL2/\\boot\\b"}));
    EXPECT_EQ(l.own.opened_names(), std::vector<std::u16string>{u"a"});
    EXPECT_EQ(other.opened_names(), std::vector<std::u16string>{u"\\boot\\b"});
    EXPECT_EQ(other.open_handles(), 0);
    EXPECT_EQ(l.fw.calls(Service::LocateProtocol), 1u);
    EXPECT_EQ(l.fw.console_utf8(), "");
}

// The converter is looked up until one lookup succeeds, then kept for later loads.
TEST(CmdlineFiles, TheConverterIsLookedUpUntilFoundThenKept)
{
    Load l;
    l.own.add_file(u"a", pattern(3, 1));
    l.fw.set_load_options(u"initrd=a initrd=a");
    ASSERT_EQ(l.run(), EFI_SUCCESS);
    EXPECT_EQ(l.fw.calls(Service::LocateProtocol), 2u); // no converter: tried for each file
    EXPECT_EQ(g_path_from_text_protocol, nullptr);
    free_page_block(l.size, l.address);

    fake::FakePathFromText converter(l.fw);
    ASSERT_EQ(l.run(), EFI_SUCCESS);
    free_page_block(l.size, l.address);
    ASSERT_EQ(l.run(), EFI_SUCCESS);
    EXPECT_EQ(l.fw.calls(Service::LocateProtocol), 3u);
    EXPECT_NE(g_path_from_text_protocol, nullptr);
    EXPECT_EQ(converter.texts().size(), 4u);
}

// A file-path node's name is cut to 255 units, like a value.
TEST(CmdlineFiles, ALongFilePathNodeNameIsCut)
{
    Load l;
    fake::FakePathFromText converter(l.fw);
    fake::FakeVolume other(l.fw, 2);
    const std::u16string name(300, u'n');
    other.add_file(name.substr(0, 255), pattern(8, 1));
    converter.add(u"VOL2", join({fake::vendor_hardware_node(2), fake::file_path_node(name), fake::end_node()}));
    l.fw.set_load_options(u"initrd=VOL2");
    ASSERT_EQ(l.run(), EFI_SUCCESS);
    EXPECT_EQ(other.opened_names(), std::vector<std::u16string>{name.substr(0, 255)});
    l.expect_block(pattern(8, 1));
}

// The road through a named device and its fallbacks to the image's own volume.
TEST(CmdlineFiles, DeviceRoadFailures)
{
    struct Case {
        const char *what;
        bytes path;                              // what the converter gives for "VOL2"
        std::optional<EFI_STATUS> volume_status; // OpenVolume of the device's volume
        EFI_STATUS status;
        std::string console;
        std::vector<std::u16string> own_opened; // names opened on the image's own volume
    };
    const bytes vol = fake::vendor_hardware_node(2);
    const bytes file_c = fake::file_path_node(u"\\c");
    const Case cases[] = {
        {"remaining node is the end", join({vol, fake::end_node()}), {}, EFI_LOAD_ERROR,
         logged({"WARNING: Unexpected device path node type: (7f, ff)\n"}), {u"a"}},
        {"remaining node is a vendor media node",
         join({vol, fake::node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, bytes(16, 1)), fake::end_node()}), {},
         EFI_LOAD_ERROR, logged({"WARNING: Unexpected device path node type: (4, 3)\n"}), {u"a"}},
        {"no device for the text", join({fake::vendor_hardware_node(9), file_c, fake::end_node()}), {},
         EFI_NOT_FOUND, logged({"ERROR: Failed to open file: VOL2\n"}), {u"a", u"VOL2"}},
        {"the converter gives no path", {}, {}, EFI_NOT_FOUND, logged({"ERROR: Failed to open file: VOL2\n"}),
         {u"a", u"VOL2"}},
        {"device volume not found: own volume, the node's name", join({vol, file_c, fake::end_node()}),
         EFI_NOT_FOUND, EFI_SUCCESS, logged({"ERROR: Failed to open volume\n"}), {u"a", u"\\c"}},
        {"device volume unsupported: own volume", join({vol, file_c, fake::end_node()}), EFI_UNSUPPORTED,
         EFI_SUCCESS, logged({"ERROR: Failed to open volume\n"}), {u"a", u"\\c"}},
        {"device volume fails otherwise", join({vol, file_c, fake::end_node()}), EFI_DEVICE_ERROR,
         EFI_DEVICE_ERROR, logged({"ERROR: Failed to open volume\n"}), {u"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load l;
        fake::FakeVolume other(l.fw, 2);
        fake::FakePathFromText converter(l.fw);
        l.own.add_file(u"a", pattern(5000, 1));
        l.own.add_file(u"c", pattern(6, 2));
        if (c.path.empty())
            converter.answer_null_for = u"VOL2";
        else
            converter.add(u"VOL2", c.path);
        other.open_volume_status = c.volume_status;
        l.fw.set_load_options(u"initrd=a initrd=VOL2");

        EXPECT_EQ(l.run(), c.status);
        EXPECT_EQ(l.fw.console_utf8(), c.console);
        EXPECT_EQ(l.own.opened_names(), c.own_opened);
        EXPECT_TRUE(other.opened_names().empty());
        EXPECT_EQ(other.open_handles(), 0);
        if (c.status == EFI_SUCCESS)
            l.expect_block(join({pattern(5000, 1), pattern(6, 2)}));
        else
            l.expect_released();
    }
}

// The image's own volume cannot be used.
TEST(CmdlineFiles, OwnVolumeFailures)
{
    {
        Load l;
        l.fw.set_load_options(u"initrd=a");
        l.fw.loaded_image().DeviceHandle = l.fw.new_handle(); // a device without a file system
        EXPECT_EQ(l.run(), EFI_UNSUPPORTED);
        EXPECT_EQ(l.fw.console_utf8(), logged({"ERROR: Failed to handle fs_proto\n"}));
        l.expect_released();
    }
    {
        Load l;
        l.fw.set_load_options(u"initrd=a");
        l.own.open_volume_status = EFI_MEDIA_CHANGED;
        EXPECT_EQ(l.run(), EFI_MEDIA_CHANGED);
        EXPECT_EQ(l.fw.console_utf8(), logged({"ERROR: Failed to open volume\n"}));
        l.expect_released();
    }
}

// Failures while a file is read: the message, the status, every page released and every handle closed; the
// outputs keep what they held.
TEST(CmdlineFiles, FileFailuresReleaseEverything)
{
    struct Case {
        const char *what;
        void (*set_up)(fake::FakeFirmware &, fake::FakeVolume &);
        EFI_STATUS status;
        std::string console;
    };
    const Case cases[] = {
        {"the second file cannot be opened",
         [](fake::FakeFirmware &, fake::FakeVolume &v) { v.open_status[u"dir\\b"] = EFI_ACCESS_DENIED; },
         EFI_ACCESS_DENIED, logged({"ERROR: Failed to open file: dir\\b\n"})},
        {"no information", [](fake::FakeFirmware &, fake::FakeVolume &v) { v.get_info_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR, logged({"ERROR: Failed to get file info\n"})},
        {"information larger than the record",
         [](fake::FakeFirmware &, fake::FakeVolume &v) { v.info_name_units = 256; }, EFI_BUFFER_TOO_SMALL,
         logged({"ERROR: Failed to get file info\n"})},
        {"no pages for the second file",
         [](fake::FakeFirmware &f, fake::FakeVolume &) { f.fail_call(Service::AllocatePages, 2, EFI_NOT_FOUND); },
         EFI_NOT_FOUND, logged({"ERROR: Failed to allocate memory for files\n"})},
        {"a read fails", [](fake::FakeFirmware &, fake::FakeVolume &v) { v.read_status = EFI_VOLUME_CORRUPTED; },
         EFI_VOLUME_CORRUPTED, logged({"ERROR: Failed to read file\n"})},
        {"a read delivers nothing",
         [](fake::FakeFirmware &, fake::FakeVolume &v) { v.read_delivers_nothing = true; }, EFI_LOAD_ERROR,
         logged({"ERROR: Failed to read file\n"})},
        {"a size beyond 32 bits",
         [](fake::FakeFirmware &, fake::FakeVolume &v) { v.reported_size = 0x100000000ull; }, EFI_OUT_OF_RESOURCES,
         logged({"ERROR: Files too large to load: a\n"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load l;
        l.own.add_file(u"a", pattern(3000, 1));
        l.own.add_file(u"dir\\b", pattern(3000, 2));
        l.fw.set_load_options(u"initrd=a initrd=dir/b");
        c.set_up(l.fw, l.own);

        EXPECT_EQ(l.run(), c.status);
        EXPECT_EQ(l.fw.console_utf8(), c.console);
        l.expect_released();
    }
}

// A total that would pass 4 GiB is refused before anything is allocated for it.
TEST(CmdlineFiles, ATotalBeyond32BitsIsRefused)
{
    Load l;
    fake::FakePathFromText converter(l.fw);
    fake::FakeVolume big(l.fw, 2);
    big.add_file(u"big", pattern(1, 1));
    big.reported_size = 0xFFFFFFFFull;
    converter.add(u"BIG", join({fake::vendor_hardware_node(2), fake::file_path_node(u"big"), fake::end_node()}));
    l.own.add_file(u"a", pattern(1, 2));
    l.fw.set_load_options(u"initrd=a initrd=BIG");
    EXPECT_EQ(l.run(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(l.fw.console_utf8(), logged({"ERROR: Files too large to load: big\n"}));
    EXPECT_EQ(l.fw.allocate_pages_calls().size(), 1u);
    l.expect_released();
    EXPECT_EQ(big.open_handles(), 0);
}

// Read is asked for all that remains, as often as it takes.
TEST(CmdlineFiles, ReadsUntilTheWholeFileArrived)
{
    Load l;
    l.own.add_file(u"a", pattern(3000, 6));
    l.own.read_chunk = 1000;
    l.fw.set_load_options(u"initrd=a");
    ASSERT_EQ(l.run(), EFI_SUCCESS);
    EXPECT_EQ(l.own.read_requests(), (std::vector<UINTN>{3000, 2000, 1000}));
    l.expect_block(pattern(3000, 6));
}

// Pages below the soft limit first, below the hard one only when that attempt ran out of resources. Limits
// are given as offsets into the fake's RAM (0xFFFFFFFF stays itself).
TEST(CmdlineFiles, SoftLimitFirstThenHardLimit)
{
    constexpr uint32_t top = 0xFFFFFFFF;
    struct Case {
        uint32_t soft, hard;
        std::optional<EFI_STATUS> first_failure; // injected: the call is counted but not recorded
        std::vector<uint32_t> limits_recorded;   // the highest address handed to each recorded AllocatePages call
        unsigned calls;
        EFI_STATUS status;
    };
    const Case cases[] = {
        {0x2000 - 1, top, {}, {0x1FFF, top}, 2, EFI_SUCCESS},          // no room below the soft limit
        {0x10000 - 1, top, {}, {0xFFFF}, 1, EFI_SUCCESS},              // room below the soft limit
        {top, 0x10000 - 1, {}, {0xFFFF}, 1, EFI_SUCCESS},              // soft above hard: hard alone
        {0x10000 - 1, 0x10000 - 1, {}, {0xFFFF}, 1, EFI_SUCCESS},      // equal: hard alone
        {0x10000 - 1, top, EFI_NOT_FOUND, {}, 1, EFI_NOT_FOUND},       // another failure is final
        {0x10000 - 1, top, EFI_OUT_OF_RESOURCES, {top}, 2, EFI_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.soft << " " << c.hard);
        Load l;
        l.own.add_file(u"a", pattern(3 * 4096, 1));
        l.fw.set_load_options(u"initrd=a");
        const uint32_t ram = static_cast<uint32_t>(l.fw.host_ram_base());
        auto in_ram = [&](uint32_t limit) { return limit == top ? limit : ram + limit; };
        if (c.first_failure)
            l.fw.fail_call(Service::AllocatePages, 1, *c.first_failure);

        EXPECT_EQ(l.run(in_ram(c.soft), in_ram(c.hard)), c.status);
        std::vector<UINT64> limits, expected;
        for (const auto &call : l.fw.allocate_pages_calls())
            limits.push_back(call.address_in);
        for (uint32_t limit : c.limits_recorded)
            expected.push_back(in_ram(limit));
        EXPECT_EQ(limits, expected);
        EXPECT_EQ(l.fw.calls(Service::AllocatePages), c.calls);
        if (c.status == EFI_SUCCESS) {
            EXPECT_LE(uint64_t(l.address) + l.size - 1, limits.back());
            l.expect_block(pattern(3 * 4096, 1));
        } else {
            EXPECT_EQ(l.fw.console_utf8(), logged({"ERROR: Failed to allocate memory for files\n"}));
            l.expect_released();
        }
    }
}

// Null outputs: refused before anything is read or called.
TEST(CmdlineFiles, NullOutputsAreRefusedAtOnce)
{
    Load l;
    l.fw.set_load_options(u"initrd=a");
    l.own.add_file(u"a", pattern(3, 1));
    EXPECT_EQ(load_files_named_by_option(&l.fw.loaded_image(), u"initrd=", 14, ~0u, ~0u, &l.address, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_named_by_option(&l.fw.loaded_image(), u"initrd=", 14, ~0u, ~0u, nullptr, &l.size),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(l.fw.call_log().empty());
    EXPECT_TRUE(l.own.opened_names().empty());
    EXPECT_EQ(l.address, untouched);
    EXPECT_EQ(l.size, untouched);
}

// Without a loaded image there are no options: nothing is loaded and nothing asked of the firmware.
TEST(CmdlineFiles, NoLoadedImageNamesNoFiles)
{
    Load l;
    EXPECT_EQ(load_files_named_by_option(nullptr, u"dtb=", 8, ~0u, ~0u, &l.address, &l.size), EFI_NOT_READY);
    EXPECT_EQ(l.address, 0u);
    EXPECT_EQ(l.size, 0u);
    EXPECT_TRUE(l.fw.call_log().empty());
}

// The hand-over tree's "dtb=" step is the same loader under the other option name, below 4 GiB.
TEST(CmdlineFiles, TheDeviceTreeStepLoadsTheDtbFiles)
{
    Load l;
    l.fw.set_load_options(u"initrd=a dtb=\\dtbs\\board.dtb");
    l.own.add_file(u"a", pattern(3, 1));
    l.own.add_file(u"dtbs\\board.dtb", pattern(100, 2));
    ASSERT_EQ(load_device_tree_files(&l.fw.loaded_image(), &l.address, &l.size), EFI_SUCCESS);
    EXPECT_EQ(l.own.opened_names(), std::vector<std::u16string>{u"dtbs\\board.dtb"});
    l.expect_block(pattern(100, 2));
}

} // namespace
