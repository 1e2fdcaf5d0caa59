// unpack_payload with the real decoder over a payload as the image carries it: an XZ stream made by xz at test
// time (ARM branch filter, CRC-32 check) and the decoded size word behind it.
#include "decoder/xz_fixture.h"
#include "decompressor/host_runtime_layout.h"
#include "halt_recorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace {

using xz_test::bytes;

const char *const banner = "Uncompressing Tovak...";

std::string halt_transcript(const char *message)
{
    return std::string(banner) + "\n\n" + message + "\n\n -- System halted";
}

TEST(UnpackPayload, DecodesThePayloadOrHaltsWithTheDecodersMessage)
{
    const bytes kernel = xz_test::arm_code_bytes(300000, 7);
    const bytes stream = xz_test::xz_compress(kernel, "--check=crc32 --arm --lzma2=preset=6");
    bytes payload = stream;
    // Appends the size with its lowest byte first: 300000 is 0x000493E0, so the bytes are E0, 93,
    // 04, 00.
    for (unsigned i = 0; i < 4; ++i)
        payload.push_back(static_cast<uint8_t>(kernel.size() >> (8 * i)));

    struct Case {
        const char *name;
        // Edits a copy of the payload in place, so the rows do not affect one another.
        std::function<void(bytes &)> change;
        std::string transcript;
    };
    // The last row removes the 12 bytes of the stream footer but keeps the four size bytes, which
    // then stand where the footer was. The decoder must refuse them instead of reporting a
    // finished stream.
    const Case cases[] = {
        {"as built", [](bytes &) {}, std::string(banner) + " done, booting the kernel.\n"},
        {"not an XZ stream", [](bytes &p) { p[0] ^= 0xFF; },
         halt_transcript("Input is not in the XZ format (wrong magic bytes)")},
        {"one byte of the compressed data flipped", [](bytes &p) { p[p.size() / 2] ^= 0x01; },
         halt_transcript("XZ-compressed data is corrupt")},
        {"cut before the stream footer", [&](bytes &p) { p.erase(p.begin() + stream.size() - 12, p.end() - 4); },
         halt_transcript("XZ-compressed data is corrupt")},
    };
    auto runtime = std::make_unique<host_runtime>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes p = payload;
        c.change(p);
        // One runtime serves every row, so the payload is installed anew before each run.
        runtime->install(p.data(), p.size());
        // Room beyond the kernel: a corrupt stream may decode further than the kernel before it is refused.
        bytes output(kernel.size() + 4 * 1024 * 1024);
        const uintptr_t heap = reinterpret_cast<uintptr_t>(runtime->heap);
        output_transcript().clear();
        bool halted = false;
        // The exception is caught here and not through transcript_of_halt, because the first row
        // has to return normally and that function would put its no-halt marker before the text.
        try {
            EXPECT_EQ(unpack_payload(reinterpret_cast<uintptr_t>(output.data()), heap, heap + DECOMPRESSOR_HEAP_SIZE,
                                     0x12345678),
                      0);
        } catch (const processor_halted &) {
            halted = true;
        }
        EXPECT_EQ(output_transcript(), c.transcript);
        if (!halted) {
            // Compares just the kernel's length; the output buffer is 4 MiB longer.
            EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), output.begin()));
        }
        // Whether a halt is expected follows from the row's transcript, so a new row needs no
        // separate flag.
        EXPECT_EQ(halted, c.transcript.find("System halted") != std::string::npos);
        EXPECT_EQ(runtime->zero.machine_number, 0x12345678u);
        // These checks hold for the halting rows too: the decoder's blocks must be back and
        // heap_next at the base before the halt throws.
        EXPECT_EQ(runtime->zero.heap_live_blocks, 0);
        EXPECT_EQ(runtime->zero.heap_next, heap);
    }
}

} // namespace
