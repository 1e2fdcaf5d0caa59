// The string-length guard of the device-tree library: its strnlen calls come here, with the size of the
// object that the string lies in when the compiler knows it.
#ifndef TOVAK_SUPPORT_STRING_GUARD_H
#define TOVAK_SUPPORT_STRING_GUARD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// strnlen(s, max), reading no byte at or past object_size ((size_t)-1 when the object's size is not known).
// A string that fills its whole object while max allows more is an overrun: the boot halts through
// buffer_overflow_halt("strnlen") ("detected buffer overflow").
size_t guarded_strnlen(const char *s, size_t max, size_t object_size);

// Provided by the boot decompressor's halt routines (declared in decompressor/payload_runtime.h too).
__attribute__((noreturn)) void buffer_overflow_halt(const char *routine_name);

#ifdef __cplusplus
}
#endif

#endif
