// Whole-file reading for the host tools and the benchmarks.
#ifndef TOVAK_TOOLS_FILE_BYTES_H
#define TOVAK_TOOLS_FILE_BYTES_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

// Appends the whole file at path to data; false when it cannot be opened or read (errno says why).
inline bool read_whole_file(const char *path, std::vector<uint8_t> &data) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return false;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

#endif
