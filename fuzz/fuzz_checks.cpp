#include "fuzz_checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

namespace {

// The fake firmware reports misuse with ADD_FAILURE; outside a running test GoogleTest only records it, so
// this listener ends the run on the spot instead.
class AbortOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (!result.failed())
            return;
        fprintf(stderr, "fake firmware: %s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                result.line_number(), result.message());
        abort();
    }
};

}  // namespace

void check_failed(const char *condition, const char *file, int line)
{
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    abort();
}

std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        memcpy(copy.get(), data, size);
    return copy;
}

std::unique_ptr<uint8_t[]> tree_block(const uint8_t *data, size_t length, size_t *size)
{
    constexpr size_t header_size = 40;
    auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
               static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
    };
    size_t block = length < 4 ? 4 : length;
    if (length >= 4 && be32(0) == 0xD00DFEEDu) {
        block = length >= 8 ? be32(4) : 0;
        if (block > max_tree_size)
            return nullptr;
        if (block < header_size)
            block = header_size;
    }
    std::unique_ptr<uint8_t[]> tree(new uint8_t[block]());
    memcpy(tree.get(), data, length < block ? length : block);
    *size = block;
    return tree;
}

Holdings holdings(const fake::FakeFirmware &fw)
{
    return {fw.page_blocks(), fw.pool_blocks().size()};
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new fuzz::AbortOnFailure);
    fake::FakeFirmware::reuse_ram(true);
    return 0;
}

// The image halts on a division by zero or a string past the end of its object; here each is a crash like any
// failed check.
extern "C" void division_by_zero_halt()
{
    fuzz::check_failed("no division by zero", __FILE__, __LINE__);
}

extern "C" void buffer_overflow_halt(const char *)
{
    fuzz::check_failed("no string past the end of its object", __FILE__, __LINE__);
}
