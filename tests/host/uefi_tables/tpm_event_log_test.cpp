// The copy of the firmware's TPM event log into the stub's configuration table, for logs in both formats,
// built event by event.
#include "uefi_stub/tpm_event_log.h"

#include "uefi_fake/fake_firmware.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using fake::Service;

// Spelled out here and looked up by value, so the checks fail if the table is installed under a
// different GUID.
constexpr EFI_GUID log_table_guid = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr uint16_t sha1 = 0x0004, sha256 = 0x000B;

// Appends v little-endian, lowest byte first: 0x80000003 becomes 03 00 00 80. The shifts fix the
// order whatever the host's own byte order is.
void put32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// tail must be a different vector from b, because inserting a vector's own range into itself is
// undefined.
void append(bytes &b, const bytes &tail) { b.insert(b.end(), tail.begin(), tail.end()); }

// TCG_PCR_EVENT: the format-1 event, and the first event of a format-2 log.
bytes pcr_event(uint32_t pcr, uint32_t type, const bytes &data, uint8_t digest_fill = 0)
{
    // Fixed part of 32 bytes: PCR at 0, type at 4, digest at 8 to 27, data size at 28, then the
    // data. Tests below patch single bytes at these offsets, so the layout must not shift.
    bytes e;
    put32(e, pcr);
    put32(e, type);
    e.insert(e.end(), 20, digest_fill);
    put32(e, static_cast<uint32_t>(data.size()));
    append(e, data);
    return e;
}

// The spec ID header event listing (algorithm, digest size) pairs.
bytes spec_id_header(const std::vector<std::pair<uint16_t, uint16_t>> &algorithms,
                     const char (&signature)[17] = "Spec ID Event03\0")
{
    // The array type of 17 holds 16 signature bytes plus the literal's own terminator. Only the
    // first 16 are copied, so the default ends in the explicit zero and "Spec ID Event03x" ends in
    // x instead.
    bytes data(signature, signature + 16);
    put32(data, 0);                      // platform class
    append(data, {0, 2, 0, 2});          // spec version minor, major, errata, uintn size
    // The count sits at offset 24 of the data, which is byte 56 of the whole event once the 32
    // fixed bytes are in front.
    put32(data, static_cast<uint32_t>(algorithms.size()));
    for (auto [id, size] : algorithms) {
        put16(data, id);
        put16(data, size);
    }
    // With two algorithms the data is 16 + 4 + 4 + 4 + 2 * 4 + 1 = 37 bytes, so the whole header
    // event is 69.
    data.push_back(0);                   // vendor info size
    return pcr_event(0, 3, data);
}

// TCG_PCR_EVENT2 with digests of the given (algorithm, size) and data.
bytes pcr_event2(uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>> &digests, const bytes &data)
{
    bytes e;
    put32(e, 8);
    put32(e, type);
    put32(e, static_cast<uint32_t>(digests.size()));
    // Only the algorithm id goes into the event, never the digest's size. A reader can step over a
    // digest only by finding its id in the spec ID header, which is why the parsing tests always
    // pair an event with a header.
    for (auto [id, size] : digests) {
        put16(e, id);
        e.insert(e.end(), size, static_cast<uint8_t>(id));
    }
    put32(e, static_cast<uint32_t>(data.size()));
    append(e, data);
    return e;
}

// These constants build on one another and are initialized in order of definition, so both_banks
// and sixteen must stay above the events that use them.
const std::vector<std::pair<uint16_t, uint16_t>> both_banks = {{sha1, 20}, {sha256, 32}};
const bytes header_event = spec_id_header(both_banks);
// Parentheses matter: this is sixteen bytes of 0x5A, while braces would give the two bytes 16 and
// 0x5A.
const bytes sixteen(16, 0x5A);
const bytes event_a = pcr_event2(13, both_banks, sixteen);      // 88 bytes
const bytes event_b = pcr_event2(5, both_banks, bytes(3, 0x77)); // 75 bytes

// A TCG2 protocol whose GetEventLog hands out a log per format.
class FakeTcg2Log {
public:
    // A default answer refuses the format, so a format that a test never sets up behaves as
    // unsupported.
    struct Answer {
        EFI_STATUS status = EFI_UNSUPPORTED;
        EFI_PHYSICAL_ADDRESS log = 0;
        EFI_PHYSICAL_ADDRESS last = 0;
    };
    FakeTcg2Log() { interface_.protocol.GetEventLog = &get_event_log; }
    EFI_TCG2_PROTOCOL *protocol() { return &interface_.protocol; }
    // Formats are numbered from 1 and the arrays from 0; format must be 1 or 2.
    void answer(uint32_t format, Answer a) { answers_[format - 1] = a; }
    // The log as the firmware keeps it, with its last entry at last_offset (or no last entry).
    void give(uint32_t format, const bytes &log, std::optional<size_t> last_offset)
    {
        // The log is copied first and the addresses are taken from the copy, so they stay valid
        // for as long as this object lives. Giving the same format a second log may invalidate the
        // earlier address.
        logs_[format - 1] = log;
        const auto base = reinterpret_cast<uintptr_t>(logs_[format - 1].data());
        answer(format, {EFI_SUCCESS, base, last_offset ? base + *last_offset : 0});
    }
    const std::vector<uint32_t> &formats_asked() const { return asked_; }

private:
    // The protocol must stay the first member: the callback receives only a pointer to it and
    // casts that back to the Interface to reach the owner.
    struct Interface {
        EFI_TCG2_PROTOCOL protocol;
        FakeTcg2Log *owner;
    };
    static EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT format,
                                           EFI_PHYSICAL_ADDRESS *log, EFI_PHYSICAL_ADDRESS *last,
                                           BOOLEAN *truncated)
    {
        FakeTcg2Log *self = reinterpret_cast<Interface *>(This)->owner;
        // Recorded before the answer is looked up, so refused requests count too and the tests can
        // check the order of asking.
        self->asked_.push_back(format);
        // The outputs are written whatever the status is, so a refusal can still carry addresses.
        const Answer &a = self->answers_[format - 1];
        *log = a.log;
        *last = a.last;
        *truncated = EFI_FALSE;
        return a.status;
    }
    // The owner pointer is set once to this object. A copied or moved fake would still report to
    // the original, so tests build each one in place.
    Interface interface_{{}, this};
    Answer answers_[2];
    bytes logs_[2];
    std::vector<uint32_t> asked_;
};

// A page that faults on any access.
const void *unreadable_page()
{
    static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    return page;
}

bytes log_of(std::initializer_list<bytes> events)
{
    bytes log;
    for (const bytes &e : events)
        append(log, e);
    return log;
}

// The installed table's bytes: its header, the log and the slack, as many as the pool block holds.
bytes installed_table(const fake::FakeFirmware &firmware)
{
    // No table gives an empty result, which cannot equal an expected table, since those hold at
    // least 12 bytes.
    const void *table = firmware.configuration_table(log_table_guid);
    if (table == nullptr)
        return {};
    for (const fake::PoolBlock &block : firmware.pool_blocks())
        if (block.address == table) {
            // ACPI reclaim memory is left alone by an operating system until it has finished with
            // the tables there, so the log outlives boot services.
            EXPECT_EQ(block.type, static_cast<UINT32>(EfiACPIReclaimMemory));
            const auto *p = static_cast<const uint8_t *>(table);
            return bytes(p, p + block.size);
        }
    ADD_FAILURE() << "the installed table is not a pool block";
    return {};
}

// The header is 4 + 4 + 1 = 9 bytes and the log follows at once, unaligned. The three zeros at the
// end are the slack that brings the total to the log's size plus 12.
bytes table_bytes(uint32_t final_events, uint8_t version, const bytes &log)
{
    bytes t;
    put32(t, static_cast<uint32_t>(log.size()));
    put32(t, final_events);
    t.push_back(version);
    append(t, log);
    t.insert(t.end(), 3, 0);
    return t;
}

// The count is written as given, not derived from the events, so a case can claim more entries
// than it holds. It goes out as low word then high word: 0x100000000 becomes 0 followed by 1.
bytes final_events_table(uint64_t count, std::initializer_list<bytes> events)
{
    bytes t;
    put32(t, 1);
    put32(t, 0);
    put32(t, static_cast<uint32_t>(count));
    put32(t, static_cast<uint32_t>(count >> 32));
    for (const bytes &e : events)
        append(t, e);
    return t;
}

TEST(TcgPcrEvent2Size, FollowsTheHeadersDigestSizes)
{
    EXPECT_EQ(event_a.size(), 12u + 22 + 34 + 4 + 16);
    struct Case {
        const char *name;
        bytes header, event;
        uint32_t size;
    };
    const Case cases[] = {
        {"two banks and 16 data bytes", header_event, event_a, 88},
        {"an algorithm the header does not list", header_event,
         pcr_event2(13, {{sha1, 20}, {0x000C, 48}}, sixteen), 0},
        {"a digest count other than the header's", header_event, pcr_event2(13, {{sha1, 20}}, sixteen), 0},
        {"event type and size both 0", header_event, pcr_event2(0, both_banks, {}), 0},
        {"event type 0 with data", header_event, pcr_event2(0, both_banks, {1}), 12 + 22 + 34 + 4 + 1},
        {"an event of another type without data", header_event, pcr_event2(13, both_banks, {}), 12 + 22 + 34 + 4},
        {"the header read as an event", header_event, header_event, 0},
        {"signature without its zero", spec_id_header(both_banks, "Spec ID Event03x"), event_a, 0},
        {"header in another PCR", [] { bytes h = header_event; h[0] = 1; return h; }(), event_a, 0},
        {"header with a non-zero digest", [] { bytes h = header_event; h[27] = 1; return h; }(), event_a, 0},
        {"header of another event type", [] { bytes h = header_event; h[4] = 4; return h; }(), event_a, 0},
        {"header listing no algorithm", spec_id_header({}), pcr_event2(13, {}, sixteen), 0},
        {"algorithm count beyond the header's own data",
         [] { bytes h = header_event; h[56] = 0xFF; h[57] = 0xFF; return h; }(), event_a, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tcg_pcr_event2_size(c.event.data(), c.header.data()), c.size) << c.name;
}

struct LogCase {
    const char *name;
    // Chooses which format the fake answers: 1 when true, with format 2 left refused, otherwise 2.
    bool format2_refused;
    bytes log;
    std::optional<size_t> last_offset;
    std::optional<bytes> final_events;
    uint8_t version;
    // Less than the whole log when the last event cannot be measured, since it then adds 0 to its
    // own offset.
    size_t copied;          // log bytes in the table
    // Total bytes of the final events that could be measured, not their number.
    uint32_t final_size;
};

TEST(TpmEventLogTable, CopiesTheLogWithItsSizesAndFormat)
{
    const bytes v1_last = pcr_event(4, 0x80000003u, bytes(9, 0x33), 0xEE);
    const bytes v1_log = log_of({pcr_event(0, 8, bytes(5, 1), 0x11), v1_last});
    const bytes v2_log = log_of({header_event, event_b, event_a});
    const size_t v2_last = header_event.size() + event_b.size();
    const bytes unknown_last = pcr_event2(13, {{sha1, 20}, {0x0012, 32}}, sixteen);
    const bytes empty_last = pcr_event2(0, both_banks, {});
    const bytes typed_empty = pcr_event2(13, both_banks, {}); // only type 0 with size 0 ends a log
    const bytes bad_header = spec_id_header(both_banks, "Spec ID Event03x");
    // A final event that claims almost 4 GiB of data: the next one would begin past the end of the address space.
    bytes claims_4gib = pcr_event2(13, both_banks, {});
    claims_4gib[claims_4gib.size() - 3] = 0x00, claims_4gib[claims_4gib.size() - 2] = 0xFF,
    claims_4gib[claims_4gib.size() - 1] = 0xFF;
    const LogCase cases[] = {
        {"format 1 when format 2 is refused", true, v1_log, v1_log.size() - v1_last.size(), std::nullopt, 1,
         v1_log.size(), 0},
        {"format 1 ignores a final-events table", true, v1_log, v1_log.size() - v1_last.size(),
         final_events_table(1, {event_a}), 1, v1_log.size(), 0},
        {"format 2 whole log, no final events", false, v2_log, v2_last, std::nullopt, 2, v2_log.size(), 0},
        {"format 2, three final events", false, v2_log, v2_last, final_events_table(3, {event_a, event_b, event_a}),
         2, v2_log.size(), 88 + 75 + 88},
        {"final events stop at the first that fails", false, v2_log, v2_last,
         final_events_table(3, {event_a, empty_last, event_b}), 2, v2_log.size(), 88},
        {"final events with a zero low count word", false, v2_log, v2_last,
         final_events_table(0x100000000ull, {event_a}), 2, v2_log.size(), 0},
        {"final events with a negative low count word", false, v2_log, v2_last,
         final_events_table(0xFFFFFFFFull, {event_a}), 2, v2_log.size(), 0},
        {"final events end where the next would begin past 4 GiB", false, v2_log, v2_last,
         final_events_table(2, {claims_4gib, event_a}), 2, v2_log.size(), 72 + 0xFFFF0000u},
        {"no last entry: empty log, final events still counted", false, v2_log, std::nullopt,
         final_events_table(1, {event_b}), 2, 0, 75},
        {"the header is the only entry", false, header_event, 0, std::nullopt, 2, 0, 0},
        {"last event names an unlisted algorithm", false, log_of({header_event, event_b, unknown_last}), v2_last, std::nullopt,
         2, v2_last, 0},
        {"last event of type 0 and size 0", false, log_of({header_event, event_b, empty_last}), v2_last, std::nullopt,
         2, v2_last, 0},
        {"last and final events of another type without data", false, log_of({header_event, event_b, typed_empty}),
         v2_last, final_events_table(2, {typed_empty, event_b}), 2, v2_last + typed_empty.size(),
         static_cast<uint32_t>(typed_empty.size() + event_b.size())},
        {"a signature without its zero fails every event", false, log_of({bad_header, event_b, event_a}),
         bad_header.size() + event_b.size(), final_events_table(1, {event_a}), 2, bad_header.size() + event_b.size(),
         0},
    };
    for (const LogCase &c : cases) {
        fake::FakeFirmware firmware;
        FakeTcg2Log tpm;
        firmware.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
        tpm.give(c.format2_refused ? 1 : 2, c.log, c.last_offset);
        bytes final_table = c.final_events.value_or(bytes{});
        if (c.final_events)
            firmware.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());

        install_tpm_event_log_table();

        const bytes expected = table_bytes(c.final_size, c.version, bytes(c.log.begin(), c.log.begin() + c.copied));
        EXPECT_EQ(installed_table(firmware), expected) << c.name;
        EXPECT_EQ(firmware.pool_allocation_sizes(), std::vector<UINTN>{c.copied + 12}) << c.name;
        EXPECT_EQ(tpm.formats_asked(), c.format2_refused ? (std::vector<uint32_t>{2, 1}) : std::vector<uint32_t>{2})
            << c.name;
        EXPECT_EQ(firmware.console_utf8(), "") << c.name;
    }
}

TEST(TpmEventLogTable, NoTpmOrNoLogLeavesNothing)
{
    const bytes v1_log = pcr_event(0, 8, bytes(5, 1));
    // Last entries whose event size makes the log too large for 32 bits, or run past the 4 GiB line.
    bytes huge = v1_log, past_4gib = v1_log;
    huge[28] = 0xF0, huge[29] = huge[30] = huge[31] = 0xFF;
    past_4gib[31] = 0xF0;
    const auto huge_at = reinterpret_cast<uintptr_t>(huge.data());
    const auto past_at = reinterpret_cast<uintptr_t>(past_4gib.data());
    struct Case {
        const char *name;
        bool tpm;
        FakeTcg2Log::Answer format2, format1;
        std::vector<uint32_t> asked;
    };
    const auto log = reinterpret_cast<uintptr_t>(v1_log.data());
    // Above 4 GiB, with a low word that points at memory no read may touch.
    const EFI_PHYSICAL_ADDRESS high = 0x100000000ull + reinterpret_cast<uintptr_t>(unreadable_page());
    const Case cases[] = {
        {"no TCG2 protocol", false, {}, {}, {}},
        {"both formats refused", true, {EFI_UNSUPPORTED}, {EFI_DEVICE_ERROR}, {2, 1}},
        {"format 2 at address 0, format 1 refused", true, {EFI_SUCCESS, 0, 0}, {EFI_UNSUPPORTED}, {2, 1}},
        {"format 1 at address 0", true, {EFI_UNSUPPORTED}, {EFI_SUCCESS, 0, log}, {2, 1}},
        {"a last entry below the log", true, {EFI_UNSUPPORTED}, {EFI_SUCCESS, log, log - 4}, {2, 1}},
        {"a size that does not fit 32 bits with the record header", true, {EFI_UNSUPPORTED},
         {EFI_SUCCESS, huge_at, huge_at}, {2, 1}},
        {"a log that would run past 4 GiB", true, {EFI_UNSUPPORTED}, {EFI_SUCCESS, past_at, past_at}, {2, 1}},
        {"an empty log at 4 GiB", true, {EFI_SUCCESS, 0x100000000ull, 0}, {EFI_UNSUPPORTED}, {2}},
        {"a log and its last entry above 4 GiB", true, {EFI_UNSUPPORTED}, {EFI_SUCCESS, high, high}, {2, 1}},
        {"a last entry above 4 GiB", true, {EFI_UNSUPPORTED}, {EFI_SUCCESS, log, high}, {2, 1}},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware firmware;
        FakeTcg2Log tpm;
        if (c.tpm)
            firmware.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
        tpm.answer(2, c.format2);
        tpm.answer(1, c.format1);

        install_tpm_event_log_table();

        EXPECT_EQ(tpm.formats_asked(), c.asked) << c.name;
        EXPECT_EQ(firmware.configuration_table(log_table_guid), nullptr) << c.name;
        EXPECT_EQ(firmware.calls(Service::AllocatePool), 0u) << c.name;
        EXPECT_EQ(firmware.console_utf8(), "") << c.name;
    }
}

// A failed allocation is reported on the console, while a refused installation is silent but must
// give the already allocated block back.
TEST(TpmEventLogTable, RefusalsOfThePoolOrTheTableLeaveNothingBehind)
{
    struct Case {
        Service refused;
        const char *message;
    };
    const Case cases[] = {
        {Service::AllocatePool, "EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
        {Service::InstallConfigurationTable, ""},
    };
    const bytes log = log_of({header_event, event_a});
    for (const Case &c : cases) {
        fake::FakeFirmware firmware;
        FakeTcg2Log tpm;
        firmware.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
        tpm.give(2, log, header_event.size());
        firmware.fail_call(c.refused, 1, EFI_OUT_OF_RESOURCES);

        install_tpm_event_log_table();

        EXPECT_EQ(firmware.console_utf8(), c.message) << fake::service_name(c.refused);
        EXPECT_EQ(firmware.configuration_table(log_table_guid), nullptr);
        // For the refused installation this is the check that the table's memory was freed.
        EXPECT_TRUE(firmware.pool_blocks().empty());
    }
}

}  // namespace
