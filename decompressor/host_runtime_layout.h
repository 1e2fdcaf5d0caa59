// Host programs (tests, tools, benchmarks, fuzzers) that link the decoding runtime have no image around it: this
// points link_address_table at the program's own zero_area and heap, as the start code does in the image, so
// that the real heap_alloc, heap_release and CRC-32 table serve the decoder.
//
//     static host_runtime runtime;          // zero_area and a 64 KiB heap, installed
//     runtime.install();                    // again, e.g. at the start of each test: everything back to zero
//     runtime.install(payload, size);       // also the payload bounds that unpack_payload decodes
//
// or, over storage of the program's own: install_host_runtime_layout(zero, heap, heap_size, payload, size).
#ifndef TOVAK_DECOMPRESSOR_HOST_RUNTIME_LAYOUT_H
#define TOVAK_DECOMPRESSOR_HOST_RUNTIME_LAYOUT_H

#if !defined(TOVAK_HOST)
#error "host_runtime_layout.h is for host programs; the image writes link_address_table in its data section"
#endif

#include "decompressor/payload_runtime.h"
#include "decompressor/runtime_layout.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Clears zero, points every word of link_address_table at it, at payload [payload, payload + payload_size) and
// at halt_with_message, gives the heap [heap, heap + heap_size) (as unpack_payload would) and fills the CRC-32
// table, so that the decoder can also be driven directly.
inline void install_host_runtime_layout(zero_area_layout &zero, void *heap, std::size_t heap_size,
                                        const void *payload = nullptr, std::size_t payload_size = 0)
{
    std::memset(&zero, 0, sizeof zero);
    const auto at = [](const void *p) { return reinterpret_cast<uintptr_t>(p); };
    const auto *payload_bytes = static_cast<const unsigned char *>(payload);
    link_address_table[LINK_PAYLOAD_END] = payload_bytes ? at(payload_bytes + payload_size) : 0;
    link_address_table[LINK_HEAP_NEXT] = at(&zero.heap_next);
    link_address_table[LINK_PAYLOAD_START] = at(payload_bytes);
    link_address_table[LINK_HEAP_LIVE_BLOCKS] = at(&zero.heap_live_blocks);
    link_address_table[LINK_CRC32_TABLE] = at(zero.crc32_table);
    link_address_table[LINK_HEAP_END] = at(&zero.heap_end);
    link_address_table[LINK_HALT_WITH_MESSAGE] = reinterpret_cast<uintptr_t>(&halt_with_message);
    link_address_table[LINK_OUTPUT_ADDRESS] = at(&zero.output_address);
    link_address_table[LINK_MACHINE_NUMBER] = at(&zero.machine_number);
    link_address_table[LINK_HEAP_START] = at(&zero.heap_start);
    zero.heap_start = at(heap);
    zero.heap_end = at(heap) + heap_size;
    crc32_table_fill();
}

// A zero_area and a heap of heap_size (64 KiB) bytes of the program's own. Large: make it static or new it.
struct host_runtime {
    zero_area_layout zero;
    alignas(8) unsigned char heap[DECOMPRESSOR_HEAP_SIZE];

    host_runtime() { install(); }
    void install(const void *payload = nullptr, std::size_t payload_size = 0)
    {
        install_host_runtime_layout(zero, heap, sizeof heap, payload, payload_size);
    }
};

#endif
