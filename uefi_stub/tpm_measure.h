// Measurement of loaded data into the TPM: the hash of a block of memory extends a PCR, and a tagged event that
// says what was measured goes into the firmware's event log, through HashLogExtendEvent of the TCG2 protocol.
#ifndef TOVAK_UEFI_STUB_TPM_MEASURE_H
#define TOVAK_UEFI_STUB_TPM_MEASURE_H

#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/tcg2.h"
#include "uefi_stub/efi/types.h"

// The event indexes: rows of measured_event_descriptor.
enum measured_event : uint32_t {
    MEASURED_EVENT_INITRD = 0,        // an initial RAM disk loaded through its device path
    MEASURED_EVENT_LOAD_OPTIONS = 1,  // the image's raw load options
};

// One row: the PCR to extend, the tagged-event identifier and its text (text_length counts the terminator).
struct measured_event_row {
    uint32_t pcr_index;
    uint32_t tagged_event_id;
    uint32_t text_length;
    char text[52];
};
static_assert(sizeof(measured_event_row) == 64);

extern const measured_event_row measured_event_descriptor[2] __attribute__((visibility("hidden")));

// The event record handed to HashLogExtendEvent: the TCG2 event header whose data is a PC-client tagged event.
// The tagged-event data (the row's text) follows the record directly, so the whole record is
// sizeof(tpm_tagged_event) + text length bytes.
struct __attribute__((packed)) tpm_tagged_event {
    EFI_TCG2_EVENT event;
    UINT32 taggedEventID;
    UINT32 taggedEventDataSize;
};
EFI_ABI_CHECK(sizeof(tpm_tagged_event) == 26);
EFI_ABI_CHECK(offsetof(tpm_tagged_event, taggedEventID) == 18);
EFI_ABI_CHECK(offsetof(tpm_tagged_event, taggedEventDataSize) == 22);

// Measures size bytes at address into the PCR of event row event_index and logs the row's tagged event. Without
// a TCG2 protocol: EFI_UNSUPPORTED, silently. Any other failure (the record's pool allocation, the measurement
// itself) prints a warning with the event index and the status and returns that status; the record is always
// returned to the pool.
EFI_STATUS measure_into_tpm(const void *address, uint32_t size, uint32_t event_index);

#endif
