// The boot decompressor's decoding runtime: the driver that decodes the payload into place, the single-call
// wrapper over the XZ decoder, the CRC-32 table the decoder reads, the message step and the fatal halts. The bump
// heap (heap_alloc, heap_release) and crc32_table_address are declared in xz/xz_env.h, where the decoder sees
// them.
//
// Everything here follows the ordinary ARM procedure-call standard. It runs after the start code has moved
// link_address_table by the load offset and cleared zero_area; it reaches its globals, the payload bounds and
// halt_with_message only through link_address_table (runtime_layout.h). Nothing reports a failure upward: every
// failure ends in halt_with_message.
#ifndef TOVAK_DECOMPRESSOR_PAYLOAD_RUNTIME_H
#define TOVAK_DECOMPRESSOR_PAYLOAD_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "xz/xz.h"
#include "xz/xz_env.h"

#ifdef __cplusplus
extern "C" {
#endif

// Decodes the payload (bounds from link_address_table) to output and returns 0; halts on any failure. Records
// output, the heap bounds [heap_begin, heap_limit) and machine in zero_area first. Prints "Uncompressing
// Tovak..." before and " done, booting the kernel.\n" after the decoding.
int32_t unpack_payload(uintptr_t output, uintptr_t heap_begin, uintptr_t heap_limit, uint32_t machine);

// Decodes the XZ stream at in (in_size bytes may be read; bytes after the stream footer are not looked at) to
// out, with no bound on the output. Returns 0, or -1 after calling error_callback exactly once with the message
// of xz_result_message. Fills the CRC-32 table first; the heap holds no block of the decoder's afterwards.
int32_t xz_decompress_buffer(const uint8_t *in, size_t in_size, uint8_t *out, void (*error_callback)(const char *));

// The message for a decoder result, NULL for XZ_STREAM_END. Every other value, known or not, has a message.
const char *xz_result_message(enum xz_ret result);

// Fills the CRC-32 table (reflected polynomial 0xEDB88320) that crc32_table_address() gives.
void crc32_table_fill(void);

// Hands each byte of the NUL-terminated text, in order and without the terminator, to put_char_hook.
void put_message(const char *text);

// Per-character output. Empty in the shipped image, so messages reach no device. A plain (weak) function: a
// build that wants the messages, a test image sending them to a UART for instance, links its own.
void put_char_hook(char c);

// Passes "\n\n", message and "\n\n -- System halted" to put_message, then stops the processor for good.
__attribute__((noreturn)) void halt_with_message(const char *message);

// "Attempting division by 0!" (the integer division routine's zero divisor; declared in support/udiv.h too).
__attribute__((noreturn)) void division_by_zero_halt(void);

// "detected buffer overflow" (the device-tree library's string-length guard, support/string_guard.h, which
// declares it too); routine_name is ignored.
__attribute__((noreturn)) void buffer_overflow_halt(const char *routine_name);

#ifdef __cplusplus
}
#endif

#endif
