#include "support/udiv.h"

extern "C" udiv_result udiv32(uint32_t numerator, uint32_t divisor)
{
    if (divisor == 0)
        division_by_zero_halt();
    // Restoring shift-and-subtract, one quotient bit per step.
    uint32_t quotient = 0;
    uint32_t remainder = 0;
    for (int bit = 31; bit >= 0; --bit) {
        remainder = (remainder << 1) | ((numerator >> bit) & 1u);
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1u << bit;
        }
    }
    return {quotient, remainder};
}

#if defined(TOVAK_TARGET)
// The run-time ABI's division helpers. __aeabi_uidivmod and __aeabi_idivmod return the quotient in r0 and the
// remainder in r1, which is how a 64-bit result comes back: low half in r0, high half in r1.
extern "C" {

uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t divisor)
{
    return udiv32(numerator, divisor).quotient;
}

uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t divisor)
{
    udiv_result r = udiv32(numerator, divisor);
    return (static_cast<uint64_t>(r.remainder) << 32) | r.quotient;
}

static udiv_result signed_divide(int32_t numerator, int32_t divisor)
{
    uint32_t n = numerator < 0 ? 0u - static_cast<uint32_t>(numerator) : static_cast<uint32_t>(numerator);
    uint32_t d = divisor < 0 ? 0u - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
    udiv_result r = udiv32(n, d);
    if ((numerator < 0) != (divisor < 0))
        r.quotient = 0u - r.quotient;
    if (numerator < 0)
        r.remainder = 0u - r.remainder;
    return r;
}

int32_t __aeabi_idiv(int32_t numerator, int32_t divisor)
{
    return static_cast<int32_t>(signed_divide(numerator, divisor).quotient);
}

uint64_t __aeabi_idivmod(int32_t numerator, int32_t divisor)
{
    udiv_result r = signed_divide(numerator, divisor);
    return (static_cast<uint64_t>(r.remainder) << 32) | r.quotient;
}

} // extern "C"
#endif
