// Fuzzes the copy of the firmware's TPM event log: any log and final-events table that a TCG2 protocol could
// hand out. Input (little-endian):
//   byte 0    flags: bit 0 GetEventLog answers format 2, bit 1 it answers format 1, bit 2 the final-events
//             table is installed, bit 3 format 2 answers with log address 0, bit 4 no last entry, bit 5 the
//             last entry lies up to 64 KiB before the log, bit 6 InstallConfigurationTable refuses
//   u32       offset of the last entry in the log (taken modulo the log's length)
//   u32       length of the log (at most the bytes that follow)
//   ...       the log, then the final-events table: each in a block of exactly its size
//
// The stub is told no length: the firmware's log ends with its last entry and the final-events table with its
// last event. An input whose events run past its bytes therefore describes no log a firmware could hold, and is
// passed over; every other input is also worked out here, reading only inside the bytes given, and the table the
// stub installs must say the same: its size, final-events size, version and the log copied byte for byte, in an
// EfiACPIReclaimMemory pool block of the size plus 12 bytes whose last three are zero. Nothing else stays
// allocated, and when the table is left out or refused nothing at all.
#include <cstring>
#include <optional>

#include "fuzz_checks.h"
#include "uefi_stub/efi/tcg2.h"
#include "uefi_stub/tpm_event_log.h"

namespace {

// Bytes that may only be read inside their length: a read past it makes the input unusable.
struct Bounded {
    const uint8_t *p;
    uint64_t n;
    bool past_end = false;
    bool has(uint64_t at, uint64_t count)
    {
        if (at + count > n)
            past_end = true;
        return !past_end;
    }
    uint32_t u32(uint64_t at)
    {
        if (!has(at, 4))
            return 0;
        return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
    }
    uint16_t u16(uint64_t at) { return has(at, 2) ? static_cast<uint16_t>(p[at] | p[at + 1] << 8) : 0; }
};

// The algorithm count of the log's header event (its first), read in the order the stub reads it; 0 when it is
// no spec ID event or its digest-size table would run past the header's own data.
uint32_t algorithm_count(Bounded &log)
{
    if (log.u32(0) != 0 || log.u32(4) != EV_NO_ACTION)
        return 0;
    for (uint64_t i = 8; i < 28; ++i)
        if (!log.has(i, 1) || log.p[i] != 0)
            return 0;
    if (!log.has(32, 16) || memcmp(log.p + 32, "Spec ID Event03", 16) != 0)
        return 0;
    const uint32_t count = log.u32(56);
    const uint32_t data = log.u32(28);
    if (data < 28 || count > (data - 28) / 4)
        return 0;
    return count;
}

// The size of the TCG_PCR_EVENT2 at offset at of events, by the header's digest sizes; 0 when the rule fails.
uint32_t event2_size(Bounded &events, uint64_t at, Bounded &log)
{
    const uint32_t count = algorithm_count(log);
    if (count == 0 || events.u32(at + 8) != count)
        return 0;
    uint64_t offset = 12;
    for (uint32_t d = 0; d < count && !events.past_end && !log.past_end; ++d) {
        const uint16_t algorithm = events.u16(at + offset);
        uint32_t i = 0;
        while (i < count && log.u16(60 + 4 * i) != algorithm && !log.past_end)
            ++i;
        if (i == count)
            return 0;
        offset += 2 + log.u16(60 + 4 * i + 2);
    }
    const uint32_t data = events.u32(at + offset);
    if (events.u32(at + 4) == 0 && data == 0)
        return 0;
    const uint64_t size = offset + 4 + data;
    return size > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(size);
}

class Tcg2 {
public:
    struct Answer {
        EFI_STATUS status = EFI_UNSUPPORTED;
        EFI_PHYSICAL_ADDRESS log = 0, last = 0;
    };
    Tcg2() { interface_.protocol.GetEventLog = &get_event_log; }
    EFI_TCG2_PROTOCOL *protocol() { return &interface_.protocol; }
    Answer answers[2];

private:
    struct Interface {
        EFI_TCG2_PROTOCOL protocol;
        Tcg2 *owner;
    };
    static EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT format,
                                           EFI_PHYSICAL_ADDRESS *log, EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated)
    {
        const Answer &a = reinterpret_cast<Interface *>(This)->owner->answers[format == 1 ? 0 : 1];
        *log = a.log;
        *last = a.last;
        *truncated = EFI_FALSE;
        return a.status;
    }
    Interface interface_{{}, this};
};

struct Expected {
    uint32_t size, final_events_size;
    uint8_t version;
};

class InstallRefused : public fake::FakeFirmware {
public:
    EFI_STATUS InstallConfigurationTable(EFI_GUID *guid, VOID *table) override
    {
        return table != nullptr ? EFI_OUT_OF_RESOURCES : FakeFirmware::InstallConfigurationTable(guid, table);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    const uint8_t flags = data[0];
    uint32_t last_offset, log_length;
    memcpy(&last_offset, data + 1, 4);
    memcpy(&log_length, data + 5, 4);
    data += 9;
    size -= 9;
    if (log_length > size)
        log_length = static_cast<uint32_t>(size);
    if (log_length != 0)
        last_offset %= log_length;
    std::unique_ptr<uint8_t[]> log = fuzz::exact_copy(data, log_length);
    // A final-events table has at least its 16-byte header.
    const size_t final_length = size - log_length < 16 ? 16 : size - log_length;
    std::unique_ptr<uint8_t[]> final_table(new uint8_t[final_length]());
    memcpy(final_table.get(), data + log_length, size - log_length);

    const auto log_address = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(log.get()));
    EFI_PHYSICAL_ADDRESS last = 0;
    const bool last_before_log = (flags & 32) && !(flags & 16);
    if (!(flags & 16))
        last = last_before_log ? log_address - 1 - (last_offset & 0xFFFF) : log_address + last_offset;
    Tcg2 tcg2;
    if (flags & 1)
        tcg2.answers[1] = {EFI_SUCCESS, (flags & 8) ? 0 : log_address, last};
    if (flags & 2)
        tcg2.answers[0] = {EFI_SUCCESS, log_address, last};

    // What the table must say, or nothing.
    std::optional<Expected> expected;
    const bool format2 = (flags & 1) && !(flags & 8);
    if (format2 || (flags & 2)) {
        Bounded bytes{log.get(), log_length};
        Bounded header{log.get(), log_length};
        uint64_t copy = 0;
        if (last != 0 && !last_before_log) {
            const uint64_t last_size = format2 ? event2_size(bytes, last_offset, header)
                                               : 32 + uint64_t{bytes.u32(last_offset + 28)};
            copy = last_offset + last_size;
        }
        bytes.has(0, copy);
        uint32_t final_total = 0;
        Bounded events{final_table.get(), final_length};
        if (format2 && (flags & 4)) {
            const auto count = static_cast<int32_t>(events.u32(8));
            uint64_t at = 16;
            for (int32_t i = 0; i < count && !events.past_end && !header.past_end; ++i) {
                const uint32_t s = event2_size(events, at, header);
                if (s == 0 || s > 0xFFFFFFFFu - final_total)
                    break;
                final_total += s;
                at += s;
            }
        }
        if (bytes.past_end || header.past_end || events.past_end)
            return 0;  // events that run past the bytes given
        if (!last_before_log)
            expected = Expected{static_cast<uint32_t>(copy), final_total, static_cast<uint8_t>(format2 ? 2 : 1)};
    }

    std::unique_ptr<fake::FakeFirmware> owned(flags & 64 ? new InstallRefused : new fake::FakeFirmware);
    fake::FakeFirmware &fw = *owned;
    fw.install_protocol(EFI_TCG2_PROTOCOL_GUID, tcg2.protocol());
    if (flags & 4)
        fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.get());
    const fuzz::Holdings start = fuzz::holdings(fw);

    install_tpm_event_log_table();

    const auto *table = static_cast<const uint8_t *>(fw.configuration_table(TPM_EVENT_LOG_CONFIG_TABLE_GUID));
    FUZZ_CHECK(fw.page_blocks() == start.pages);
    if (!expected || (flags & 64)) {
        FUZZ_CHECK(table == nullptr);
        FUZZ_CHECK(fuzz::holdings(fw) == start);
        return 0;
    }
    FUZZ_CHECK(table != nullptr);
    FUZZ_CHECK(fw.pool_blocks().size() == start.pool_blocks + 1);
    tpm_event_log_table header;
    memcpy(&header, table, sizeof header);
    FUZZ_CHECK(header.size == expected->size);
    FUZZ_CHECK(header.final_events_size == expected->final_events_size);
    FUZZ_CHECK(header.version == expected->version);
    bool found = false;
    for (const fake::PoolBlock &block : fw.pool_blocks())
        if (block.address == table)
            found = block.size == header.size + tpm_event_log_table_slack && block.type == EfiACPIReclaimMemory;
    FUZZ_CHECK(found);
    FUZZ_CHECK(memcmp(table + sizeof header, log.get(), header.size) == 0);
    static constexpr uint8_t zeros[3] = {};
    FUZZ_CHECK(memcmp(table + sizeof header + header.size, zeros, 3) == 0);
    return 0;
}
