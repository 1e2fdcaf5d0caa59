// unpack_payload: the decoding driver that the start code calls once per boot, on both roads.
#include "decompressor/payload_runtime.h"
#include "decompressor/runtime_layout.h"

extern "C" int32_t unpack_payload(uintptr_t output, uintptr_t heap_begin, uintptr_t heap_limit, uint32_t machine)
{
    *link_address<uintptr_t>(LINK_OUTPUT_ADDRESS) = output;
    *link_address<uintptr_t>(LINK_HEAP_START) = heap_begin;
    *link_address<uintptr_t>(LINK_HEAP_END) = heap_limit;
    *link_address<uint32_t>(LINK_MACHINE_NUMBER) = machine;

    put_message("Uncompressing Tovak...");

    // The length runs to the end of the size word behind the stream; the decoder stops at the stream footer.
    const uintptr_t payload_start = link_address_table[LINK_PAYLOAD_START];
    const uintptr_t payload_end = link_address_table[LINK_PAYLOAD_END];
    auto *halt = reinterpret_cast<void (*)(const char *)>(link_address_table[LINK_HALT_WITH_MESSAGE]);
    const int32_t result = xz_decompress_buffer(reinterpret_cast<const uint8_t *>(payload_start),
                                                payload_end - payload_start, reinterpret_cast<uint8_t *>(output), halt);
    if (result != 0)
        halt_with_message("decompressor returned an error");

    put_message(" done, booting the kernel.\n");
    return 0;
}
