#include "uefi_stub/tpm_event_log.h"

#include "support/string_routines.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"

namespace {

constexpr UINT64 four_gib = 0x100000000ull;

UINT16 read_u16(const UINT8 *p) { return static_cast<UINT16>(p[0] | p[1] << 8); }

UINT32 read_u32(const UINT8 *p)
{
    // Reading single bytes works at any alignment, and widening each byte before its shift keeps a
    // top byte of 0x80 or more out of the sign bit of an int.
    return static_cast<UINT32>(p[0]) | static_cast<UINT32>(p[1]) << 8 | static_cast<UINT32>(p[2]) << 16 |
           static_cast<UINT32>(p[3]) << 24;
}

const UINT8 *pointer_from(EFI_PHYSICAL_ADDRESS address)
{
    return reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(address));
}

// The algorithm count of a spec ID event, or 0 when header is not one. The count is also bounded by the
// header's own event size, so that the digest-size table is read only inside the header event.
UINT32 spec_id_algorithm_count(const UINT8 *header)
{
    if (read_u32(header + tcg_pcr_event::pcr_index) != 0 ||
        read_u32(header + tcg_pcr_event::event_type) != EV_NO_ACTION) {
        return 0;
    }
    for (UINT32 i = 0; i < tcg_pcr_event::digest_size; ++i) {
        if (header[tcg_pcr_event::digest + i] != 0) {
            return 0;
        }
    }
    // The 16 bytes compared include the terminating zero of the 15-character literal.
    if (SUPPORT_NAME(memcmp)(header + tcg_spec_id_event::signature, "Spec ID Event03",
                             tcg_spec_id_event::signature_size) != 0) {
        return 0;
    }
    const UINT32 count = read_u32(header + tcg_spec_id_event::number_of_algorithms);
    const UINT32 data_size = read_u32(header + tcg_pcr_event::event_size);
    const UINT32 table_offset_in_data = tcg_spec_id_event::digest_sizes - tcg_pcr_event::event;
    // The first test keeps the subtraction from wrapping. The table starts 28 bytes into the data,
    // so a data size of 37 leaves 9 bytes, room for two entries of 4; a count of 3 is refused.
    if (data_size < table_offset_in_data || count > (data_size - table_offset_in_data) / 4) {
        return 0;
    }
    return count;
}

}  // namespace

UINT32 tcg_pcr_event2_size(const UINT8 *event, const UINT8 *header)
{
    const UINT32 algorithms = spec_id_algorithm_count(header);
    if (algorithms == 0 || read_u32(event + tcg_pcr_event2::digest_count) != algorithms) {
        return 0;
    }
    const UINT8 *table = header + tcg_spec_id_event::digest_sizes;
    // With two digests of 20 and 32 bytes, offset goes from 12 over 12 + 22 = 34 to 34 + 34 = 68,
    // where the data size stands. With 8 bytes of data the event takes 68 + 4 + 8 = 80 bytes.
    UINT64 offset = tcg_pcr_event2::digests;
    for (UINT32 d = 0; d < algorithms; ++d) {
        const UINT16 algorithm = read_u16(event + offset);
        UINT32 i = 0;
        // The event's digests need not come in the header's order, so each algorithm id is looked
        // up. Without a match the digest's length is unknown and nothing behind it can be located.
        while (i < algorithms && read_u16(table + 4 * i) != algorithm) {
            ++i;
        }
        if (i == algorithms) {
            return 0;
        }
        offset += 2 + read_u16(table + 4 * i + 2);
    }
    const UINT32 data_size = read_u32(event + offset);
    if (read_u32(event + tcg_pcr_event2::event_type) == 0 && data_size == 0) {
        return 0;
    }
    const UINT64 size = offset + 4 + data_size;
    return size > 0xFFFFFFFFu ? 0 : static_cast<UINT32>(size);
}

namespace {

// Bytes of events in the final-events table: the sizes of its events up to the first that fails the size rule.
UINT32 final_events_size(const UINT8 *header)
{
    const auto *table = static_cast<const UINT8 *>(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    if (table == nullptr) {
        return 0;
    }
    // The low word of NumberOfEvents, as a signed count: 0 or less sums nothing.
    const auto count = static_cast<INT32>(read_u32(table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents)));
    UINT32 total = 0;
    const UINT8 *first = table + tcg2_final_events_first_event;
    for (INT32 i = 0; i < count; ++i) {
        // An event that would begin past the end of the address space is none the firmware could have logged.
        if (total > UINTPTR_MAX - reinterpret_cast<uintptr_t>(first)) {
            break;
        }
        const UINT32 size = tcg_pcr_event2_size(first + total, header);
        if (size == 0 || size > 0xFFFFFFFFu - total) {
            break;
        }
        total += size;
    }
    return total;
}

}  // namespace

void install_tpm_event_log_table()
{
    EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (boot_services()->LocateProtocol(&tcg2_guid, nullptr, reinterpret_cast<VOID **>(&tcg2)) != EFI_SUCCESS ||
        tcg2 == nullptr) {
        return;
    }

    EFI_PHYSICAL_ADDRESS log_address = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = EFI_FALSE;
    UINT8 version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log_address, &last_entry,
                                          &truncated);
    if (status != EFI_SUCCESS || log_address == 0) {
        log_address = 0;
        last_entry = 0;
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log_address, &last_entry,
                                   &truncated);
        if (status != EFI_SUCCESS || log_address == 0) {
            return;
        }
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }

    // The addresses are used as 32-bit pointers: a log, or a last entry, at or above 4 GiB is left out before
    // anything of it is read.
    if (log_address >= four_gib || last_entry >= four_gib) {
        return;
    }
    const UINT8 *log = pointer_from(log_address);
    UINT64 size = 0;
    if (last_entry != 0) {
        // A last entry before the log's start describes no log the copy could follow: leave the table out.
        if (last_entry < log_address) {
            return;
        }
        const UINT8 *last = pointer_from(last_entry);
        const UINT64 last_size = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                     ? tcg_pcr_event::event + UINT64{read_u32(last + tcg_pcr_event::event_size)}
                                     : tcg_pcr_event2_size(last, log);
        size = (last_entry - log_address) + last_size;
    }
    // The record, and the log it copies, must lie within the 32-bit address space: otherwise leave it out.
    if (size > 0xFFFFFFFFu - tpm_event_log_table_slack || log_address + size > four_gib) {
        return;
    }
    const UINT32 record_size = static_cast<UINT32>(size) + tpm_event_log_table_slack;

    tpm_event_log_table *record = nullptr;
    if (boot_services()->AllocatePool(EfiACPIReclaimMemory, record_size, reinterpret_cast<VOID **>(&record)) !=
        EFI_SUCCESS) {
        stub_log(LOG_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    const UINT32 final_size = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(log) : 0;

    SUPPORT_NAME(memset)(record, 0, record_size);
    record->size = static_cast<UINT32>(size);
    record->final_events_size = final_size;
    record->version = version;
    SUPPORT_NAME(memcpy)(record + 1, log, static_cast<UINT32>(size));

    EFI_GUID table_guid = TPM_EVENT_LOG_CONFIG_TABLE_GUID;
    if (boot_services()->InstallConfigurationTable(&table_guid, record) != EFI_SUCCESS) {
        boot_services()->FreePool(record);
    }
}
