#include "uefi_stub/kernel_region.h"

#include "image/boot_image_format.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/memory.h"

static_assert(kernel_reservation_offset < kernel_address_offset);
static_assert(kernel_region_allocation == kernel_region_reservation + kernel_base_alignment);
// The largest kernel an image may carry is what the reservation holds from kernel_address on.
static_assert(KERNEL_SIZE_LIMIT == kernel_reservation_offset + kernel_region_reservation - kernel_address_offset);
static_assert(KERNEL_ADDRESS_OFFSET == kernel_address_offset);

EFI_STATUS reserve_kernel_region(uint32_t *kernel_address, uint32_t *image_size, uint32_t *reserve_addr,
                                 uint32_t *reserve_size)
{
    uint32_t alloc = 0;
    EFI_STATUS status = allocate_lowest_fit(kernel_region_allocation, EFI_PAGE_SIZE, &alloc, 0);
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    uint32_t offset = alloc & (kernel_base_alignment - 1);
    uint32_t kernel_base;
    if (offset <= kernel_reservation_offset) {
        kernel_base = alloc - offset;
    } else {
        kernel_base = alloc - offset + kernel_base_alignment;
        stub_log(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", (unsigned long)alloc,
                 (unsigned long)kernel_base);
    }
    uint32_t reserve = kernel_base + kernel_reservation_offset;

    // Give back what lies around the kept 32 MiB: below it (nothing when it starts at the allocation) and above
    // it (2 MiB less what was given back below). A refusal leaves those pages allocated and changes nothing here.
    EFI_BOOT_SERVICES *bs = boot_services();
    if (reserve > alloc)
        bs->FreePages(alloc, (reserve - alloc) / EFI_PAGE_SIZE);
    uint32_t tail = reserve + kernel_region_reservation;
    bs->FreePages(tail, (alloc + kernel_region_allocation - tail) / EFI_PAGE_SIZE);

    *kernel_address = kernel_base + kernel_address_offset;
    *image_size = 0;
    *reserve_addr = reserve;
    *reserve_size = kernel_region_reservation;
    stub_log(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", (unsigned long)*kernel_address,
             (unsigned long)reserve);
    return EFI_SUCCESS;
}
