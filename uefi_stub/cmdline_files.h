// Files named on the command line: every value of a file option ("initrd=", "dtb=") in the image's raw UTF-16
// load options names one file, and the files are loaded back to back into one block of pages.
//
// A value is either the text of a device path whose remaining node, after the device that carries a simple file
// system, is a file path ("VenHw(...)/\boot\initrd.img"), or a path on the volume that the image itself was
// loaded from ("\boot\initrd.img", "boot/initrd.img": leading separators are dropped, slashes become
// backslashes). The option is found at every unit position of the options, also at the end of a longer word;
// a value ends at a space, line feed or NUL, or after 255 units (the rest is searched like any other text).
#ifndef TOVAK_UEFI_STUB_CMDLINE_FILES_H
#define TOVAK_UEFI_STUB_CMDLINE_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "uefi_stub/efi/efi.h"

// Units of a file name, its terminator included, that one value or file-path node can yield.
constexpr uint32_t file_name_units = 256;

// The record handed to GetInfo: the fixed fields of EFI_FILE_INFO, then room for a name of 255 units and its NUL.
// Its name part doubles as the buffer in which the name of the file to open is put together.
struct file_info_buffer {
    EFI_ALIGN64 uint8_t fixed[EFI_FILE_INFO_FIXED_SIZE];
    CHAR16 name[file_name_units];
};
static_assert(sizeof(file_info_buffer) == 592);
static_assert(offsetof(file_info_buffer, name) == offsetof(EFI_FILE_INFO, FileName));
static_assert(alignof(file_info_buffer) == 8);

// The firmware's text-to-device-path converter: NULL at load, set by the first lookup that succeeds and kept
// for the rest of the boot (the "dtb=" load reuses what the "initrd=" load found).
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *g_path_from_text_protocol __attribute__((visibility("hidden")));

// Called once per load, before the scan, with the addresses of the loader's own copies of LoadOptions and
// LoadOptionsSize (bytes); it may replace either. It does nothing in this system.
void adjust_load_options_hook(const void **options, uint32_t *size);

// Loads every file that the option names, in the order named, into one block of EfiLoaderData pages below the
// limits (below soft_limit first when it is lower than hard_limit, and below hard_limit only when that fails
// with EFI_OUT_OF_RESOURCES). option is the UTF-16 name with its equals sign, option_bytes its length in bytes
// (u"initrd=", 14). The block holds exactly ceil(total / 4096) pages; the caller owns it and releases it with
// free_page_block(*size, *address).
//   EFI_SUCCESS       at least one byte was loaded; *address and *size give the block and the total.
//   EFI_NOT_READY     the option does not occur or names only empty files, or loaded_image is NULL (no options
//                     to scan); *address = *size = 0.
//   EFI_INVALID_PARAMETER  address, size or option is NULL; nothing at all is done.
//   any other status  the failing step's (its message printed); every page taken is released and the outputs
//                     are left as they were.
EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                      uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t *address, uint32_t *size);

#endif
