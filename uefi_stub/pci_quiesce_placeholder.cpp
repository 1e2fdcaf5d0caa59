// Stand-in for the PCI bus-mastering shutdown until it is part of the stub: with "disable_early_pci_dma" the
// exit runs this step, which leaves every PCI device as the firmware set it. The real shutdown replaces this
// file.
#include "uefi_stub/exit_boot.h"

void quiesce_pci_bridges()
{
}
