// The image's zero_area: not stored in the file; the linker script places section ".zero_area" directly after
// the loaded data, and the start code clears it before the decoding runtime runs.
#include "decompressor/runtime_layout.h"

extern "C" {
__attribute__((section(".zero_area"), used)) zero_area_layout zero_area;
}
