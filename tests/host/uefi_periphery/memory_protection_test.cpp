// The memory-attribute protection of an image region: which attribute calls reach the firmware, with which
// ranges, and the warning that ends the operation at each failing call.
#include "uefi_stub/memory_protection.h"

#include "uefi_fake/fake_firmware.h"
#include "uefi_stub/efi/efi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fake::Service;

// Expected and recorded lists are compared with the defaulted equality, so a wrong kind, base,
// length or mask, or a wrong order of calls, fails the test.
struct AttributeCall {
    char kind; // 'g' get, 's' set, 'c' clear
    UINT64 base;
    UINT64 length;
    UINT64 attributes; // the mask passed (set, clear); 0 for get
    bool operator==(const AttributeCall &) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. The get for the
// usual region prints as g(0x40200000, 0x30000, 0x0). The stream is left in hexadecimal
// afterwards.
std::ostream &operator<<(std::ostream &out, const AttributeCall &c)
{
    return out << c.kind << "(0x" << std::hex << c.base << ", 0x" << c.length << ", 0x" << c.attributes << ")";
}

// A memory-attribute protocol that reports one attribute mask for every region and answers each call with the
// status of its turn (success once the list is used up).
struct FakeMemoryAttribute {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol{}; // first: the stub's pointer is this object's
    UINT64 region_attributes = 0;
    std::vector<EFI_STATUS> statuses; // by call, in order
    std::vector<AttributeCall> calls;

    FakeMemoryAttribute()
    {
        // The protocol members are plain function pointers, so the lambdas capture nothing and
        // reach their object through self.
        protocol.GetMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                          UINT64 length, UINT64 *attributes) {
            FakeMemoryAttribute *f = of(self);
            EFI_STATUS status = f->record({'g', base, length, 0});
            // The mask is written only on success. On a scripted failure the caller's variable
            // keeps what it held before.
            if (status == EFI_SUCCESS)
                *attributes = f->region_attributes;
            return status;
        };
        protocol.SetMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                          UINT64 length, UINT64 attributes) {
            return of(self)->record({'s', base, length, attributes});
        };
        protocol.ClearMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                            UINT64 length, UINT64 attributes) {
            return of(self)->record({'c', base, length, attributes});
        };
    }
    static FakeMemoryAttribute *of(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self)
    {
        // The cast adjusts no address. It works only while protocol sits at offset zero, so a
        // member placed before it would break every callback.
        return reinterpret_cast<FakeMemoryAttribute *>(self);
    }
    EFI_STATUS record(AttributeCall call)
    {
        // The call is logged before its status is chosen, so a refused call still appears in the
        // list.
        calls.push_back(call);
        // A scripted status wins over the length rule. With {ok, fail} the second call fails, and
        // a third would fall through to the rule below.
        if (calls.size() <= statuses.size())
            return statuses[calls.size() - 1];
        // As the firmware answers an empty range.
        return call.length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    }
};

constexpr UINT32 base = 0x40200000;
constexpr UINT32 size = 0x30000;
// Leaves a data part that starts at 0x40221000 and is 0xF000 bytes long.
constexpr UINT32 code = 0x21000;

TEST(MemoryProtection, FirmwareWithoutTheProtocolGetsNoFurtherCallAndNoMessage)
{
    fake::FakeFirmware firmware;
    protect_image_memory(base, size, code);
    EXPECT_EQ(firmware.call_log(), std::vector<Service>{Service::LocateProtocol});
    EXPECT_EQ(firmware.console_utf8(), "");
}

struct Case {
    const char *name;
    UINT64 region_attributes;
    UINT32 code_size;
    // Answers for the get, the read-only call and the third call, in that order. An empty list
    // lets each call with a nonzero length succeed.
    std::vector<EFI_STATUS> statuses;
    std::vector<AttributeCall> calls;
    std::string console;
};

const std::string warning = "EFI stub: WARNING: ";

TEST(MemoryProtection, AttributeCallsAndWarnings)
{
    const AttributeCall get{'g', base, size, 0};
    const AttributeCall code_ro{'s', base, code, EFI_MEMORY_RO};
    const AttributeCall code_exec{'c', base, code, EFI_MEMORY_XP};
    const AttributeCall data_xp{'s', base + code, size - code, EFI_MEMORY_XP};
    const EFI_STATUS ok = EFI_SUCCESS, fail = EFI_DEVICE_ERROR;
    // The XP bit in the reported mask decides the third call: set, the code part has XP cleared;
    // clear, the data part has XP set. The unreadable case prints 0x80000011, the 32-bit error bit
    // combined with status 17.
    const std::vector<Case> cases = {
        {"non-executable region: code read-only, then executable; data untouched", EFI_MEMORY_XP | EFI_MEMORY_WB,
         code, {}, {get, code_ro, code_exec}, ""},
        {"executable region: code read-only, then data non-executable", EFI_MEMORY_WB, code, {},
         {get, code_ro, data_xp}, ""},
        {"attributes unreadable: the status is printed", 0, code, {EFI_NO_MAPPING}, {get},
         warning + "Failed to retrieve memory attributes for image region: 0x80000011\r\n"},
        {"read-only refused: nothing further", EFI_MEMORY_XP, code, {ok, fail}, {get, code_ro},
         warning + "Failed to remap code region read-only\r\n"},
        {"executable refused: the code part stays read-only", EFI_MEMORY_XP, code, {ok, ok, fail},
         {get, code_ro, code_exec}, warning + "Failed to remap code region executable\r\n"},
        {"non-executable refused", 0, code, {ok, ok, fail}, {get, code_ro, data_xp},
         warning + "Failed to remap data region non-executable\r\n"},
        {"all code: the empty data part gets no call and no warning", 0, size, {},
         {get, {'s', base, size, EFI_MEMORY_RO}}, ""},
        {"all data: the empty code part gets no call", EFI_MEMORY_XP, 0, {}, {get}, ""},
        {"all data, executable region: only the data part is made non-executable", 0, 0, {},
         {get, {'s', base, size, EFI_MEMORY_XP}}, ""},
    };
    // Firmware and protocol are rebuilt for each case, so neither calls nor console text carry
    // over.
    for (const Case &c : cases) {
        fake::FakeFirmware firmware;
        FakeMemoryAttribute attributes;
        attributes.region_attributes = c.region_attributes;
        attributes.statuses = c.statuses;
        EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
        // The firmware gets the address of the embedded member, which the callbacks cast back to
        // the whole object. The object must therefore stay in place until the call below returns.
        firmware.install_protocol(guid, &attributes.protocol);

        protect_image_memory(base, size, c.code_size);

        EXPECT_EQ(attributes.calls, c.calls) << c.name;
        EXPECT_EQ(firmware.console_utf8(), c.console) << c.name;
        // Checked for the failing cases too: no pool block may remain, whichever call ended the
        // operation.
        EXPECT_TRUE(firmware.pool_blocks().empty()) << c.name;
    }
}

// The end of this region, 0xFFFF0000 + 0x10000, is 0x100000000 and wraps to 0 in 32 bits. A range
// computed from that end would go wrong here, while start and length still fit.
TEST(MemoryProtection, ARegionEndingAt4GiBGetsNoCallPastIt)
{
    const AttributeCall get{'g', 0xFFFF0000u, 0x10000, 0};
    // The reported mask stays 0, so the executable-region path runs. With code size 0x8000 the
    // data part starts at 0xFFFF8000; with 0x10000 its length is 0 and no call for it may follow.
    const struct {
        UINT32 code_size;
        std::vector<AttributeCall> calls;
    } cases[] = {
        {0x8000, {get, {'s', 0xFFFF0000u, 0x8000, EFI_MEMORY_RO}, {'s', 0xFFFF8000u, 0x8000, EFI_MEMORY_XP}}},
        {0x10000, {get, {'s', 0xFFFF0000u, 0x10000, EFI_MEMORY_RO}}},
    };
    for (const auto &c : cases) {
        fake::FakeFirmware firmware;
        FakeMemoryAttribute attributes;
        EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
        firmware.install_protocol(guid, &attributes.protocol);

        protect_image_memory(0xFFFF0000u, 0x10000, c.code_size);

        EXPECT_EQ(attributes.calls, c.calls) << c.code_size;
        EXPECT_EQ(firmware.console_utf8(), "") << c.code_size;
    }
}

} // namespace
