#include "support/udiv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

// The boot's halt is not linked here; a zero divisor must end in it, never return a value.
extern "C" void division_by_zero_halt(void)
{
    std::abort();
}

namespace {

TEST(Udiv32DeathTest, ZeroDivisorHalts)
{
    EXPECT_DEATH(udiv32(5, 0), "");
}

TEST(Udiv32, QuotientAndRemainderOverATable)
{
    struct Case {
        uint32_t n, d;
    };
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
