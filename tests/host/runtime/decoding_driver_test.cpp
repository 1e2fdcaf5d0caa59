// xz_decompress_buffer and unpack_payload over a stand-in decoder whose result the test chooses: the message of
// each result, the callback called once, the heap empty afterwards, the bounds and texts of the driver.
#include "decompressor/host_runtime_layout.h"
#include "halt_recorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the stand-in decoder does and saw.
struct FakeDecoder {
    bool fail_init = false;
    xz_ret result = XZ_STREAM_END;
    int init_calls = 0, run_calls = 0, end_calls = 0;
    bool crc_table_ready_at_init = false;
    xz_buf seen = {};
    void *blocks[3] = {};
};
FakeDecoder fake;

} // namespace

// The real decoder's allocation pattern: three blocks in this order, all returned at the end.
extern "C" xz_dec *xz_dec_init(xz_mode, uint32_t)
{
    ++fake.init_calls;
    // SetUp clears the table, so a match on the last entry shows that the driver filled it before
    // it asked for a decoder. The filling runs up to this entry, so a half-filled table would not
    // match.
    fake.crc_table_ready_at_init = crc32_table_address()[255] == 0x2D02EF8Du;
    // The three normal sizes add up to 29720 bytes and fit in the heap. With fail_init the third
    // request of 0x7FFFFFFF bytes is refused by heap_alloc itself, so the failure takes the same
    // path as a real lack of memory.
    const int32_t sizes[3] = {1208, 56, fake.fail_init ? 0x7FFFFFFF : 28456};
    for (int i = 0; i < 3; ++i) {
        fake.blocks[i] = heap_alloc(sizes[i]);
        if (fake.blocks[i] == nullptr) {
            // When block 2 is refused, i is 2 and the loop releases blocks 1 and 0. The refused
            // request was not counted as live, so it must not be released, and after the two
            // releases the heap is empty again.
            while (i-- > 0)
                heap_release(fake.blocks[i]);
            return nullptr;
        }
    }
    // The address of the first block serves as the handle. No function here reads through it, so
    // its contents do not matter.
    return static_cast<xz_dec *>(fake.blocks[0]);
}

extern "C" xz_ret xz_dec_run(xz_dec *, xz_buf *b)
{
    ++fake.run_calls;
    // The copy keeps the pointers and bounds as the driver set them. Nothing is consumed or
    // written, so the positions stay at their starting values.
    fake.seen = *b;
    return fake.result;
}

extern "C" void xz_dec_end(xz_dec *s)
{
    ++fake.end_calls;
    // A null handle means that xz_dec_init failed and has already given its blocks back, while
    // fake.blocks still holds their addresses. Releasing them again here would lower the live
    // count a second time.
    if (s != nullptr)
        for (void *block : fake.blocks)
            heap_release(block);
}

namespace {

std::vector<std::string> callback_messages;
// Returns to its caller, unlike the halt that unpack_payload normally uses, so a test can see what
// the driver does after reporting an error.
void record_callback(const char *message)
{
    callback_messages.emplace_back(message);
}

class DecodingDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake and the message list are globals and would carry counts over from the test
        // before.
        fake = FakeDecoder{};
        callback_messages.clear();
        output_transcript().clear();
        runtime->install(payload, sizeof payload);
        // Cleared so that the check in xz_dec_init cannot pass on entries left by an earlier fill.
        std::fill(std::begin(runtime->zero.crc32_table), std::end(runtime->zero.crc32_table), 0u);
    }
    // Both conditions are needed: heap_next goes back to heap_start when the last live block is
    // released, so a single forgotten block leaves the count at 1 and heap_next high.
    void expect_heap_empty()
    {
        EXPECT_EQ(runtime->zero.heap_live_blocks, 0);
        EXPECT_EQ(runtime->zero.heap_next, runtime->zero.heap_start);
    }

    std::unique_ptr<host_runtime> runtime = std::make_unique<host_runtime>();
    // Six bytes of XZ magic followed by 18 zeros. The fake decoder does not read them; the outcome
    // comes from fake.result.
    const uint8_t payload[24] = {0xFD, '7', 'z', 'X', 'Z', 0};
    // Sixteen bytes are enough although the driver announces a far larger output, because the fake
    // decoder writes nothing.
    uint8_t output[16] = {};
};

TEST_F(DecodingDriver, EachResultGivesItsMessageOnceAndEmptiesTheHeap)
{
    struct Case {
        xz_ret result;
        int32_t returned;
        const char *message;  // nullptr: no callback
    };
    const Case cases[] = {
        {XZ_STREAM_END, 0, nullptr},
        {XZ_OK, -1, "Bug in the XZ decompressor"},
        {XZ_UNSUPPORTED_CHECK, -1, "Bug in the XZ decompressor"},
        {XZ_MEM_ERROR, -1, "XZ decompressor ran out of memory"},
        {XZ_MEMLIMIT_ERROR, -1, "Bug in the XZ decompressor"},
        {XZ_FORMAT_ERROR, -1, "Input is not in the XZ format (wrong magic bytes)"},
        {XZ_OPTIONS_ERROR, -1, "Input was encoded with settings that are not supported by this XZ decoder"},
        {XZ_DATA_ERROR, -1, "XZ-compressed data is corrupt"},
        {XZ_BUF_ERROR, -1, "XZ-compressed data is corrupt"},
        {static_cast<xz_ret>(12), -1, "Bug in the XZ decompressor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        // GoogleTest calls SetUp once for the whole test, not for each row. Without this call the
        // second row would see run_calls at 2 and the messages of the row before.
        SetUp();
        fake.result = c.result;
        // Passes 20 of the 24 bytes, so a size taken from the installed payload instead of the
        // argument can be told apart.
        EXPECT_EQ(xz_decompress_buffer(payload, 20, output, record_callback), c.returned);
        // Success must leave the callback alone. For a failure, comparing with a one-element
        // vector checks the text and the single call together.
        if (c.message == nullptr)
            EXPECT_TRUE(callback_messages.empty());
        else
            EXPECT_EQ(callback_messages, std::vector<std::string>{c.message});
        EXPECT_EQ(fake.run_calls, 1);
        // The decoder is ended after a failed run too; otherwise its three blocks would stay live.
        EXPECT_EQ(fake.end_calls, 1);
        expect_heap_empty();
    }
}

TEST_F(DecodingDriver, OneRunOverTheWholeInputWithAnUnboundedOutput)
{
    ASSERT_EQ(xz_decompress_buffer(payload, 20, output, record_callback), 0);
    EXPECT_TRUE(fake.crc_table_ready_at_init);
    EXPECT_EQ(fake.seen.in, payload);
    EXPECT_EQ(fake.seen.in_pos, 0u);
    EXPECT_EQ(fake.seen.in_size, 20u);
    EXPECT_EQ(fake.seen.out, output);
    EXPECT_EQ(fake.seen.out_pos, 0u);
    // The driver sets no real bound on the output. The caller must supply a buffer large enough
    // for whatever the stream decodes to.
    EXPECT_EQ(fake.seen.out_size, 0xFFFFFFFFu);
}

TEST_F(DecodingDriver, DecoderStateNotAvailable)
{
    fake.fail_init = true;
    EXPECT_EQ(xz_decompress_buffer(payload, 20, output, record_callback), -1);
    EXPECT_EQ(callback_messages, std::vector<std::string>{"XZ decompressor ran out of memory"});
    // Without a decoder there must be no run. The message is the same as for XZ_MEM_ERROR, so the
    // text alone would not tell the two cases apart.
    EXPECT_EQ(fake.run_calls, 0);
    expect_heap_empty();
}

TEST_F(DecodingDriver, UnpackRecordsItsArgumentsAndPrintsAroundTheDecoding)
{
    const uintptr_t heap = reinterpret_cast<uintptr_t>(runtime->heap);
    // The machine number has all bits set, so a value narrowed on its way to zero_area would show
    // in the check below.
    EXPECT_EQ(unpack_payload(reinterpret_cast<uintptr_t>(output), heap, heap + DECOMPRESSOR_HEAP_SIZE, 0xFFFFFFFFu),
              0);
    EXPECT_EQ(output_transcript(), "Uncompressing Tovak... done, booting the kernel.\n");
    EXPECT_EQ(runtime->zero.output_address, reinterpret_cast<uintptr_t>(output));
    EXPECT_EQ(runtime->zero.heap_start, heap);
    EXPECT_EQ(runtime->zero.heap_end, heap + DECOMPRESSOR_HEAP_SIZE);
    EXPECT_EQ(runtime->zero.machine_number, 0xFFFFFFFFu);
    // The whole payload, size word included.
    EXPECT_EQ(fake.seen.in, payload);
    EXPECT_EQ(fake.seen.in_size, sizeof payload);
    EXPECT_EQ(fake.seen.out, output);
    expect_heap_empty();
}

TEST_F(DecodingDriver, UnpackHaltsWithTheDecodersMessage)
{
    // The output address 0x8000 passed below is not backed by memory here. That works because the
    // fake decoder does not write to it.
    fake.result = XZ_DATA_ERROR;
    const uintptr_t heap = reinterpret_cast<uintptr_t>(runtime->heap);
    EXPECT_EQ(transcript_of_halt([&] { unpack_payload(0x8000, heap, heap + DECOMPRESSOR_HEAP_SIZE, 0); }),
              "Uncompressing Tovak...\n\nXZ-compressed data is corrupt\n\n -- System halted");
    // The halt leaves unpack_payload by an exception, so an empty heap here means that the blocks
    // were released although control did not return normally.
    expect_heap_empty();
}

// Once the callback returns, the driver's -1 reaches unpack_payload, which must halt with a
// message of its own instead of announcing the kernel.
TEST_F(DecodingDriver, UnpackHaltsWhenTheCallbackReturns)
{
    // The halt word of link_address_table pointing at a callback that returns.
    link_address_table[LINK_HALT_WITH_MESSAGE] = reinterpret_cast<uintptr_t>(&record_callback);
    fake.result = XZ_FORMAT_ERROR;
    const uintptr_t heap = reinterpret_cast<uintptr_t>(runtime->heap);
    EXPECT_EQ(transcript_of_halt([&] { unpack_payload(0x8000, heap, heap + DECOMPRESSOR_HEAP_SIZE, 0); }),
              "Uncompressing Tovak...\n\ndecompressor returned an error\n\n -- System halted");
    // The decoder's own text went to the replaced callback, which is why it is absent from the
    // transcript above.
    EXPECT_EQ(callback_messages, std::vector<std::string>{"Input is not in the XZ format (wrong magic bytes)"});
}

} // namespace
