#include "support/string_guard.h"

#include "support/string_routines.h"

extern "C" size_t guarded_strnlen(const char *s, size_t max, size_t object_size)
{
    size_t length = SUPPORT_NAME(strnlen)(s, max < object_size ? max : object_size);
    if (length == object_size && max > object_size)
        buffer_overflow_halt("strnlen");
    return length;
}
