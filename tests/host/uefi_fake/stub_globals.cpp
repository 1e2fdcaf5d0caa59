#include "stub_globals.h"

#include "uefi_stub/cmdline_files.h"
#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/graphics_request.h"
#include "uefi_stub/processor_access.h"
#include "uefi_stub/stub_options.h"

namespace fake {

void reset_stub_globals()
{
    g_console_log_level = console_log_level_default;
    g_no_initrd = 0;
    g_no_virtual_map = 0;
    g_quiesce_pci_before_exit = 0;
    g_no_chunk = 0;
    g_efi_option_flag0 = 0;
    g_graphics_request = {};
    g_path_from_text_protocol = nullptr;
    g_processor_state_record = nullptr;
    g_exit_boot_services_called = 0;
    reset_fake_processor();
}

} // namespace fake
