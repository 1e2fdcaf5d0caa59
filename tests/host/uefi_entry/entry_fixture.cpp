#include "entry_fixture.h"

#include <sstream>

#include "stub_globals.h"

#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/display_info.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/processor_access.h"
#include "uefi_stub/stub_options.h"

handover_record g_handover;

EFI_STATUS build_handover_tree_and_exit(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        uint32_t kernel_address, const char *command_line)
{
    ++g_handover.calls;
    g_handover.image_handle = image_handle;
    g_handover.loaded_image = loaded_image;
    g_handover.kernel_address = kernel_address;
    g_handover.command_line = command_line == nullptr ? "(null)" : command_line;
    g_handover.display_info_present = find_configuration_table(display_info_config_table_guid) != nullptr;
    // A test compares this with the final log size to prove that no service was called after the
    // hand-over.
    g_handover.calls_before = fake::FakeFirmware::current()->call_log().size();
    if (g_handover.exit_called)
        g_exit_boot_services_called = 1;
    return g_handover.result;
}

namespace {
void reset_stub_globals()
{
    fake::reset_stub_globals();
    g_handover = handover_record{};
}
}  // namespace

stub_globals_reset::stub_globals_reset()
{
    reset_stub_globals();
}

stub_globals_reset::~stub_globals_reset()
{
    reset_stub_globals();
}

void place_loaded_image(fake::FakeFirmware &fw)
{
    // The image's own pages, taken as the firmware's loader would, above the room for the kernel region.
    EFI_PHYSICAL_ADDRESS base = fw.host_ram_base() + loaded_image_offset;
    // Called as a member, past the table slot, so an injected AllocatePages failure cannot hit it
    // and the stub's first call still counts as 1.
    fw.AllocatePages(AllocateAddress, EfiLoaderCode, loaded_image_pages, &base);
    fw.loaded_image().ImageBase = reinterpret_cast<void *>(static_cast<uintptr_t>(base));
    fw.loaded_image().ImageSize = loaded_image_size;
}

std::string held_by_stub(const fake::FakeFirmware &fw)
{
    std::ostringstream out;
    UINTN pool_bytes = 0;
    for (const fake::PoolBlock &block : fw.pool_blocks())
        pool_bytes += block.size;
    // The image's pages are taken off as unsigned numbers, so place_loaded_image() must have run
    // before.
    out << "pool " << fw.pool_blocks().size() << " blocks, " << pool_bytes << " bytes; pages "
        << fw.allocated_pages() - loaded_image_pages;
    return out.str();
}
