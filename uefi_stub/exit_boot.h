// The exit from boot services, the virtual mapping of the runtime services and the hand-over to the boot
// decompressor: the end of the UEFI stub's life under the firmware.
//
// Before the hand-over tree is built, alloc_runtime_list_buffer takes the buffer that will receive the runtime
// descriptors (unless g_no_virtual_map is set). After the tree is packed, exit_boot_services_with_map takes the
// final memory map (installed as the boot-memory-map configuration table), lets on_final_memory_map give the
// runtime regions their virtual addresses and write the map's values into /chosen, and calls ExitBootServices,
// once more after a stale map key. Then hand_over_to_decompressor maps the runtime services, records the
// processor state at exit and enters the boot decompressor; it never returns.
//
// From the first call of ExitBootServices on, nothing here releases memory: after a successful exit the final
// map, the runtime list and the tree are the kernel's.
#ifndef TOVAK_UEFI_STUB_EXIT_BOOT_H
#define TOVAK_UEFI_STUB_EXIT_BOOT_H

#include <stddef.h>
#include <stdint.h>

#include "uefi_stub/efi/efi.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/pci_shutdown.h"  // quiesce_pci_bridges, run first when g_quiesce_pci_before_exit is set

// The four /chosen properties that carry the final memory map to the kernel: the hand-over tree writes them as
// placeholders of their final sizes, and patch_chosen_memory_map overwrites them in place.
namespace uefi_chosen_properties {
// 8 bytes: the address of the first descriptor of the final memory map, big-endian 64-bit (upper half zero).
constexpr const char mmap_start[] = "tovak,uefi-mmap-start";
// 4 bytes each, big-endian: the bytes of descriptors in the final map, the descriptor size and version.
constexpr const char mmap_size[] = "tovak,uefi-mmap-size";
constexpr const char mmap_desc_size[] = "tovak,uefi-mmap-desc-size";
constexpr const char mmap_desc_ver[] = "tovak,uefi-mmap-desc-ver";
} // namespace uefi_chosen_properties

// A big-endian 32-bit word, read a byte at a time (a tree need not be word aligned): the totalsize of a device
// tree is load_be32(tree + 4).
inline uint32_t load_be32(const void *address)
{
    const auto *b = static_cast<const uint8_t *>(address);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// Stores value as a big-endian 32-bit word (a device-tree cell), a byte at a time.
inline void store_be32(uint8_t *out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// What the hand-over passes to the exit step and through it to the callback (the stub's own record; the kernel
// never sees it).
struct exit_boot_context {
    memory_map_record *memory_map; // the final map; set by the callback on every call
    uint8_t *runtime_list;         // runtime_descriptor_list; NULL while g_no_virtual_map is set
    uint32_t runtime_count;        // descriptors in the runtime list; reset by the callback on every call
    void *tree;                    // the hand-over device tree
    uint32_t runtime_list_size;    // bytes of room in the runtime list
};


// Hidden, so that the callback's address is taken relative to the code (no GOT entry, which would need a
// relocation).
#pragma GCC visibility push(hidden)

// The callback that exit_boot_services_with_map runs on every final memory map before ExitBootServices.
using final_memory_map_callback = EFI_STATUS (*)(memory_map_record *map, exit_boot_context *context);

// Where the runtime services' virtual addresses begin (512 MiB); they are handed out upward from here.
constexpr uint64_t runtime_virtual_base = 0x20000000;

// Takes a pool buffer (EfiLoaderData) as large as the memory map is now, for the runtime descriptors of the final
// map. *list and *size receive the buffer and its size, *desc_size and *desc_ver the descriptor size and version
// that SetVirtualAddressMap will be given. A size query that does not answer EFI_BUFFER_TOO_SMALL gives
// EFI_LOAD_ERROR; a failed allocation its own status. The outputs are written only on success.
EFI_STATUS alloc_runtime_list_buffer(uint8_t **list, uint32_t *size, uint32_t *desc_size, uint32_t *desc_ver);

// Turns PCI bus mastering off first when the options ask for it, takes the final memory map (installed as a
// configuration table), runs callback on it and calls ExitBootServices with its key. On EFI_INVALID_PARAMETER
// (a stale key) it refills the same record, runs the callback again and calls ExitBootServices once more.
// Returns 0 when boot services are exited, else the failing status; g_exit_boot_services_called tells whether
// ExitBootServices was reached. Only a failure of the first callback releases the record (removed from the
// configuration tables first); after any call of ExitBootServices the record stays allocated and installed.
EFI_STATUS exit_boot_services_with_map(EFI_HANDLE image_handle, exit_boot_context *context,
                                       final_memory_map_callback callback);

// The callback of the hand-over: keeps the record in the context, gives the runtime regions their virtual
// addresses (assign_runtime_virtual_addresses) and patches the map's values into the tree's /chosen. Returns 0,
// the failure of assign_runtime_virtual_addresses (the runtime list too small, a descriptor size too small), or
// EFI_LOAD_ERROR when the tree cannot be patched.
EFI_STATUS on_final_memory_map(memory_map_record *map, exit_boot_context *context);

// Walks the whole descriptors in map_size bytes at desc_size strides. Every EFI_MEMORY_RUNTIME descriptor gets
// VirtualStart = PhysicalStart; unless g_no_virtual_map is set it then gets the next free address of the virtual
// window from runtime_virtual_base (2 MiB aligned for a 2 MiB aligned region of at least 2 MiB, else 64 KiB
// aligned; the offset within its 64 KiB block kept) and is copied whole into the next slot of list, counted in
// *count (set to 0 first). EFI_BUFFER_TOO_SMALL when the next copy would pass list_size bytes;
// EFI_INVALID_PARAMETER, with nothing done, for a descriptor size below that of EFI_MEMORY_DESCRIPTOR.
EFI_STATUS assign_runtime_virtual_addresses(uint8_t *descriptors, uint32_t map_size, uint32_t desc_size,
                                            uint8_t *list, uint32_t list_size, uint32_t *count);

// Writes the final map's values over the four memory-map placeholders of the tree's /chosen, in place:
// "tovak,uefi-mmap-start" (the address of the first descriptor), "-size", "-desc-size", "-desc-ver".
// EFI_LOAD_ERROR when /chosen or a placeholder of the right length is missing (later values stay unpatched).
EFI_STATUS patch_chosen_memory_map(void *tree, const memory_map_record *map);

// After a successful exit: SetVirtualAddressMap with the runtime list (unless g_no_virtual_map is set; when it
// fails, every runtime descriptor of the final map gets VirtualStart all ones and the boot goes on), the
// processor state at exit, then uefi_handover_entry(kernel_address, tree, the tree's totalsize). Prints nothing.
[[noreturn]] void hand_over_to_decompressor(const exit_boot_context *context, uint32_t desc_size,
                                            uint32_t desc_ver, uint32_t kernel_address);

#pragma GCC visibility pop

#endif
