// Stand-in for the device-tree hand-over and exit until they land: the boot sequence then ends with
// EFI_UNSUPPORTED, after every table before the hand-over was made. Weak, and in a file that sorts after
// handover_tree.cpp, so that the real one is the archive member the link takes.
#include "uefi_stub/handover_tree.h"

__attribute__((weak)) EFI_STATUS build_handover_tree_and_exit(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *, uint32_t,
                                                              const char *)
{
    return EFI_UNSUPPORTED;
}
