// The end of every fatal halt in the image: one instruction that branches to itself. Interrupts stay as they are.
#include "decompressor/processor_halt.h"

extern "C" void processor_halt(void)
{
    for (;;)
        __asm__ volatile("1: b 1b");
}
