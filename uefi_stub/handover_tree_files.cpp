// The "dtb=" step of the hand-over tree. The loader of files named on the command line is not part of the stub
// yet, so this step finds no file and the tree comes from the firmware or is generated. When the loader lands,
// this becomes load_files_named_by_option(loaded_image, u"dtb=", 8, 0xFFFFFFFF, 0xFFFFFFFF, address, size).
#include "uefi_stub/handover_tree.h"

EFI_STATUS load_device_tree_files(EFI_LOADED_IMAGE_PROTOCOL *, uint32_t *address, uint32_t *size)
{
    *address = 0;
    *size = 0;
    return EFI_NOT_READY;
}
