/*
 * Each fake writes into one global record or reads one global file answer, so reset() has to run
 * between runs or a later case sees the earlier one's entry. The fake entry stores its arguments
 * and then jumps to the buffer set up by entered(), abandoning the frames in between. Positions
 * come from the current fake firmware's log, so one must exist whenever a fake records.
 */
#include "handover_fakes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "decompressor/uefi_handover.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/memory.h"

namespace handover_fake {

std::jmp_buf *g_entry_return = nullptr;

namespace {

Record g_record;

FileAnswer g_files;

// The log's length is the index the next firmware call will take: 5 means calls 0 to 4 came first.
size_t call_position()
{
    return fake::FakeFirmware::current()->call_log().size();
}

} // namespace

Record &record()
{
    return g_record;
}

void files_answer_nothing()
{
    g_files = FileAnswer{};
}

void files_answer_bytes(std::vector<uint8_t> bytes)
{
    g_files = FileAnswer{EFI_SUCCESS, std::move(bytes)};
}

void files_answer_at_zero(uint32_t size)
{
    g_files = FileAnswer{EFI_SUCCESS, {}, size};
}

void files_answer_failure(EFI_STATUS status)
{
    g_files = FileAnswer{status, {}, 0};
}

const FileAnswer &file_answer()
{
    return g_files;
}

void reset()
{
    g_record = Record{};
    files_answer_nothing();
}

} // namespace handover_fake

using namespace handover_fake;

extern "C" void uefi_handover_entry(uint32_t kernel_address, const void *dtb, uint32_t dtb_size)
{
    g_record.entry = Entry{kernel_address, dtb, dtb_size, static_cast<unsigned>(call_position()),
                           g_processor_state_record ? g_processor_state_record->exit_cpsr : 0};
    // entered() clears the pointer on both of its ways out, so null means there is no live frame
    // to jump to.
    if (g_entry_return == nullptr) {
        ADD_FAILURE() << "the boot decompressor was entered outside handover_fake::entered";
        abort();
    }
    std::longjmp(*g_entry_return, 1);
}

void quiesce_pci_bridges()
{
    g_record.pci_quiesced_at.push_back(call_position());
}
