// The whole firmware interface in one include: base types, status codes, tables and every protocol header.
#ifndef TOVAK_UEFI_STUB_EFI_EFI_H
#define TOVAK_UEFI_STUB_EFI_EFI_H

#include "uefi_stub/efi/boot_services.h"
#include "uefi_stub/efi/configuration_tables.h"
#include "uefi_stub/efi/device_path.h"
#include "uefi_stub/efi/device_path_from_text.h"
#include "uefi_stub/efi/file.h"
#include "uefi_stub/efi/graphics_output.h"
#include "uefi_stub/efi/load_file2.h"
#include "uefi_stub/efi/loaded_image.h"
#include "uefi_stub/efi/memory.h"
#include "uefi_stub/efi/memory_attribute.h"
#include "uefi_stub/efi/pci_io.h"
#include "uefi_stub/efi/rng.h"
#include "uefi_stub/efi/runtime_services.h"
#include "uefi_stub/efi/simple_file_system.h"
#include "uefi_stub/efi/simple_text_input.h"
#include "uefi_stub/efi/simple_text_output.h"
#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/system_table.h"
#include "uefi_stub/efi/tcg2.h"
#include "uefi_stub/efi/types.h"

#endif
