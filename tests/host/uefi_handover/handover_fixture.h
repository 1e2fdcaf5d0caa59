// The hand-over run against the fake firmware: a firmware whose ExitBootServices can find the map changed since
// it was read, device trees built with libfdt, readers of the handed-over tree and the expected console text.
#ifndef TOVAK_TESTS_HOST_UEFI_HANDOVER_HANDOVER_FIXTURE_H
#define TOVAK_TESTS_HOST_UEFI_HANDOVER_HANDOVER_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "handover_fakes.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/efi/efi.h"

namespace handover_test {

// The exit words of the processor-state record before record_processor_exit_state writes them.
constexpr uint32_t exit_words_unwritten = 0xE417E417;

// ExitBootServices finds the memory map changed (a page taken behind the stub's back) on its first
// stale_exits calls, and then answers as the fake does: EFI_INVALID_PARAMETER for the old key. Both it and
// SetVirtualAddressMap note the processor-state record's exit word as they find it. When map_after_size_query
// is not empty, the map becomes those ranges right after the first GetMemoryMap (the runtime list's size query).
class HandoverFirmware : public fake::FakeFirmware {
public:
    unsigned stale_exits = 0;
    std::vector<fake::MemoryRange> map_after_size_query;
    std::vector<uint32_t> exit_cpsr_seen;
    EFI_STATUS GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                            UINT32 *descriptor_version) override;
    EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key) override;
    EFI_STATUS SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                    EFI_MEMORY_DESCRIPTOR *map) override;
};

// A device tree made by build(tree) on an empty tree of room bytes with two-cell addresses, then packed.
std::vector<uint8_t> make_tree(const std::function<void(void *tree)> &build = {}, size_t room = 64 * 1024);

// A property of the tree as bytes, or nothing when the node or the property is missing.
std::optional<std::vector<uint8_t>> property(const void *tree, const char *path, const char *name);
std::vector<uint8_t> be32(uint32_t value);
std::vector<uint8_t> be64(uint64_t value);
std::vector<uint8_t> text_bytes(const char *text); // with its NUL

// The console text of messages as stub_log writes them: a level prefix becomes "EFI stub: ", "\n" "\r\n".
std::string console_text(const std::vector<std::string> &messages);

// Secure Boot on, as the variables of a machine with enrolled keys show it.
void enable_secure_boot(fake::FakeFirmware &fw);

// Runs build_handover_tree_and_exit on fw with the command line; true when the boot decompressor was entered,
// else *status receives what it returned.
bool run_handover(fake::FakeFirmware &fw, const char *command_line, EFI_STATUS *status = nullptr);

// The memory map of fw becomes: a runtime code region, the host-backed RAM, a runtime data region.
void map_with_runtime_regions(fake::FakeFirmware &fw);

// The host-backed RAM of fw and after it count (at most 4) runtime regions of 16 pages, 1 MiB apart from 1 MiB.
std::vector<fake::MemoryRange> ram_and_runtime_regions(const fake::FakeFirmware &fw, unsigned count);

constexpr uint32_t kernel_address = 0x40208000;

// Tests that make one firmware per case: the option flags, the fakes and the fake processor start and end
// cleared; the processor-state record of the boot's first step is processor_record_, exit words unwritten.
class HandoverCases : public ::testing::Test {
protected:
    HandoverCases();
    ~HandoverCases() override;

    // Whether the exit words hold the fake processor's CPSR and SCTLR.
    bool exit_state_recorded() const;

    handover_fake::Record &record_;
    processor_state_record processor_record_{};
};

// Tests with one firmware.
class Handover : public HandoverCases {
protected:
    bool boot(const char *command_line, EFI_STATUS *status = nullptr);

    // The tree that the boot decompressor received.
    const void *handed_tree() const;

    void map_with_runtime_regions() { handover_test::map_with_runtime_regions(fw_); }

    HandoverFirmware fw_;
};

} // namespace handover_test

#endif
