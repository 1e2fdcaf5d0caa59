#include "handover_fixture.h"

extern "C" {
#include <libfdt.h>
}

#include "uefi_stub/console.h"
#include "uefi_stub/efi/runtime_services.h"
#include "decompressor/arm_bits.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/processor_access.h"
#include "uefi_stub/stub_options.h"

namespace handover_test {

EFI_STATUS HandoverFirmware::GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                          UINTN *descriptor_size, UINT32 *descriptor_version)
{
    EFI_STATUS status = FakeFirmware::GetMemoryMap(map_size, map, map_key, descriptor_size, descriptor_version);
    if (!map_after_size_query.empty()) {
        set_memory_map(map_after_size_query);
        map_after_size_query.clear();
    }
    return status;
}

EFI_STATUS HandoverFirmware::ExitBootServices(EFI_HANDLE image, UINTN map_key)
{
    // The page changes the memory map after the caller read its key, so it has to be taken before
    // the call is passed on. With stale_exits at 1, only the first call does this.
    if (stale_exits > 0) {
        --stale_exits;
        EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
        EXPECT_EQ(AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &page), EFI_SUCCESS);
    }
    // Noted on each call, refused ones included, and before the base class acts. The value
    // exit_words_unwritten here means that the record had not been filled by then.
    exit_cpsr_seen.push_back(g_processor_state_record->exit_cpsr);
    return FakeFirmware::ExitBootServices(image, map_key);
}

EFI_STATUS HandoverFirmware::SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                                  EFI_MEMORY_DESCRIPTOR *map)
{
    exit_cpsr_seen.push_back(g_processor_state_record->exit_cpsr);
    return FakeFirmware::SetVirtualAddressMap(map_size, descriptor_size, descriptor_version, map);
}

std::vector<uint8_t> make_tree(const std::function<void(void *tree)> &build, size_t room)
{
    std::vector<uint8_t> bytes(room);
    void *tree = bytes.data();
    EXPECT_EQ(fdt_create_empty_tree(tree, static_cast<int>(bytes.size())), 0);
    std::vector<uint8_t> two = be32(2);
    EXPECT_EQ(fdt_setprop(tree, 0, "#address-cells", two.data(), 4), 0);
    EXPECT_EQ(fdt_setprop(tree, 0, "#size-cells", two.data(), 4), 0);
    if (build)
        build(tree);
    EXPECT_EQ(fdt_pack(tree), 0);
    // fdt_pack lowers the size in the header but cannot shrink the vector, so the unused room is
    // cut off here.
    bytes.resize(fdt_totalsize(tree));
    return bytes;
}

std::optional<std::vector<uint8_t>> property(const void *tree, const char *path, const char *name)
{
    int node = fdt_path_offset(tree, path);
    if (node < 0)
        return std::nullopt;
    int length = 0;
    const auto *value = static_cast<const uint8_t *>(fdt_getprop(tree, node, name, &length));
    // An empty property is not a missing one: libfdt answers it with a pointer and length 0, which
    // becomes an empty vector.
    if (value == nullptr)
        return std::nullopt;
    return std::vector<uint8_t>(value, value + length);
}

std::vector<uint8_t> be32(uint32_t value)
{
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

std::vector<uint8_t> be64(uint64_t value)
{
    std::vector<uint8_t> out = be32(uint32_t(value >> 32));
    std::vector<uint8_t> low = be32(uint32_t(value));
    out.insert(out.end(), low.begin(), low.end());
    return out;
}

std::vector<uint8_t> text_bytes(const char *text)
{
    return std::vector<uint8_t>(text, text + strlen(text) + 1);
}

std::string console_text(const std::vector<std::string> &messages)
{
    std::string out;
    for (const std::string &message : messages) {
        std::string text = message;
        // The prefix is two characters, '\001' and the level. The size test keeps substr(2) within
        // the string.
        if (text.size() >= 2 && text[0] == '\001')
            text = "EFI stub: " + text.substr(2);
        for (char c : text) {
            if (c == '\n')
                out += '\r';
            out += c;
        }
    }
    return out;
}

void enable_secure_boot(fake::FakeFirmware &fw)
{
    constexpr UINT32 runtime_access = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, runtime_access, {1});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, runtime_access, {0});
}

bool run_handover(fake::FakeFirmware &fw, const char *command_line, EFI_STATUS *status)
{
    // Stays EFI_SUCCESS unless the hand-over returns, so *status tells something only when the
    // result is false.
    EFI_STATUS returned = EFI_SUCCESS;
    g_exit_boot_services_called = 0; // a fresh boot
    bool entered = handover_fake::entered([&] {
        returned = build_handover_tree_and_exit(fw.image_handle(), &fw.loaded_image(), kernel_address,
                                                command_line);
    });
    if (status != nullptr)
        *status = returned;
    return entered;
}

void map_with_runtime_regions(fake::FakeFirmware &fw)
{
    const UINT64 ram = fw.host_ram_base();
    const UINT64 ram_end = ram + fake::FakeFirmware::default_ram_size;
    // The code region ends at 0x00200000 (256 pages) and the data region at 0x00410000 (16 pages).
    // A failed ASSERT leaves only this function, before the map is set; the calling test goes on.
    ASSERT_TRUE(ram_end <= 0x00100000 || ram >= 0x00500000) << "host RAM overlaps the runtime regions";
    fw.set_memory_map({{EfiRuntimeServicesCode, 0x00100000, 256, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
                       {EfiConventionalMemory, ram, fake::FakeFirmware::default_ram_size / EFI_PAGE_SIZE},
                       {EfiRuntimeServicesData, 0x00400000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}});
}

std::vector<fake::MemoryRange> ram_and_runtime_regions(const fake::FakeFirmware &fw, unsigned count)
{
    const UINT64 ram = fw.host_ram_base();
    EXPECT_TRUE(ram + fake::FakeFirmware::default_ram_size <= 0x00100000 || ram >= 0x00500000)
        << "host RAM overlaps the runtime regions";
    EXPECT_LE(count, 4u);
    std::vector<fake::MemoryRange> ranges = {
        {EfiConventionalMemory, ram, fake::FakeFirmware::default_ram_size / EFI_PAGE_SIZE}};
    for (unsigned k = 0; k < count; ++k)
        ranges.push_back({EfiRuntimeServicesData, 0x00100000 + k * 0x00100000ull, 16,
                          EFI_MEMORY_WB | EFI_MEMORY_RUNTIME});
    return ranges;
}

HandoverCases::HandoverCases() : record_(handover_fake::record())
{
    handover_fake::reset();
    g_exit_boot_services_called = 0;
    reset_fake_processor();
    // PSR_A is clear here but set in the record's first word, so an exit word copied from that one
    // would not pass exit_state_recorded.
    fake_processor.cpsr = PSR_I | PSR_F | PSR_MODE_SVC;
    processor_record_ = {PSR_A | PSR_I | PSR_F | PSR_MODE_SVC, SCTLR_M | SCTLR_C | SCTLR_I, exit_words_unwritten,
                         exit_words_unwritten};
    g_processor_state_record = &processor_record_;
}

bool HandoverCases::exit_state_recorded() const
{
    return processor_record_.exit_cpsr == fake_processor.cpsr && processor_record_.exit_control == fake_processor.sctlr;
}

HandoverCases::~HandoverCases()
{
    // The pointer leads into this object and the globals outlive it, so they are put back before
    // another test's fixture is built.
    g_processor_state_record = nullptr;
    reset_fake_processor();
    g_no_virtual_map = 0;
    g_quiesce_pci_before_exit = 0;
    g_exit_boot_services_called = 0;
    g_console_log_level = console_log_level_default;
    handover_fake::reset();
}

bool Handover::boot(const char *command_line, EFI_STATUS *status)
{
    return run_handover(fw_, command_line, status);
}

const void *Handover::handed_tree() const
{
    return record_.entry ? record_.entry->dtb : nullptr;
}

} // namespace handover_test
