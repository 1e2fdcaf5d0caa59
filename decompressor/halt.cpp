// The message step and the fatal halts: every failure of the boot decompressor, of the device-tree library's
// guards and of the integer division routine ends in halt_with_message.
#include "decompressor/payload_runtime.h"
#include "decompressor/processor_halt.h"
#include "support/udiv.h"

extern "C" void put_message(const char *text)
{
    for (const char *p = text; *p != '\0'; ++p)
        put_char_hook(*p);
}

extern "C" void halt_with_message(const char *message)
{
    put_message("\n\n");
    put_message(message);
    put_message("\n\n -- System halted");
    processor_halt();
}

extern "C" void division_by_zero_halt(void)
{
    halt_with_message("Attempting division by 0!");
}

extern "C" void buffer_overflow_halt(const char *)
{
    halt_with_message("detected buffer overflow");
}
