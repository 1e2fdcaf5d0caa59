// The command line of the UEFI boot: the image's UTF-16 load options turned into NUL-terminated UTF-8 text.
#ifndef TOVAK_UEFI_STUB_LOAD_OPTIONS_H
#define TOVAK_UEFI_STUB_LOAD_OPTIONS_H

#include "uefi_stub/efi/loaded_image.h"

// The longest command line, in bytes before its terminator.
constexpr uint32_t command_line_max_length = 1023;

// Measures the raw load options into the TPM (all LoadOptionsSize bytes, when there are any), then converts
// them up to the first U+0000 or line feed into a pool buffer (EfiLoaderData) of exactly length + 1 bytes, the
// size stored at *size_out. A line that would reach 1024 bytes is cut at the last white space outside double
// quotes before the limit, with an error message. Unpaired surrogates become U+FFFD, except one that would end
// the line, which is left out (the buffer then holds 3 bytes less than length). Returns NULL, printing nothing
// and leaving *size_out alone, when the pool allocation fails. The buffer belongs to the caller.
char *convert_load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, int32_t *size_out);

#endif
