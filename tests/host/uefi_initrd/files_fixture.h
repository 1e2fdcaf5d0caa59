// What the tests of file loading and of the initial RAM disk share: a fake firmware whose image was loaded from
// a volume of its own, the stub's globals back at their load values around every test, and readers of what the
// code under test left behind.
#ifndef TOVAK_TESTS_HOST_UEFI_INITRD_FILES_FIXTURE_H
#define TOVAK_TESTS_HOST_UEFI_INITRD_FILES_FIXTURE_H

#include <initializer_list>
#include <string>

#include "fake_files.h"
#include "uefi_stub/cmdline_files.h"
#include "uefi_stub/console.h"
#include "uefi_stub/stub_options.h"

namespace fake {

// A block of n bytes whose values depend on seed, so that misplaced bytes show.
inline bytes pattern(size_t n, uint8_t seed)
{
    bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

inline bytes join(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The UTF-16 units of text as bytes, without a terminator.
inline bytes utf16_bytes(const std::u16string &text)
{
    bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// The console text of levelled messages: "EFI stub: " before each, a carriage return before its line feed.
inline std::string logged(std::initializer_list<std::string> messages)
{
    std::string out;
    for (const std::string &m : messages)
        out += "EFI stub: " + m.substr(0, m.size() - 1) + "\r\n";
    return out;
}

inline bytes memory_at(uint32_t address, uint32_t size)
{
    const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
    return bytes(p, p + size);
}

// A fake firmware whose image was loaded from a volume of its own ("own"), with the stub's globals at their load
// values while it lives.
class World {
public:
    World()
    {
        reset_globals();
        fw.loaded_image().DeviceHandle = own.handle();
    }
    ~World() { reset_globals(); }

    static void reset_globals()
    {
        g_path_from_text_protocol = nullptr;
        g_no_initrd = 0;
        g_console_log_level = console_log_level_default;
    }

    FakeFirmware fw;
    FakeVolume own{fw, 1};
};

} // namespace fake

#endif
