// Checks a boot image against its format (image/boot_image_format.h).
//
// From the file alone: the executable "MZ" words and the branch to 0x1000, boot_header (the end address equal
// to the file length), every PE/COFF field that the firmware reads (sizes, section table, no data
// directories, entry point inside the code), the layout table and its one record, the XZ stream and
// payload_size_word it points at, and the zero padding. With the ELF of the same link also: the ten words of
// link_address_table equal the link addresses of what they point at, zero_area and boot_stack are where the
// header says, the file is the ELF's loaded sections byte for byte, the code order the start code relies on,
// and that nothing needs a relocation at run time (no dynamic sections, no global offset table, and
// absolute-address relocations only in the header, the layout table, link_address_table and the start code's
// link-address words; the ELF must be linked with --emit-relocs). With the link's map file also the contents
// of every gap that the linker filled between input sections: zero bytes in the header, before the HYP stub and
// from layout_table on, the no-op 0xE1A00000 (little-endian) everywhere else in the code.
//
// Any input is safe to check: a file that is no image, or is cut short anywhere, gives problems, never a read
// outside the bytes given.
#ifndef TOVAK_TOOLS_IMAGE_CHECK_H
#define TOVAK_TOOLS_IMAGE_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

namespace image_check {

using bytes = std::vector<uint8_t>;

struct check_result {
    std::vector<std::string> problems;  // one line each; empty: the image is sound
    uint32_t length = 0;                // bytes of the file
    uint32_t decoded_size = 0;          // payload_size_word, 0 when it cannot be found
};

// Checks the image file's bytes; with elf (the ELF file of the same link) also the link-level rules; with map
// (the text of the same link's map file) also every gap between the input sections of the link.
check_result check_boot_image(const bytes &image, const bytes *elf, const std::string *map = nullptr);

}  // namespace image_check

#endif
