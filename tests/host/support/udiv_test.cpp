/*
 * Checks 32-bit unsigned division against the compiler's own operators, and checks that a zero
 * divisor halts with its message for small and large numerators alike, by way of the transcript
 * that halt_recorder.h provides.
 */
#include "support/udiv.h"

#include "runtime/halt_recorder.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Udiv32, ZeroDivisorHaltsWithItsMessage)
{
    for (uint32_t numerator : {0u, 5u, 0xFFFFFFFFu})
        EXPECT_EQ(transcript_of_halt([=] { udiv32(numerator, 0); }),
                  "\n\nAttempting division by 0!\n\n -- System halted")
            << numerator;
}

TEST(Udiv32, QuotientAndRemainderOverATable)
{
    struct Case {
        uint32_t n, d;
    };
    // Holds pairs on both sides of a step: 1775 / 48 is 36 remainder 47, and 1776 / 48 is 37
    // remainder 0. Others use the largest values, where an intermediate shift could lose the top
    // bit.
    const Case cases[] = {{0, 1},          {1, 1},          {7, 2},           {48, 48},   {1775, 48},
                          {1776, 48},      {0xFFFFFFFF, 1}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x80000000, 3},
                          {0xFFFFFFFE, 0xFFFFFFFF}, {12345678, 10000}};
    for (const Case &c : cases) {
        udiv_result r = udiv32(c.n, c.d);
        EXPECT_EQ(r.quotient, c.n / c.d) << c.n << "/" << c.d;
        EXPECT_EQ(r.remainder, c.n % c.d) << c.n << "%" << c.d;
    }
}

} // namespace
