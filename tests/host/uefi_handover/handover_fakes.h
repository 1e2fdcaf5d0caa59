// Stand-ins for what the hand-over calls outside the stub's firmware interface: the boot decompressor's entry
// (which never returns: the fake records its arguments and jumps back into the test) and the PCI shutdown; and,
// in the tests that link fake_dtb_files.cpp, the "dtb=" file load, which can be told what to answer (the other
// tests load files with the stub's own loader). Each records what it was given. The processor state at exit is
// the stub's own record, filled from the host build's fake processor.
#ifndef TOVAK_TESTS_HOST_UEFI_HANDOVER_HANDOVER_FAKES_H
#define TOVAK_TESTS_HOST_UEFI_HANDOVER_HANDOVER_FAKES_H

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <vector>

#include "fake_firmware.h"
#include "uefi_stub/efi/efi.h"

namespace handover_fake {

struct Entry {
    uint32_t kernel_address;
    const void *dtb;
    uint32_t dtb_size;
    unsigned calls_before; // firmware calls made before the entry (the fake firmware's call log)
    uint32_t exit_cpsr;    // the processor-state record's exit word when the entry was called
};

// What the fakes saw during one run.
struct Record {
    std::optional<Entry> entry;
    // Positions in the fake firmware's call log at which the PCI shutdown ran.
    std::vector<size_t> pci_quiesced_at;
    unsigned file_loads = 0;
};

Record &record();

// What the "dtb=" load answers: EFI_NOT_READY with nothing (the default), the given bytes in fresh pages below
// 4 GiB with EFI_SUCCESS, size bytes in pages taken at physical address 0 (left unwritten: the host cannot
// reach them) with EFI_SUCCESS, or a failure status with nothing.
void files_answer_nothing();
void files_answer_bytes(std::vector<uint8_t> bytes);
void files_answer_at_zero(uint32_t size);
void files_answer_failure(EFI_STATUS status);

// What the fake file load is to answer.
struct FileAnswer {
    EFI_STATUS status = EFI_NOT_READY;
    std::vector<uint8_t> bytes;
    uint32_t size_at_zero = 0; // not 0: the pages are taken at address 0
};
const FileAnswer &file_answer();

// Resets the record and the file answer.
void reset();

// The jump target of the fake entry.
extern std::jmp_buf *g_entry_return;

// Runs f(), which ends in the hand-over or returns. True when the boot decompressor was entered.
template <typename F> bool entered(F &&f)
{
    std::jmp_buf target;
    g_entry_return = &target;
    if (setjmp(target) != 0) {
        g_entry_return = nullptr;
        return true;
    }
    f();
    g_entry_return = nullptr;
    return false;
}

} // namespace handover_fake

#endif
