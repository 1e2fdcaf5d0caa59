// 32-bit unsigned division. A zero divisor never returns: it halts the boot through division_by_zero_halt
// ("Attempting division by 0!"). In the target build the same routine serves the compiler's division helpers
// (__aeabi_uidiv, __aeabi_uidivmod, __aeabi_idiv, __aeabi_idivmod), so no division code comes from libgcc.
#ifndef TOVAK_SUPPORT_UDIV_H
#define TOVAK_SUPPORT_UDIV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct udiv_result {
    uint32_t quotient;
    uint32_t remainder;
};

// Quotient and remainder of numerator / divisor.
struct udiv_result udiv32(uint32_t numerator, uint32_t divisor);

// Provided by the boot decompressor's halt routines.
__attribute__((noreturn)) void division_by_zero_halt(void);

#ifdef __cplusplus
}
#endif

#endif
