// The boot decompressor's per-character output: nothing. Weak, so that a build which wants its messages (a test
// image writing to a UART, a host test keeping a transcript) links its own.
#include "decompressor/payload_runtime.h"

extern "C" __attribute__((weak)) void put_char_hook(char)
{
}
