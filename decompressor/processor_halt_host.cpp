// The host's stand-in for the processor's endless loop: the program ends. Weak, so that a test which watches
// halts links its own.
#if defined(TOVAK_HOST)
#include "decompressor/processor_halt.h"

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((weak)) void processor_halt(void)
{
    std::fputs("tovak: the boot decompressor halted\n", stderr);
    std::abort();
}
#endif
