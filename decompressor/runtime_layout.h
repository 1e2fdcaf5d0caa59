// Where the boot decompressor's decoding runtime finds its data.
//
// `link_address_table` is ten words at the start of the image's writable data. The image holds the link address
// of each item; the start code adds the load offset to every word before any routine that reads the table runs.
// The decoding runtime (unpack_payload, the heap, the CRC-32 table, the halts) reaches the payload bounds, the
// halt routine and every global of its own only through these words, by their fixed places below.
//
// `zero_area` holds those globals. It lies directly after the image's loaded data, is not stored in the file,
// and the start code clears it before unpack_payload runs; its order is part of the image layout.
//
// The word indices and zero_area offsets are plain #defines so that the image's assembly and linker script can
// use them too; the rest is C++.
#ifndef TOVAK_DECOMPRESSOR_RUNTIME_LAYOUT_H
#define TOVAK_DECOMPRESSOR_RUNTIME_LAYOUT_H

// ---- link_address_table: word index of each item --------------------------------------------------------------
#define LINK_PAYLOAD_END 0       // first byte after the payload's size word
#define LINK_HEAP_NEXT 1         // zero_area.heap_next
#define LINK_PAYLOAD_START 2     // first byte of the payload's XZ stream
#define LINK_HEAP_LIVE_BLOCKS 3  // zero_area.heap_live_blocks
#define LINK_CRC32_TABLE 4       // zero_area.crc32_table
#define LINK_HEAP_END 5          // zero_area.heap_end
#define LINK_HALT_WITH_MESSAGE 6 // halt_with_message
#define LINK_OUTPUT_ADDRESS 7    // zero_area.output_address
#define LINK_MACHINE_NUMBER 8    // zero_area.machine_number
#define LINK_HEAP_START 9        // zero_area.heap_start
#define LINK_ADDRESS_WORDS 10

// ---- zero_area in the 32-bit image: byte offset of each field ---------------------------------------------------
#define ZERO_AREA_HEAP_END 0
#define ZERO_AREA_HEAP_START 4
#define ZERO_AREA_OUTPUT_ADDRESS 8
#define ZERO_AREA_MACHINE_NUMBER 12
#define ZERO_AREA_CRC32_TABLE 16
#define ZERO_AREA_HEAP_LIVE_BLOCKS 1040
#define ZERO_AREA_HEAP_NEXT 1044
#define ZERO_AREA_SIZE 1048

#define CRC32_TABLE_ENTRIES 256
#define DECOMPRESSOR_HEAP_SIZE 0x10000  // heap_size: the 64 KiB above the top of the boot stack

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

// The globals of the decoding runtime, in their image order. Addresses are uintptr_t: 32 bits in the image and
// in the 32-bit host build, 64 bits in the native build that host tools and benchmarks use.
struct zero_area_layout {
    uintptr_t heap_end;          // first byte past the heap
    uintptr_t heap_start;        // first byte of the heap
    uintptr_t output_address;    // where the kernel is decoded; recorded, read by nothing
    uint32_t machine_number;     // the boot loader's machine number; recorded, read by nothing
    uint32_t crc32_table[CRC32_TABLE_ENTRIES];  // filled before each decoding run
    int32_t heap_live_blocks;    // blocks handed out and not yet returned
    uintptr_t heap_next;         // bump pointer before alignment; 0: no block carved yet, start at heap_start
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zero_area_layout) == ZERO_AREA_SIZE, "zero_area is 1048 bytes in the image");
static_assert(offsetof(zero_area_layout, heap_end) == ZERO_AREA_HEAP_END);
static_assert(offsetof(zero_area_layout, heap_start) == ZERO_AREA_HEAP_START);
static_assert(offsetof(zero_area_layout, output_address) == ZERO_AREA_OUTPUT_ADDRESS);
static_assert(offsetof(zero_area_layout, machine_number) == ZERO_AREA_MACHINE_NUMBER);
static_assert(offsetof(zero_area_layout, crc32_table) == ZERO_AREA_CRC32_TABLE);
static_assert(offsetof(zero_area_layout, heap_live_blocks) == ZERO_AREA_HEAP_LIVE_BLOCKS);
static_assert(offsetof(zero_area_layout, heap_next) == ZERO_AREA_HEAP_NEXT);
#endif

extern "C" {
// In the image: written by the image's data section, moved by the start code. On the host: filled by the program
// (see host_runtime_layout.h).
extern uintptr_t link_address_table[LINK_ADDRESS_WORDS] __attribute__((visibility("hidden")));

#if defined(TOVAK_TARGET)
// The image's zero_area object, in section ".zero_area", which the linker script places after the loaded data.
extern zero_area_layout zero_area __attribute__((visibility("hidden")));
#endif
}

// The run-time address held in one word of link_address_table, as a pointer to T.
template <typename T>
inline T *link_address(unsigned word)
{
    return reinterpret_cast<T *>(link_address_table[word]);
}

#endif  // __ASSEMBLER__

#endif  // TOVAK_DECOMPRESSOR_RUNTIME_LAYOUT_H
