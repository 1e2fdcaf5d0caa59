#include "uefi_stub/pci_shutdown.h"

#include "uefi_stub/console.h"
#include "uefi_stub/efi/efi.h"
#include "uefi_stub/firmware.h"

namespace {

bool read_config_word(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, UINT16 *value)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    EFI_PCI_IO_PROTOCOL *pci = nullptr;
    if (boot_services()->HandleProtocol(handle, &guid, reinterpret_cast<VOID **>(&pci)) != EFI_SUCCESS)
        return nullptr;
    return pci;
}

// Pass 1: functions behind a bridge lose their drivers before the bridge stops forwarding their cycles. Bus 0
// and VGA-compatible display controllers (the console may still be on one) keep theirs.
void disconnect_drivers(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
        return;
    UINT16 class_word = 0;
    if (!read_config_word(pci, pci_class_offset, &class_word) || class_word == pci_class_vga_display)
        return;
    boot_services()->DisconnectController(handle, nullptr, nullptr);
}

// Pass 2: a PCI-to-PCI bridge with Bus Master Enable set gets it cleared, its other Command bits kept.
void stop_bridge_bus_mastering(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINT16 class_word = 0;
    if (!read_config_word(pci, pci_class_offset, &class_word) || class_word != pci_class_pci_bridge)
        return;
    UINT16 command = 0;
    if (!read_config_word(pci, pci_command_offset, &command) || (command & pci_command_bus_master) == 0)
        return;
    command = static_cast<UINT16>(command & ~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command) != EFI_SUCCESS)
        stub_log(LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void quiesce_pci_bridges()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    UINTN size = 0;
    EFI_STATUS status = bs->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_log(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    EFI_HANDLE *pci_handle = nullptr;
    if (bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<VOID **>(&pci_handle)) != EFI_SUCCESS) {
        stub_log(LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    // The second call reports the bytes it filled; only those handles are walked.
    if (bs->LocateHandle(ByProtocol, &guid, nullptr, &size, pci_handle) != EFI_SUCCESS) {
        stub_log(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        bs->FreePool(pci_handle);
        return;
    }

    const UINTN count = size / sizeof(EFI_HANDLE);
    for (UINTN i = 0; i < count; ++i)
        disconnect_drivers(pci_handle[i]);
    for (UINTN i = 0; i < count; ++i)
        stop_bridge_bus_mastering(pci_handle[i]);
    bs->FreePool(pci_handle);
}
