// What every fuzz target of the outside inputs shares: a check that crashes the run when it fails (so that
// libFuzzer keeps the input), copies of input bytes into blocks of exactly their size (so that AddressSanitizer
// sees the first byte read past them) and the fake firmware's accounting of what the code under test holds.
#ifndef TOVAK_FUZZ_FUZZ_CHECKS_H
#define TOVAK_FUZZ_FUZZ_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "uefi_fake/fake_firmware.h"

namespace fuzz {

// Prints what failed and where, then aborts.
[[noreturn]] void check_failed(const char *condition, const char *file, int line);

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::fuzz::check_failed(#condition, __FILE__, __LINE__))

// Every target's LLVMFuzzerInitialize (fuzz_checks.cpp) makes a report of the fake firmware (a GoogleTest failure
// outside any test) abort the run, and lets each input's firmware take over the RAM of the one before, as it was
// left.

// Reads an input from its start: bytes and little-endian words, 0 for what is missing.
struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(u8()) << (8 * i);
        return v;
    }
};

// size bytes copied into a heap block of exactly that size (at least 1 byte, so that the block exists).
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *data, size_t size);

// A device tree as the code under test may read it: a tree that begins with the device-tree magic occupies
// the totalsize bytes its header names (at least the header itself), so it gets a block of exactly that size,
// the input's bytes first and zeros after them; anything else is copied as it is, in at least the four bytes
// that the magic test reads. *size receives the block's size. NULL for a totalsize above max_tree_size.
constexpr size_t max_tree_size = 1u << 20;
std::unique_ptr<uint8_t[]> tree_block(const uint8_t *data, size_t length, size_t *size);

// What the code under test holds of the firmware's memory: its page blocks and pool blocks.
struct Holdings {
    std::vector<fake::PageBlock> pages;
    size_t pool_blocks;
    bool operator==(const Holdings &other) const
    {
        return pages == other.pages && pool_blocks == other.pool_blocks;
    }
};
Holdings holdings(const fake::FakeFirmware &fw);

}  // namespace fuzz

#endif
