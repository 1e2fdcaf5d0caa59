// The TPM event log handed to the kernel. The firmware keeps its measurement log in boot-services memory, which
// is gone after the exit from boot services; install_tpm_event_log_table copies it into a configuration table
// of the stub's own, with the log's format and, for a crypto-agile log, how many bytes of events the firmware's
// final-events table held when the copy was made.
#ifndef TOVAK_UEFI_STUB_TPM_EVENT_LOG_H
#define TOVAK_UEFI_STUB_TPM_EVENT_LOG_H

#include "uefi_stub/efi/tcg2.h"
#include "uefi_stub/efi/types.h"

#define TPM_EVENT_LOG_CONFIG_TABLE_GUID \
    EFI_GUID{0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}}

// What the kernel reads (little-endian, packed): this header, then size bytes of log copied byte for byte from
// its start. The record is allocated with tpm_event_log_table_slack bytes beyond the log and zeroed first, so
// three zero bytes follow the log.
struct __attribute__((packed)) tpm_event_log_table {
    UINT32 size;              // log bytes that follow the header
    UINT32 final_events_size; // bytes of events in the final-events table at copy time; 0 for format 1
    UINT8 version;            // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
};
EFI_ABI_CHECK(sizeof(tpm_event_log_table) == 9);
EFI_ABI_CHECK(offsetof(tpm_event_log_table, final_events_size) == 4);
EFI_ABI_CHECK(offsetof(tpm_event_log_table, version) == 8);

// Bytes the record takes beyond its log.
constexpr UINT32 tpm_event_log_table_slack = 12;

// Layout of the events read (TCG PC client firmware profile; little-endian, any byte alignment after the
// digests). TCG_PCR_EVENT is the only event form of format 1 and the form of a format-2 log's first event.
namespace tcg_pcr_event {
constexpr UINT32 pcr_index = 0;
constexpr UINT32 event_type = 4;
constexpr UINT32 digest = 8;       // 20 bytes
constexpr UINT32 digest_size = 20;
constexpr UINT32 event_size = 28;
constexpr UINT32 event = 32;       // event data, event_size bytes
}  // namespace tcg_pcr_event

// The first event of a format-2 log: a TCG_PCR_EVENT whose data is the spec ID event (offsets in the event).
namespace tcg_spec_id_event {
constexpr UINT32 signature = 32;   // 16 bytes: "Spec ID Event03" and a zero byte
constexpr UINT32 signature_size = 16;
constexpr UINT32 number_of_algorithms = 56;
constexpr UINT32 digest_sizes = 60; // number_of_algorithms pairs of u16 algorithm id and u16 digest size
}  // namespace tcg_spec_id_event

// TCG_PCR_EVENT2, every later event of a format-2 log and every event of the final-events table.
namespace tcg_pcr_event2 {
constexpr UINT32 pcr_index = 0;
constexpr UINT32 event_type = 4;
constexpr UINT32 digest_count = 8;
constexpr UINT32 digests = 12;     // digest_count times (u16 algorithm id, digest), then u32 event size, data
}  // namespace tcg_pcr_event2

constexpr UINT32 EV_NO_ACTION = 3;

// The events of the final-events table start after its 16-byte header.
constexpr UINT32 tcg2_final_events_first_event = 16;

// Size in bytes of the TCG_PCR_EVENT2 at event, with the digest sizes that the spec ID event of the log's first
// event (header) lists; 0 when header is not a spec ID event, when event's digest count differs from the
// header's algorithm count, when it names an algorithm the header does not list, or when its event type and
// event size are both 0.
UINT32 tcg_pcr_event2_size(const UINT8 *event, const UINT8 *header);

// Copies the firmware's TPM event log into a configuration table for the kernel. Best effort: without a TCG2
// protocol or a log nothing happens; a refused allocation prints an error; a refused installation frees the
// copy. Nothing is returned.
void install_tpm_event_log_table();

#endif
