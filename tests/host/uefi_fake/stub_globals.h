// The boot stub's globals back at their load values: the option flags and log level, the graphics request, the
// device-path converter found, the processor-state record, the exit flag, and the host build's fake processor.
#ifndef TOVAK_TESTS_HOST_UEFI_FAKE_STUB_GLOBALS_H
#define TOVAK_TESTS_HOST_UEFI_FAKE_STUB_GLOBALS_H

namespace fake {

void reset_stub_globals();

} // namespace fake

#endif
