// The image checker against the format as documented, and against inputs that are not sound images.
//
// The reference image is the example the image format describes field by field (a 6.3 MiB image whose data
// section starts at 0x64F000), built here from those figures alone, not from the image's linker script.
#include "tools/image_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using image_check::bytes;
using image_check::check_boot_image;

void put32(bytes &b, uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
void put16(bytes &b, uint32_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

bytes documented_image() {
    bytes b(0x64F200, 0);
    const uint8_t mz[4] = {0x4D, 0x5A, 0x25, 0xE2};
    std::memcpy(&b[0], mz, 4);
    std::memcpy(&b[4], mz, 4);
    for (uint32_t off = 0x08; off < 0x20; off += 4) put32(b, off, 0xE1A00000);
    put32(b, 0x020, 0xEA0003F6);
    put32(b, 0x024, 0x016F2818);
    put32(b, 0x02C, 0x0064F200);
    put32(b, 0x030, 0x04030201);
    put32(b, 0x034, 0x45454545);
    put32(b, 0x038, 0x0000D010);
    put32(b, 0x03C, 0x00000040);
    std::memcpy(&b[0x040], "PE\0\0", 4);
    put16(b, 0x044, 0x01C2);
    put16(b, 0x046, 2);
    put16(b, 0x054, 0x90);
    put16(b, 0x056, 0x0306);
    put16(b, 0x058, 0x010B);
    b[0x05A] = 0x02;
    b[0x05B] = 0x14;
    put32(b, 0x05C, 0x0064E000);
    put32(b, 0x060, 0x00011800);
    put32(b, 0x068, 0x000075B4);
    put32(b, 0x06C, 0x00001000);
    put32(b, 0x070, 0x0064F000);
    put32(b, 0x078, 0x1000);
    put32(b, 0x07C, 0x200);
    put16(b, 0x084, 3);
    put32(b, 0x090, 0x00660800);
    put32(b, 0x094, 0x1000);
    put16(b, 0x09C, 10);
    put32(b, 0x0B4, 6);
    std::memcpy(&b[0x0E8], ".text", 5);
    put32(b, 0x0F0, 0x0064E000);  // VirtualSize
    put32(b, 0x0F4, 0x1000);      // VirtualAddress
    put32(b, 0x0F8, 0x0064E000);  // SizeOfRawData
    put32(b, 0x0FC, 0x1000);      // PointerToRawData
    put32(b, 0x10C, 0x60000020);
    std::memcpy(&b[0x110], ".data", 5);
    put32(b, 0x118, 0x11800);
    put32(b, 0x11C, 0x0064F000);
    put32(b, 0x120, 0x200);
    put32(b, 0x124, 0x0064F000);
    put32(b, 0x134, 0xC0000040);
    put32(b, 0x138, 0xE320F000);
    put32(b, 0x13C, 0xE320F000);
    // layout_table: one record, then the zero word. Word 3: where the XZ stream begins.
    put32(b, 0xD010, 6);
    std::memcpy(&b[0xD014], "QOPX", 4);
    put32(b, 0xD018, 0x0064EB64);
    put32(b, 0xD01C, 0x0000E2D8);
    put32(b, 0xD020, 0x8000);
    put32(b, 0xD024, 0x10000);
    // kernel_payload: an XZ stream's header (CRC-32 check) and footer magic, then the decoded size.
    const uint8_t xz_header[8] = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x01};
    std::memcpy(&b[0xE2D8], xz_header, 8);
    b[0x64EB62] = 'Y';
    b[0x64EB63] = 'Z';
    put32(b, 0x64EB64, 25799252);
    return b;
}

std::string joined(const image_check::check_result &r) {
    std::string s;
    for (const auto &p : r.problems) s += p + "\n";
    return s;
}

TEST(ImageCheck, AcceptsTheDocumentedImage) {
    auto result = check_boot_image(documented_image(), nullptr);
    EXPECT_TRUE(result.problems.empty()) << joined(result);
    EXPECT_EQ(result.length, 0x64F200u);
    EXPECT_EQ(result.decoded_size, 25799252u);
}

// The declared image must cover decompressor_heap: a data section that ends at the top of boot_stack would
// leave the heap in memory the firmware may hand to anyone.
TEST(ImageCheck, RefusesADataSectionThatStopsShortOfTheHeap) {
    bytes b = documented_image();
    put32(b, 0x118, 0x1800);
    put32(b, 0x060, 0x1800);
    put32(b, 0x090, 0x00650800);
    auto result = check_boot_image(b, nullptr);
    ASSERT_EQ(result.problems.size(), 1u) << joined(result);
    EXPECT_EQ(result.problems[0], ".data VirtualSize is 0x00001800, expected 0x00011800");
}

// A file cut anywhere in its header, or just short of its end, is refused without a read outside it.
TEST(ImageCheck, RefusesEveryCutFile) {
    const bytes whole = documented_image();
    std::vector<size_t> cuts;
    for (size_t n = 0; n <= 0x1400; n += 4) cuts.push_back(n);
    for (size_t n : {size_t(0xD020), size_t(0xE2DA), size_t(0x64EB66), whole.size() - 1}) cuts.push_back(n);
    for (size_t n : cuts) {
        bytes cut(whole.begin(), whole.begin() + n);
        EXPECT_FALSE(check_boot_image(cut, nullptr).problems.empty()) << "cut at " << n;
    }
}

// Header words that point anywhere (past the file, at its last bytes, wrapping around) are refused safely.
TEST(ImageCheck, RefusesOffsetsOutsideTheFile) {
    struct field {
        uint32_t offset, value;
    };
    const field cases[] = {{0x038, 0xFFFFFFFC}, {0x038, 0x0064F1FC}, {0x05C, 0xFFFFF000}, {0xD018, 0xFFFFFFFE},
                           {0xD01C, 0xFFFFFFF0}, {0xD018, 0x0064EFFE}, {0x068, 0xFFFFFFFC}};
    for (const auto &c : cases) {
        bytes b = documented_image();
        put32(b, c.offset, c.value);
        EXPECT_FALSE(check_boot_image(b, nullptr).problems.empty()) << "word " << c.offset << " = " << c.value;
    }
}

// An ELF that is garbage, or whose section table points outside it, is reported and read no further.
TEST(ImageCheck, RefusesAnUnreadableElf) {
    const bytes image = documented_image();
    bytes not_elf(64, 0xAB);
    auto result = check_boot_image(image, &not_elf);
    ASSERT_EQ(result.problems.size(), 1u) << joined(result);
    EXPECT_EQ(result.problems[0], "the ELF of the link cannot be read");

    // A well-formed ELF header whose three sections claim offsets and sizes far outside the file.
    bytes elf(52 + 3 * 40, 0);
    std::memcpy(&elf[0], "\x7f" "ELF\x01\x01\x01", 7);
    put32(elf, 32, 52);  // e_shoff
    put16(elf, 46, 40);  // e_shentsize
    put16(elf, 48, 3);   // e_shnum
    put16(elf, 50, 2);   // e_shstrndx
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t s = 52 + i * 40;
        put32(elf, s + 4, i == 1 ? 2 : 9);  // a symbol table, a relocation section
        put32(elf, s + 8, 2);               // allocated
        put32(elf, s + 16, 0xFFFFFFF0);     // offset
        put32(elf, s + 20, 0x7FFFFFFF);     // size
        put32(elf, s + 24, 2);              // link
        put32(elf, s + 28, 1);              // info
    }
    result = check_boot_image(image, &elf);
    EXPECT_FALSE(result.problems.empty());
}

}  // namespace
