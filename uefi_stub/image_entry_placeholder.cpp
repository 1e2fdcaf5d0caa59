// Stand-in for the EFI application's entry until the boot sequence lands: the image starts as a UEFI
// application and reports EFI_UNSUPPORTED to the firmware. The real entry is a strong symbol and wins.
#include <stdint.h>

extern "C" __attribute__((weak)) uint32_t uefi_image_entry(void *image_handle, void *system_table) {
    return 0x80000003u;  // EFI_UNSUPPORTED
}
