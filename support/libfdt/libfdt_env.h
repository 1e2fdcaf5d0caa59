// Freestanding environment of the device-tree library: fixed-width types, big-endian cell conversion and the
// string routines. Target: the image's own byte-wise routines; host: the C library's.
#ifndef LIBFDT_ENV_H
#define LIBFDT_ENV_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(TOVAK_TARGET)
#include "support/string_routines.h"
#else
#include <string.h>
#endif

// The library's own sources (the string-list routines are its only strnlen callers) take the string length
// through the guard, which halts on a string that runs past the end of an object of known size.
#if defined(TOVAK_LIBFDT_SOURCES)
#include "support/string_guard.h"
#undef strnlen
#define strnlen(s, max) guarded_strnlen((s), (max), __builtin_object_size((s), 1))
#endif

#define FDT_FORCE
#define FDT_BITWISE

typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

// Device-tree values are big-endian; read them a byte at a time, whatever their alignment.
static inline uint16_t fdt_env_be16(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)(((uint16_t)b[0] << 8) | b[1]);
}

static inline uint32_t fdt_env_be32(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static inline uint64_t fdt_env_be64(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return ((uint64_t)fdt_env_be32(b) << 32) | fdt_env_be32(b + 4);
}

static inline uint16_t fdt16_to_cpu(fdt16_t x) { return fdt_env_be16(&x); }
static inline fdt16_t cpu_to_fdt16(uint16_t x) { return fdt_env_be16(&x); }
static inline uint32_t fdt32_to_cpu(fdt32_t x) { return fdt_env_be32(&x); }
static inline fdt32_t cpu_to_fdt32(uint32_t x) { return fdt_env_be32(&x); }
static inline uint64_t fdt64_to_cpu(fdt64_t x) { return fdt_env_be64(&x); }
static inline fdt64_t cpu_to_fdt64(uint64_t x) { return fdt_env_be64(&x); }

#endif
