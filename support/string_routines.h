// Byte-at-a-time string and memory routines with their standard semantics, shared by both subsystems, the XZ
// decoder and the device-tree library. They touch one byte at a time, so they are safe with the MMU off on
// cores that fault on unaligned accesses.
//
// In the target build they are the image's memcpy, strlen, ... In the host build they are compiled under a
// support_ prefix, so that tests call them beside the C library's own.
#ifndef TOVAK_SUPPORT_STRING_ROUTINES_H
#define TOVAK_SUPPORT_STRING_ROUTINES_H

#include <stddef.h>

#if defined(TOVAK_HOST)
#define SUPPORT_NAME(name) support_##name
#else
#define SUPPORT_NAME(name) name
#endif

#ifdef __cplusplus
extern "C" {
#endif

void *SUPPORT_NAME(memcpy)(void *dest, const void *src, size_t n);
void *SUPPORT_NAME(memmove)(void *dest, const void *src, size_t n);
void *SUPPORT_NAME(memset)(void *dest, int c, size_t n);
int SUPPORT_NAME(memcmp)(const void *a, const void *b, size_t n);
void *SUPPORT_NAME(memchr)(const void *s, int c, size_t n);
size_t SUPPORT_NAME(strlen)(const char *s);
size_t SUPPORT_NAME(strnlen)(const char *s, size_t max);
int SUPPORT_NAME(strcmp)(const char *a, const char *b);
int SUPPORT_NAME(strncmp)(const char *a, const char *b, size_t n);
char *SUPPORT_NAME(strstr)(const char *haystack, const char *needle);
char *SUPPORT_NAME(strrchr)(const char *s, int c);

#ifdef __cplusplus
}
#endif

#endif
