// The device tree handed to the boot decompressor: where it comes from, what /chosen holds, and the failed
// roads of its construction with their messages and releases.
#include <gtest/gtest.h>

extern "C" {
#include <libfdt.h>
}

#include <algorithm>

#include "handover_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/efi/configuration_tables.h"
#include "uefi_stub/efi/runtime_services.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/memory.h"

namespace handover_test {
namespace {

using fake::PageBlock;
using fake::Service;

// A tree whose root "model" tells where it came from.
std::vector<uint8_t> tree_named(const char *model, const std::function<void(void *)> &more = {})
{
    // The model is set before more runs, so a test's additions come on top of a tree that can
    // already be recognised. An empty more is skipped, as calling an empty std::function throws.
    return make_tree([&](void *tree) {
        EXPECT_EQ(fdt_setprop_string(tree, 0, "model", model), 0);
        if (more)
            more(tree);
    });
}

// The tree with two bytes inserted where the block at offset begins; the header's offsets and size move with it.
std::vector<uint8_t> with_gap_before(std::vector<uint8_t> tree, uint32_t offset)
{
    tree.insert(tree.begin() + offset, 2, 0);
    auto *header = reinterpret_cast<fdt32_t *>(tree.data());
    // Header words 2, 3 and 4: the offsets of the structure, strings and reservation blocks; word 1 the size.
    for (int word : {2, 3, 4}) {
        if (fdt32_to_cpu(header[word]) >= offset)
            header[word] = cpu_to_fdt32(fdt32_to_cpu(header[word]) + 2);
    }
    header[1] = cpu_to_fdt32(fdt32_to_cpu(header[1]) + 2);
    const void *t = tree.data();
    EXPECT_EQ(fdt_check_header(t), 0);
    return tree;
}

// The messages are kept with their level prefix, as the stub logs them; console_text turns them
// into what the console shows. Tests compare the whole console output, so an extra, missing or
// reordered message fails.
const std::string generating = LOG_INFO "Generating empty DTB\n";
const std::string exiting = LOG_INFO "Exiting boot services...\n";
const std::string from_table = LOG_INFO "Using DTB from configuration table\n";
const std::string from_files = LOG_INFO "Using DTB from command line\n";
const std::string ignoring = LOG_ERR "ERROR: Ignoring DTB from command line.\n";
const std::string secure_boot_on = LOG_INFO "UEFI Secure Boot is enabled.\n";
const std::string secure_boot_unknown = LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n";
const std::string bad_firmware_header = LOG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n";
const std::string construct_failed = LOG_ERR "ERROR: Unable to construct new device tree.\n";
// Closes the expected output of each failing case, after the message that names the cause.
const std::string tail = LOG_ERR "ERROR: Failed to update FDT and exit boot services\n";

// unaligned: a valid tree installed 2 bytes off a word boundary; huge_property, wrapping_property: its "model"
// said to hold nearly 2 GiB, or 12 bytes less than 4 GiB (which takes libfdt's walk back to the property's tag);
// huge_property_after_model: the property after "model" (9 bytes: "firmware" and its NUL) said to hold nearly
// 2 GiB.
enum class FirmwareTree {
    none,
    valid,
    bad_magic,
    unaligned,
    huge_property,
    wrapping_property,
    huge_property_after_model
};
// The cases expect undetermined to act like on: the files are not loaded and "dtb=" is reported as
// ignored.
enum class SecureBoot { off, on, undetermined };

// One row describes what the firmware and the files offer, then what must come out of it. When
// file is false the fake loader keeps its answer from reset, yet file_loads can still be 1,
// because with Secure Boot off the loader is asked even for an empty command line.
struct SourceCase {
    const char *name;
    FirmwareTree firmware;
    SecureBoot secure_boot;
    bool file;
    const char *command_line;
    const char *model; // of the handed-over tree; NULL: a generated one
    std::vector<std::string> messages;
    unsigned file_loads;
};

TEST_F(HandoverCases, TheSourceTreeIsTheFilesTheFirmwaresOrNone)
{
    const SourceCase cases[] = {
        {"nothing anywhere", FirmwareTree::none, SecureBoot::off, false, "", nullptr, {generating, exiting}, 1},
        {"the firmware's tree", FirmwareTree::valid, SecureBoot::off, false, "", "firmware", {from_table, exiting},
         1},
        {"firmware tree with a bad magic", FirmwareTree::bad_magic, SecureBoot::off, false, "", nullptr,
         {bad_firmware_header, generating, exiting}, 1},
        {"firmware tree off a word boundary", FirmwareTree::unaligned, SecureBoot::off, false, "", nullptr,
         {bad_firmware_header, generating, exiting}, 1},
        {"firmware tree with a property said to hold nearly 2 GiB", FirmwareTree::huge_property, SecureBoot::off,
         false, "", nullptr, {bad_firmware_header, generating, exiting}, 1},
        {"firmware tree with a property whose length wraps", FirmwareTree::wrapping_property, SecureBoot::off, false,
         "", nullptr, {bad_firmware_header, generating, exiting}, 1},
        {"firmware tree with a property said to hold nearly 2 GiB after one of 9 bytes",
         FirmwareTree::huge_property_after_model, SecureBoot::off, false, "", nullptr,
         {bad_firmware_header, generating, exiting}, 1},
        {"files while Secure Boot is off", FirmwareTree::valid, SecureBoot::off, true, "dtb=board.dtb", "file",
         {from_files, exiting}, 1},
        {"dtb= under Secure Boot", FirmwareTree::valid, SecureBoot::on, true, "root=/dev/vda dtb=board.dtb",
         "firmware", {secure_boot_on, ignoring, from_table, exiting}, 0},
        {"dtb= under Secure Boot, no firmware tree", FirmwareTree::none, SecureBoot::on, true, "xdtb=x", nullptr,
         {secure_boot_on, ignoring, generating, exiting}, 0},
        {"dtb= while the Secure Boot state is unknown", FirmwareTree::valid, SecureBoot::undetermined, true,
         "dtb=board.dtb", "firmware", {secure_boot_unknown, ignoring, from_table, exiting}, 0},
        {"Secure Boot on, no dtb=", FirmwareTree::valid, SecureBoot::on, false, "dtb", "firmware",
         {secure_boot_on, from_table, exiting}, 0},
    };
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(c.name);
        HandoverFirmware fw;
        handover_fake::reset();
        std::vector<uint8_t> firmware_tree = tree_named("firmware");
        if (c.firmware == FirmwareTree::bad_magic)
            firmware_tree[0] ^= 0xFF;
        if (c.firmware == FirmwareTree::unaligned)
            firmware_tree.insert(firmware_tree.begin(), 2, 0);
        if (c.firmware == FirmwareTree::huge_property || c.firmware == FirmwareTree::wrapping_property ||
            c.firmware == FirmwareTree::huge_property_after_model) {
            const void *tree = firmware_tree.data();
            int property = fdt_first_property_offset(tree, 0);
            if (c.firmware == FirmwareTree::huge_property_after_model)
                property = fdt_next_property_offset(tree, property);
            // The length word, after the property's tag.
            store_be32(firmware_tree.data() + fdt_off_dt_struct(tree) + property + 4,
                       c.firmware == FirmwareTree::wrapping_property ? 0xFFFFFFF4 : 0x7FFFFFF0);
        }
        uint8_t *installed = firmware_tree.data() + (c.firmware == FirmwareTree::unaligned ? 2 : 0);
        if (c.firmware != FirmwareTree::none)
            fw.add_configuration_table(EFI_DTB_TABLE_GUID, installed);
        if (c.secure_boot == SecureBoot::on)
            enable_secure_boot(fw);
        if (c.secure_boot == SecureBoot::undetermined) // a value longer than the one byte that is read
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_RUNTIME_ACCESS, {1, 0});
        if (c.file)
            handover_fake::files_answer_bytes(tree_named("file"));

        EFI_STATUS status = EFI_SUCCESS;
        bool entered = run_handover(fw, c.command_line, &status);
        ASSERT_TRUE(entered) << std::hex << status;
        EXPECT_EQ(fw.console_utf8(), console_text(c.messages));
        EXPECT_EQ(record_.file_loads, c.file_loads);
        const void *tree = record_.entry->dtb;
        if (c.model)
            EXPECT_EQ(property(tree, "/", "model"), text_bytes(c.model));
        else
            EXPECT_FALSE(property(tree, "/", "model"));
        // A loaded file stays with the tree for the kernel; the firmware's tree is left where it is.
        if (c.firmware != FirmwareTree::none) {
            EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), installed);
        }
        EXPECT_EQ(fw.allocated_pages(), c.file && c.secure_boot == SecureBoot::off ? 513u : 512u);
    }
}

// With no files, no firmware table and an empty command line, everything in the tree comes from
// the stub itself, so the exact set of properties and nodes can be checked. An empty command line
// also leaves no "bootargs" among the names.
TEST_F(Handover, AnEmptyTreeHasTwoCellsAndOnlyChosen)
{
    ASSERT_TRUE(boot(""));
    const void *tree = handed_tree();
    EXPECT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(property(tree, "/", "#address-cells"), be32(2));
    EXPECT_EQ(property(tree, "/", "#size-cells"), be32(2));
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);

    std::vector<std::string> names;
    int chosen = fdt_path_offset(tree, "/chosen");
    ASSERT_GE(chosen, 0);
    int offset;
    fdt_for_each_property_offset(offset, tree, chosen)
    {
        const char *name = nullptr;
        fdt_getprop_by_offset(tree, offset, &name, nullptr);
        names.push_back(name);
    }
    // Sorted so that the comparison does not depend on the order in which the properties were
    // added.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tovak,uefi-mmap-desc-size", "tovak,uefi-mmap-desc-ver",
                                               "tovak,uefi-mmap-size", "tovak,uefi-mmap-start",
                                               "tovak,uefi-system-table"}));
    // Only / and /chosen.
    int nodes = 0;
    // Starts at the root, offset 0, and counts it; fdt_next_node answers with a negative error
    // after the last node, which ends the loop.
    for (int node = 0; node >= 0; node = fdt_next_node(tree, node, nullptr))
        ++nodes;
    EXPECT_EQ(nodes, 2);
    // Four zero bytes, then the system table's address, most significant byte first.
    EXPECT_EQ(property(tree, "/chosen", "tovak,uefi-system-table"),
              be64(reinterpret_cast<uintptr_t>(g_system_table)));
}

// The hand-over works on a copy: reservations go and /chosen is added there, other nodes come
// through unchanged, and the source keeps its three reservations and still has no /chosen.
TEST_F(Handover, TheFirmwaresTreeGetsChosenAndLosesItsReservations)
{
    std::vector<uint8_t> firmware_tree = tree_named("firmware", [](void *tree) {
        EXPECT_EQ(fdt_add_mem_rsv(tree, 0x40000000, 0x1000), 0);
        EXPECT_EQ(fdt_add_mem_rsv(tree, 0x48000000, 0x100000), 0);
        EXPECT_EQ(fdt_add_mem_rsv(tree, 0x4F000000, 0x10000), 0);
        int memory = fdt_add_subnode(tree, 0, "memory@40000000");
        EXPECT_GE(memory, 0);
        EXPECT_EQ(fdt_setprop_string(tree, memory, "device_type", "memory"), 0);
    });
    // Makes sure there is something to lose; without the three reservations the count of 0 after
    // the boot would prove nothing.
    ASSERT_EQ(fdt_num_mem_rsv(firmware_tree.data()), 3);
    fw_.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());

    ASSERT_TRUE(boot("console=ttyAMA0"));
    const void *tree = handed_tree();
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(property(tree, "/memory@40000000", "device_type"), text_bytes("memory"));
    EXPECT_EQ(property(tree, "/chosen", "bootargs"), text_bytes("console=ttyAMA0"));
    EXPECT_TRUE(property(tree, "/chosen", "tovak,uefi-mmap-desc-ver"));
    // The firmware's own tree is not edited.
    EXPECT_EQ(fdt_num_mem_rsv(firmware_tree.data()), 3);
    EXPECT_LT(fdt_path_offset(firmware_tree.data(), "/chosen"), 0);
}

struct BootargsCase {
    const char *firmware_bootargs; // NULL: the firmware's /chosen has none
    const char *command_line;
    const char *expected; // NULL: no "bootargs"
};

// A command line with text replaces the firmware's "bootargs" and is not joined to it: "from
// firmware" with "root=/dev/vda" gives only "root=/dev/vda". An empty one leaves the firmware's
// value, and NULL counts as empty.
TEST_F(HandoverCases, BootargsAreTheCommandLineUnlessItIsEmpty)
{
    const BootargsCase cases[] = {
        {nullptr, "", nullptr},
        {nullptr, nullptr, nullptr},
        {nullptr, "console=ttyAMA0 efi=novamap -- quiet", "console=ttyAMA0 efi=novamap -- quiet"},
        {"from firmware", "", "from firmware"},
        {"from firmware", "root=/dev/vda", "root=/dev/vda"},
    };
    for (const BootargsCase &c : cases) {
        SCOPED_TRACE(c.command_line ? c.command_line : "(null)");
        HandoverFirmware fw;
        handover_fake::reset();
        // /chosen is present in every row, even without "bootargs", so the stub meets an existing
        // node here and not one it has to add.
        std::vector<uint8_t> firmware_tree = make_tree([&](void *tree) {
            int chosen = fdt_add_subnode(tree, 0, "chosen");
            if (c.firmware_bootargs) {
                EXPECT_EQ(fdt_setprop_string(tree, chosen, "bootargs", c.firmware_bootargs), 0);
            }
        });
        fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
        ASSERT_TRUE(run_handover(fw, c.command_line));
        auto bootargs = property(record_.entry->dtb, "/chosen", "bootargs");
        if (c.expected)
            EXPECT_EQ(bootargs, text_bytes(c.expected));
        else
            EXPECT_FALSE(bootargs);
    }
}

// The source holds 4 bytes where 8 belong (system table), 8 where 4 belong (map size) and 2 where
// 8 belong (map start, "x" with its NUL). Comparing whole byte vectors shows that the lengths were
// changed along with the values.
TEST_F(Handover, PropertiesOfTheSourceWithOtherLengthsAreReplaced)
{
    std::vector<uint8_t> firmware_tree = make_tree([](void *tree) {
        int chosen = fdt_add_subnode(tree, 0, "chosen");
        EXPECT_EQ(fdt_setprop_u32(tree, chosen, "tovak,uefi-system-table", 0x1234), 0);
        EXPECT_EQ(fdt_setprop_u64(tree, chosen, "tovak,uefi-mmap-size", 0x1234), 0);
        EXPECT_EQ(fdt_setprop_string(tree, chosen, "tovak,uefi-mmap-start", "x"), 0);
    });
    fw_.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
    ASSERT_TRUE(boot(""));
    const void *tree = handed_tree();
    EXPECT_EQ(property(tree, "/chosen", "tovak,uefi-system-table"),
              be64(reinterpret_cast<uintptr_t>(g_system_table)));
    // The installed record is the reference for both map properties, so they are checked against
    // the map that was really left for the kernel.
    auto *map = static_cast<const memory_map_record *>(fw_.configuration_table(BOOT_MEMORY_MAP_CONFIG_TABLE_GUID));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(property(tree, "/chosen", "tovak,uefi-mmap-size"), be32(map->map_size));
    // The map begins 24 bytes into the record: a record at 0x1000 would give 0x1018.
    EXPECT_EQ(property(tree, "/chosen", "tovak,uefi-mmap-start"), be64(reinterpret_cast<uintptr_t>(map) + 24));
}

TEST_F(Handover, TheDecompressorGetsThePackedTreeInItsOwnPagesBelow4GiB)
{
    ASSERT_TRUE(boot("console=ttyAMA0"));
    const handover_fake::Entry &entry = *record_.entry;
    EXPECT_EQ(entry.kernel_address, kernel_address);
    uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry.dtb));
    // Compares the full list of blocks: the tree starts at the first byte of its block, and no
    // other pages are still held after the boot.
    EXPECT_EQ(fw_.page_blocks(), (std::vector<PageBlock>{{at, 512, EfiLoaderData}}));
    EXPECT_EQ(entry.dtb_size, fdt_totalsize(entry.dtb));
    // The total size is the second big-endian word of the header, at bytes 4 to 7 after the magic.
    // Reading it by hand checks the reported size without libfdt.
    EXPECT_EQ(entry.dtb_size, load_be32(static_cast<const uint8_t *>(entry.dtb) + 4));
    // The buffer is 2 MiB, but the size handed over is that of the packed tree, so it has to be
    // smaller.
    EXPECT_LT(entry.dtb_size, handover_tree_buffer_size);
    // Packed: no free space after the strings block.
    EXPECT_EQ(fdt_off_dt_strings(entry.dtb) + fdt_size_dt_strings(entry.dtb), entry.dtb_size);
    ASSERT_EQ(fw_.allocate_pages_calls().size(), 1u);
    EXPECT_EQ(fw_.allocate_pages_calls()[0].allocate_type, AllocateMaxAddress);
    // The limit is inclusive, so the last byte of the buffer may be at 0xFFFFFFFF, the highest
    // address that 32 bits can hold.
    EXPECT_EQ(fw_.allocate_pages_calls()[0].address_in, 0xFFFFFFFFu);
}

const std::string list_failed = LOG_ERR "ERROR: Unable to retrieve UEFI memory map.\n";
const std::string files_failed = LOG_ERR "ERROR: Failed to load device tree!\n";
const std::string no_tree_pages = LOG_ERR "ERROR: Unable to allocate memory for new device tree.\n";
const std::string bad_header = LOG_ERR "ERROR: Device Tree header not valid!\n";
const std::string truncated = LOG_ERR "ERROR: Truncated device tree! foo!\n";

// A tree whose header says 2000 bytes (its blocks end a little before that).
std::vector<uint8_t> tree_of_2000_bytes()
{
    // The 1800 bytes of padding bring the tree close to 2000 without passing it, so the resize
    // below only adds zeros and never cuts off a block.
    std::vector<uint8_t> tree = tree_named("file", [](void *t) {
        std::vector<uint8_t> pad(1800, 0);
        EXPECT_EQ(fdt_setprop(t, 0, "pad", pad.data(), static_cast<int>(pad.size())), 0);
    });
    EXPECT_LE(tree.size(), 2000u);
    tree.resize(2000);
    // The header has to be told of the added bytes, as resizing the vector does not change it. The
    // tree is then valid at 2000 bytes, and cutting it later makes it fail for its length alone.
    fdt_set_totalsize(tree.data(), 2000);
    EXPECT_EQ(fdt_check_header(tree.data()), 0);
    return tree;
}

struct FailureCase {
    const char *name;
    // The tree is passed by reference because the loop owns it: a configuration table points into
    // it during the boot, after arrange has returned.
    std::function<void(HandoverFirmware &, std::vector<uint8_t> &firmware_tree)> arrange;
    EFI_STATUS status;
    std::vector<std::string> messages;
};

TEST_F(HandoverCases, AFailedConstructionReleasesWhatItTookAndSaysWhy)
{
    const FailureCase cases[] = {
        {"size query of the runtime list answers success",
         [](HandoverFirmware &fw, auto &) { fw.fail_call(Service::GetMemoryMap, 1, EFI_SUCCESS); }, EFI_LOAD_ERROR,
         {list_failed, tail}},
        {"no pool for the runtime list",
         [](HandoverFirmware &fw, auto &) { fw.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, {list_failed, tail}},
        {"dtb= files not loaded", [](auto &, auto &) { handover_fake::files_answer_failure(EFI_NOT_FOUND); },
         EFI_LOAD_ERROR, {files_failed, tail}},
        {"no pages for the new tree",
         [](HandoverFirmware &fw, auto &) { fw.fail_call(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES); },
         EFI_LOAD_ERROR, {generating, exiting, no_tree_pages, tail}},
        {"no pages for the new tree after files were loaded",
         [](HandoverFirmware &fw, auto &) {
             handover_fake::files_answer_bytes(tree_named("file"));
             fw.fail_call(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
         },
         EFI_LOAD_ERROR, {from_files, exiting, no_tree_pages, tail}},
        {"a file that is no device tree",
         [](auto &, auto &) { handover_fake::files_answer_bytes(std::vector<uint8_t>(100, 0xD0)); },
         EFI_LOAD_ERROR, {from_files, exiting, bad_header, construct_failed, tail}},
        // libfdt reads the blocks with word and double-word loads, which fault off a word boundary.
        {"a file whose reservation block is off a word boundary",
         [](auto &, auto &) {
             std::vector<uint8_t> tree = tree_named("file");
             handover_fake::files_answer_bytes(with_gap_before(tree, fdt_off_mem_rsvmap(tree.data())));
         },
         EFI_LOAD_ERROR, {from_files, exiting, bad_header, construct_failed, tail}},
        {"a file whose structure block is off a word boundary",
         [](auto &, auto &) {
             std::vector<uint8_t> tree = tree_named("file");
             handover_fake::files_answer_bytes(with_gap_before(tree, fdt_off_dt_struct(tree.data())));
         },
         EFI_LOAD_ERROR, {from_files, exiting, bad_header, construct_failed, tail}},
        {"a file whose reservation block runs to its end without the terminating entry",
         [](auto &, auto &) {
             std::vector<uint8_t> tree = tree_named("file");
             // Word aligned, with less than one 16-byte entry of room before the end; the structure block said to
             // run over the strings, so that the blocks must be reordered when the tree is opened.
             fdt_set_off_mem_rsvmap(tree.data(), (fdt_totalsize(tree.data()) - 8) & ~3u);
             fdt_set_size_dt_struct(tree.data(), fdt_totalsize(tree.data()) - fdt_off_dt_struct(tree.data()));
             EXPECT_EQ(fdt_check_header(tree.data()), 0);
             handover_fake::files_answer_bytes(tree);
         },
         EFI_LOAD_ERROR, {from_files, exiting, construct_failed, tail}},
        {"a file of 1000 bytes whose header says 2000",
         [](auto &, auto &) {
             std::vector<uint8_t> tree = tree_of_2000_bytes();
             EXPECT_EQ(tree.size(), 2000u);
             tree.resize(1000);
             handover_fake::files_answer_bytes(tree);
         },
         EFI_LOAD_ERROR, {from_files, exiting, truncated, construct_failed, tail}},
        {"a firmware tree that needs more than 2 MiB",
         [](HandoverFirmware &fw, std::vector<uint8_t> &firmware_tree) {
             firmware_tree = make_tree(
                 [](void *tree) {
                     std::vector<uint8_t> big(handover_tree_buffer_size, 0x5A);
                     EXPECT_EQ(fdt_setprop(tree, 0, "blob", big.data(), static_cast<int>(big.size())), 0);
                 },
                 handover_tree_buffer_size + 8192);
             fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
         },
         EFI_LOAD_ERROR, {from_table, exiting, construct_failed, tail}},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        HandoverFirmware fw;
        handover_fake::reset();
        std::vector<uint8_t> firmware_tree;
        c.arrange(fw, firmware_tree);
        size_t tables = fw.configuration_table_count();

        EFI_STATUS status = EFI_SUCCESS;
        ASSERT_FALSE(run_handover(fw, "", &status));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fw.console_utf8(), console_text(c.messages));
        EXPECT_FALSE(fw.boot_services_exited());
        EXPECT_EQ(fw.calls(Service::ExitBootServices), 0u);
        EXPECT_TRUE(fw.page_blocks().empty());
        EXPECT_TRUE(fw.pool_blocks().empty());
        // A firmware tree stays installed, untouched.
        EXPECT_EQ(fw.configuration_table_count(), tables);
        if (!firmware_tree.empty()) {
            EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), firmware_tree.data());
        }
    }
}

// A firmware tree that leaves between free and free + 3 bytes of the 2 MiB buffer unused once opened into it.
std::vector<uint8_t> tree_leaving_free(size_t free, bool with_chosen)
{
    const size_t room = handover_tree_buffer_size + 8192;
    auto build = [&](size_t blob) {
        return make_tree(
            [&](void *tree) {
                std::vector<uint8_t> big(blob, 0x5A);
                EXPECT_EQ(fdt_setprop(tree, 0, "blob", big.data(), static_cast<int>(big.size())), 0);
                if (with_chosen) {
                    EXPECT_GE(fdt_add_subnode(tree, 0, "chosen"), 0);
                }
            },
            room);
    };
    const size_t first_guess = handover_tree_buffer_size - 4096;
    const size_t first_size = build(first_guess).size();
    std::vector<uint8_t> tree = build(first_guess + (handover_tree_buffer_size - free - first_size) / 4 * 4);
    EXPECT_LE(tree.size() + free, handover_tree_buffer_size);
    EXPECT_GE(tree.size() + free + 3, handover_tree_buffer_size);
    return tree;
}

// The library runs out of room in the 2 MiB buffer while adding /chosen or setting one of its properties: the
// same construct failure as any other, before any exit.
TEST_F(HandoverCases, ALibraryFailureInChosenIsAConstructFailure)
{
    struct Case {
        const char *name;
        size_t free;
        bool with_chosen;
        const char *command_line;
    };
    const std::string long_line(400, 'x');
    const Case cases[] = {
        {"no room to add /chosen", 8, false, ""},
        {"no room for bootargs", 24, true, "console=ttyAMA0"},
        {"room for the other properties but not for a long bootargs", 300, true, long_line.c_str()},
        {"room for the system table only", 70, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandoverFirmware fw;
        handover_fake::reset();
        std::vector<uint8_t> firmware_tree = tree_leaving_free(c.free, c.with_chosen);
        fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());

        EFI_STATUS status = EFI_SUCCESS;
        ASSERT_FALSE(run_handover(fw, c.command_line, &status));
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_utf8(), console_text({from_table, exiting, construct_failed, tail}));
        EXPECT_EQ(fw.calls(Service::ExitBootServices), 0u);
        EXPECT_EQ(fw.calls(Service::GetMemoryMap), 1u); // the runtime list's size query only
        EXPECT_TRUE(fw.page_blocks().empty());
        EXPECT_TRUE(fw.pool_blocks().empty());
        EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), firmware_tree.data());
    }
}

// Address 0 is a valid place for a loaded file and must not be taken to mean that there is none.
// The message about the command line shows that the tree was used, and the FreePages call shows
// that its release was not skipped.
TEST_F(Handover, ATreeLoadedAtAddressZeroIsUsedAndItsPagesGoBack)
{
    // Memory from address 0 up: the "dtb=" files land at its bottom. The host cannot touch that memory, so the
    // road is followed up to the refused pages of the new tree, before anything reads the source.
    fw_.set_memory_map({{EfiConventionalMemory, 0, 0x1000}});
    // 0x1800 bytes are 6144, more than one page of 4096, so two pages are taken and two must come
    // back below.
    handover_fake::files_answer_at_zero(0x1800);
    // The first page allocation is the file's at address 0; the second is the new tree's, and
    // refusing it ends the run before the source is read.
    fw_.fail_call(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);

    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_FALSE(boot("", &status));
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw_.console_utf8(), console_text({from_files, exiting, no_tree_pages, tail}));
    ASSERT_EQ(fw_.free_pages_calls().size(), 1u);
    EXPECT_EQ(fw_.free_pages_calls()[0].address, 0u);
    EXPECT_EQ(fw_.free_pages_calls()[0].pages, 2u);
    EXPECT_EQ(fw_.free_pages_calls()[0].status, EFI_SUCCESS);
    EXPECT_TRUE(fw_.page_blocks().empty());
    EXPECT_TRUE(fw_.pool_blocks().empty());
}

} // namespace
} // namespace handover_test
