/*
 * Gathers printed characters in one process-wide string and turns the processor halt into a C++
 * exception, so that transcript_of_halt can run halting code and return what it printed.
 */
#include "halt_recorder.h"

#include "decompressor/payload_runtime.h"
#include "decompressor/processor_halt.h"

std::string &output_transcript()
{
    static std::string transcript;
    return transcript;
}

extern "C" void put_char_hook(char c)
{
    output_transcript() += c;
}

extern "C" void processor_halt(void)
{
    throw processor_halted{};
}

std::string transcript_of_halt(const std::function<void()> &f)
{
    output_transcript().clear();
    try {
        f();
    } catch (const processor_halted &) {
        return output_transcript();
    }
    // The marker makes a run that returned differ from an expected halt text, even if it printed
    // the same characters.
    return "<no halt>" + output_transcript();
}
