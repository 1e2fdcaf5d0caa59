// The UEFI boot stub's own options, read from the command line into global flags that later steps consult.
//
//   quiet                  g_console_log_level = 4
//   noinitrd               g_no_initrd = 1
//   nokaslr                g_no_address_randomisation = 1 (nothing reads it)
//   efi=LIST               items "nochunk", "novamap", "disable_early_pci_dma", "no_disable_early_pci_dma",
//                          "debug" (g_console_log_level = 10)
//   video=efifb:ITEMS      the graphics mode request (graphics_request.h)
//   --                     ends the options
//
// Names and items are case-sensitive; anything else is ignored. The command line itself is not changed: the
// kernel receives it whole.
#ifndef TOVAK_UEFI_STUB_STUB_OPTIONS_H
#define TOVAK_UEFI_STUB_STUB_OPTIONS_H

#include "uefi_stub/efi/status.h"

#include <stdint.h>

// Each flag is 0 or 1. g_console_log_level, the other option, belongs to the message printer (console.h).
// Hidden, so that the image reaches them relative to its code.
#pragma GCC visibility push(hidden)
extern uint8_t g_no_initrd;                 // 0 at load: the initial RAM disk is loaded
extern uint8_t g_no_virtual_map;            // 0 at load; also set when the firmware cannot map runtime services
extern uint8_t g_quiesce_pci_before_exit;   // 0 at load: PCI bus mastering is left alone at the exit
extern uint8_t g_no_address_randomisation;  // 1 at load
extern uint8_t g_no_chunk;                  // 0 at load; each efi option sets it from its "nochunk" item
extern uint8_t g_efi_option_flag0;          // 0 at load; each efi option clears it
#pragma GCC visibility pop

// Parses line (NULL: nothing to do) on a private pool copy of at most its first 1023 bytes and sets the flags,
// later options overriding earlier ones. Returns EFI_SUCCESS, or the status of the failed pool allocation, with
// nothing printed.
EFI_STATUS parse_stub_options(const char *line);

// 1 when g_efi_option_flag0 is 0, else 0.
int efi_option_flag0_is_clear();

#endif
