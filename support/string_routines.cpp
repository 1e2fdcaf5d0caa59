/*
 * Copies, fills, compares and searches raw bytes and zero-terminated strings, each routine in a
 * self-contained loop that keeps no state between calls. The counted routines touch nothing when
 * the count is zero. The ordering comparisons read bytes as unsigned, so 0x80 sorts above 0x7F
 * whatever the signedness of char.
 */
#include "support/string_routines.h"

// Byte loops only: no word accesses, and no call back into these routines from the loops themselves.

extern "C" {

void *SUPPORT_NAME(memcpy)(void *dest, const void *src, size_t n)
{
    auto *d = static_cast<unsigned char *>(dest);
    auto *s = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < n; ++i)
        d[i] = s[i];
    return dest;
}

void *SUPPORT_NAME(memmove)(void *dest, const void *src, size_t n)
{
    auto *d = static_cast<unsigned char *>(dest);
    auto *s = static_cast<const unsigned char *>(src);
    if (d == s || n == 0)
        return dest;
    // The direction keeps overlapping source bytes from being overwritten before they are read.
    // Moving "abc" up by one place must copy c first; an upward loop would give "aaa".
    if (d < s) {
        for (size_t i = 0; i < n; ++i)
            d[i] = s[i];
    } else {
        for (size_t i = n; i > 0; --i)
            d[i - 1] = s[i - 1];
    }
    return dest;
}

void *SUPPORT_NAME(memset)(void *dest, int c, size_t n)
{
    auto *d = static_cast<unsigned char *>(dest);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<unsigned char>(c);
    return dest;
}

int SUPPORT_NAME(memcmp)(const void *a, const void *b, size_t n)
{
    auto *x = static_cast<const unsigned char *>(a);
    auto *y = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

void *SUPPORT_NAME(memchr)(const void *s, int c, size_t n)
{
    auto *p = static_cast<const unsigned char *>(s);
    auto want = static_cast<unsigned char>(c);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == want)
            return const_cast<unsigned char *>(p + i);
    }
    return nullptr;
}

size_t SUPPORT_NAME(strlen)(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

size_t SUPPORT_NAME(strnlen)(const char *s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is never read and s needs no terminator within max
    // bytes.
    while (n < max && s[n] != '\0')
        ++n;
    return n;
}

int SUPPORT_NAME(strcmp)(const char *a, const char *b)
{
    auto *x = reinterpret_cast<const unsigned char *>(a);
    auto *y = reinterpret_cast<const unsigned char *>(b);
    // If b ends first, its zero differs from *x and stops the loop, so neither string is read past
    // its terminator.
    while (*x != '\0' && *x == *y) {
        ++x;
        ++y;
    }
    return (*x > *y) - (*x < *y);
}

int SUPPORT_NAME(strncmp)(const char *a, const char *b, size_t n)
{
    auto *x = reinterpret_cast<const unsigned char *>(a);
    auto *y = reinterpret_cast<const unsigned char *>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        // The bytes are equal here, so a zero ends both strings.
        if (x[i] == '\0')
            return 0;
    }
    return 0;
}

char *SUPPORT_NAME(strstr)(const char *haystack, const char *needle)
{
    // Without this test an empty needle in an empty haystack would return null.
    if (*needle == '\0')
        return const_cast<char *>(haystack);
    for (const char *h = haystack; *h != '\0'; ++h) {
        size_t i = 0;
        // The haystack's terminator cannot match a nonzero needle byte, so h[i] stays within the
        // string.
        while (needle[i] != '\0' && h[i] == needle[i])
            ++i;
        if (needle[i] == '\0')
            return const_cast<char *>(h);
    }
    return nullptr;
}

char *SUPPORT_NAME(strrchr)(const char *s, int c)
{
    auto want = static_cast<char>(c);
    const char *last = nullptr;
    for (;; ++s) {
        // Testing for a match before the end lets a search for zero return the terminator's
        // address.
        if (*s == want)
            last = s;
        if (*s == '\0')
            return const_cast<char *>(last);
    }
}

} // extern "C"
