// Stops PCI devices from mastering the bus before the stub leaves boot services ("efi=disable_early_pci_dma").
// The exit from boot services runs it first, before the final memory map is taken, when
// g_quiesce_pci_before_exit is set.
#ifndef TOVAK_UEFI_STUB_PCI_SHUTDOWN_H
#define TOVAK_UEFI_STUB_PCI_SHUTDOWN_H

#include "uefi_stub/efi/types.h"

// Configuration-space fields the shutdown reads and writes, each as one 16-bit unit.
constexpr UINT32 pci_command_offset = 0x04;
constexpr UINT16 pci_command_bus_master = 0x0004;
constexpr UINT32 pci_class_offset = 0x0a;      // sub-class in the low byte, base class in the high byte
constexpr UINT16 pci_class_vga_display = 0x0300;
constexpr UINT16 pci_class_pci_bridge = 0x0604;

// Two passes over every handle with the PCI I/O protocol: first the firmware's drivers are disconnected from
// every function off bus 0 except VGA-compatible display controllers, then Bus Master Enable is cleared in the
// Command register of every PCI-to-PCI bridge on any bus. Best effort: a handle that cannot be examined is
// passed over, a failed write is reported and the next bridge treated; the caller learns nothing.
void quiesce_pci_bridges();

#endif
