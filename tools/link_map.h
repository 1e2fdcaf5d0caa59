// The input sections of a link, read from the linker's map file (ld -Map): every piece that the link placed in
// the loaded output sections .text and .data, with its address and size. What lies between them is padding
// that the linker filled.
#ifndef TOVAK_TOOLS_LINK_MAP_H
#define TOVAK_TOOLS_LINK_MAP_H

#include <cstdint>
#include <string>
#include <vector>

namespace image_check {

struct map_section {
    std::string name;  // the input section's name, .text.boot_start for instance
    uint32_t address;
    uint32_t size;
};

// The input sections of .text and .data in the order of the map (an empty list when the text is no map).
std::vector<map_section> parse_link_map(const std::string &text);

}  // namespace image_check

#endif
