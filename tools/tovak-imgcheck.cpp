// tovak-imgcheck: checks a boot image file against its format; the rules are in tools/image_check.h.
//
//   tovak-imgcheck IMAGE [--elf IMAGE.elf] [--map IMAGE.map]
//
// Prints one line per problem and exits 1 if there is any, 0 otherwise (2: bad usage or unreadable file).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tools/image_check.h"

namespace {

// Gives nothing when the file cannot be opened. An empty file gives an empty vector, which the
// checker then reports as too short. The stream-buffer iterators take every byte, whitespace
// included.
std::optional<image_check::bytes> read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return image_check::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char **argv) {
    const char *image_path = nullptr;
    const char *elf_path = nullptr;
    const char *map_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--elf") == 0 && i + 1 < argc)
            elf_path = argv[++i];
        else if (std::strcmp(argv[i], "--map") == 0 && i + 1 < argc)
            map_path = argv[++i];
        else if (!image_path && argv[i][0] != '-')
            image_path = argv[i];
        else {
            image_path = nullptr;
            break;
        }
    }
    if (!image_path) {
        std::fprintf(stderr, "usage: tovak-imgcheck IMAGE [--elf IMAGE.elf] [--map IMAGE.map]\n");
        return 2;
    }
    auto image = read_file(image_path);
    std::optional<image_check::bytes> elf;
    if (elf_path) elf = read_file(elf_path);
    std::optional<image_check::bytes> map_bytes;
    if (map_path) map_bytes = read_file(map_path);
    if (!image || (elf_path && !elf) || (map_path && !map_bytes)) {
        std::fprintf(stderr, "tovak-imgcheck: cannot read %s\n", !image ? image_path : !elf && elf_path ? elf_path : map_path);
        return 2;
    }
    std::optional<std::string> map;
    if (map_bytes) map = std::string(map_bytes->begin(), map_bytes->end());
    auto result = image_check::check_boot_image(*image, elf ? &*elf : nullptr, map ? &*map : nullptr);
    for (const auto &p : result.problems) std::fprintf(stderr, "tovak-imgcheck: %s: %s\n", image_path, p.c_str());
    if (!result.problems.empty()) {
        std::fprintf(stderr, "tovak-imgcheck: %s: %zu problem%s\n", image_path, result.problems.size(),
                     result.problems.size() == 1 ? "" : "s");
        return 1;
    }
    std::printf("tovak-imgcheck: %s: ok (%u bytes, payload decodes to %u bytes)\n", image_path, result.length,
                result.decoded_size);
    return 0;
}
