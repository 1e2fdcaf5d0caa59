// Reads the input sections out of a GNU ld map file (see link_map.h). In the memory map, an output section
// begins at the start of a line; an input section is indented by one blank and gives its name, address, size
// and file, on one line or, when the name is long, with the address, size and file on the next line.
#include "tools/link_map.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace image_check {
namespace {

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool is_hex(const std::string &w) {
    if (w.size() < 3 || w[0] != '0' || w[1] != 'x') return false;
    for (size_t i = 2; i < w.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(w[i]))) return false;
    return true;
}

uint32_t number(const std::string &w) { return static_cast<uint32_t>(std::strtoull(w.c_str(), nullptr, 16)); }

}  // namespace

std::vector<map_section> parse_link_map(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    std::vector<map_section> sections;
    size_t i = 0;
    while (i < lines.size() && lines[i] != "Linker script and memory map") ++i;
    std::string output;  // the output section the lines are in
    for (; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (line.empty()) continue;
        if (line[0] != ' ') {
            output = line[0] == '.' ? words(line)[0] : "";
            continue;
        }
        if (output != ".text" && output != ".data") continue;
        // An input section: one blank, then a name that is not a pattern (*(...)), a fill or a FILL command.
        if (line.size() < 2 || line[1] == ' ' || line[1] == '*' || line.compare(1, 5, "FILL ") == 0) continue;
        std::vector<std::string> w = words(line);
        if (w.size() == 1 && i + 1 < lines.size()) {
            std::vector<std::string> next = words(lines[i + 1]);
            if (next.size() >= 3 && is_hex(next[0]) && is_hex(next[1])) {
                sections.push_back({w[0], number(next[0]), number(next[1])});
                ++i;
            }
        } else if (w.size() >= 3 && is_hex(w[1]) && is_hex(w[2])) {
            sections.push_back({w[0], number(w[1]), number(w[2])});
        }
    }
    return sections;
}

}  // namespace image_check
