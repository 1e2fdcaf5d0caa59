// The "dtb=" step of the hand-over tree: the files that the "dtb=" options name, below 4 GiB. A step of its own,
// so that the hand-over's tests can stand in for the file loader.
#include "uefi_stub/cmdline_files.h"
#include "uefi_stub/handover_tree.h"

EFI_STATUS load_device_tree_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *address, uint32_t *size)
{
    static constexpr CHAR16 option[] = u"dtb=";
    return load_files_named_by_option(loaded_image, option, sizeof option - sizeof option[0], 0xFFFFFFFFu,
                                      0xFFFFFFFFu, address, size);
}
