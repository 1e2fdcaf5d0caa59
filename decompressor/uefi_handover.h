// The boot decompressor's entry for the UEFI road: the UEFI stub's very last call, after boot services have
// been exited, the runtime services mapped and the exit state recorded.
//
// uefi_handover_entry(kernel_address, dtb, dtb_size) cleans its own code stretch and the device tree from the
// caches, deals with HYP mode, takes the image's own stack and joins the start code at the link-address fix-up;
// from there the payload is decoded to kernel_address and the kernel is entered with r0 = 0, r1 = 0xFFFFFFFF,
// r2 = dtb. It never returns and uses neither the caller's stack nor its return address.
//
//   kernel_address  where the kernel is decoded and entered: the reserved 2 MiB-aligned base + 0x8000
//   dtb             the device tree built for the kernel (its header's totalsize is dtb_size)
//   dtb_size        the device tree's total size in bytes
//
// In the image it is assembly (decompressor/uefi_handover_entry.S). The host build has no such entry: a host
// test that reaches the hand-over links a fake of its own (the fake processor of the UEFI tests records the
// three arguments and unwinds).
#ifndef TOVAK_DECOMPRESSOR_UEFI_HANDOVER_H
#define TOVAK_DECOMPRESSOR_UEFI_HANDOVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void uefi_handover_entry(uint32_t kernel_address, const void *dtb, uint32_t dtb_size);

#ifdef __cplusplus
}
#endif

#endif  // TOVAK_DECOMPRESSOR_UEFI_HANDOVER_H
