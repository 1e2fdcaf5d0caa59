// The "dtb=" step of the hand-over tree: the files that the "dtb=" options name, anywhere below 4 GiB.
#include "uefi_stub/cmdline_files.h"
#include "uefi_stub/handover_tree.h"

EFI_STATUS load_device_tree_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *address, uint32_t *size)
{
    return load_files_named_by_option(loaded_image, u"dtb=", 8, 0xFFFFFFFFu, 0xFFFFFFFFu, address, size);
}
