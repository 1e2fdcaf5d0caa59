// Fuzzes the classic road's memory-start check with any device tree: nothing vouches for the tree the loader
// passes. Input: a 32-bit little-endian word from which the start code's guess is made (AND 0xF8000000, as the
// start code masks its run address), then the tree.
//
// Checks besides memory safety: the result is the guess or a multiple of 2 MiB (the start code derives the
// kernel address and the boot page table from it); the tree is left as it was.
#include <cstring>

#include "decompressor/memory_start.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t word;
    memcpy(&word, data, 4);
    const uint32_t guess = word & 0xF8000000u;
    size_t tree_size = 0;
    std::unique_ptr<uint8_t[]> tree = fuzz::tree_block(data + 4, size - 4, &tree_size);
    if (!tree)
        return 0;
    std::unique_ptr<uint8_t[]> before = fuzz::exact_copy(tree.get(), tree_size);

    const uint32_t start = refine_memory_start(guess, tree.get());
    FUZZ_CHECK(start == guess || start % 0x200000u == 0);
    FUZZ_CHECK(memcmp(before.get(), tree.get(), tree_size) == 0);
    FUZZ_CHECK(refine_memory_start(guess, nullptr) == guess);
    return 0;
}
