// The one processor-specific step of a fatal halt: stop making progress, for good.
//
// In the image (processor_halt_arm.cpp) it is a branch to itself: no return, no reset, no retry; interrupts are
// left as they are. On the host (processor_halt_host.cpp) it aborts the program; a test that needs to watch a
// halt links its own processor_halt, which may throw out of it.
#ifndef TOVAK_DECOMPRESSOR_PROCESSOR_HALT_H
#define TOVAK_DECOMPRESSOR_PROCESSOR_HALT_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) void processor_halt(void);

#ifdef __cplusplus
}
#endif

#endif
