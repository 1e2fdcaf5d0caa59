// A host stand-in for the boot decompressor's output and halt: put_char_hook keeps a transcript, and
// processor_halt throws processor_halted out of the halt instead of spinning. Link halt_recorder.cpp into the
// test binary itself (not through a library), so that it replaces the weak defaults of the runtime.
#ifndef TOVAK_TESTS_HOST_RUNTIME_HALT_RECORDER_H
#define TOVAK_TESTS_HOST_RUNTIME_HALT_RECORDER_H

#include <functional>
#include <string>

struct processor_halted {};

// Every character passed to put_char_hook since the last clear.
std::string &output_transcript();

// Runs f, which must halt; gives the transcript of the run, or "<no halt>" followed by it when f returned.
std::string transcript_of_halt(const std::function<void()> &f);

#endif
