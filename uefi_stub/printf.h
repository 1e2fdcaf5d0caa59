// Bounded printf-style formatting for the UEFI boot stub.
//
// buffer_vprintf writes the formatted text into buffer, storing bytes only below position size, and returns the
// number of bytes the whole output needs (without the terminating zero), whether or not they all fitted; a
// longer output than the largest int32 returns the largest int32. When size is not 0 the stored text is always
// terminated, and no format or argument makes it store anything outside the buffer.
//
// Conversions: %d %i %u %o %x %X %p %c %s and %%, with the flags '-', '0', '+', ' ', '#', a width and a
// precision (digits or '*'), and the lengths hh, h, l, ll. With length l, 's' takes a NUL-terminated UTF-16
// string and 'c' one UTF-16 code unit; both are written as UTF-8, with the precision counted in output bytes and
// no character ever cut in two (a character that does not fit whole with its terminator leaves a zero byte in its
// place). 64-bit values are converted without 64-bit division.
//
// There is no error result: an unknown conversion character (the end of the format after a '%' included) ends
// the formatting there; the buffer is terminated and the count up to that point returned.
#ifndef TOVAK_UEFI_STUB_PRINTF_H
#define TOVAK_UEFI_STUB_PRINTF_H

#include <stdarg.h>
#include <stdint.h>

extern "C" {

int32_t buffer_vprintf(char *buffer, uint32_t size, const char *format, va_list args);
int32_t buffer_printf(char *buffer, uint32_t size, const char *format, ...);

}

#endif
