/*
 * Measures a block of memory with the firmware's TCG2 protocol, labelling it from a fixed table.
 * The event index picks a row that supplies the PCR, the tag and the text. The function builds a
 * temporary pool record from the row, passes it with the data to the firmware and frees it.
 */
#include "uefi_stub/tpm_measure.h"

#include "support/string_routines.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"

const measured_event_row measured_event_descriptor[2] = {
    {9, 0x8F3B22EC, 13, "Tovak initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

EFI_STATUS measure_into_tpm(const void *address, uint32_t size, uint32_t event_index)
{
    EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    // The interface pointer decides whether there is a TPM, whatever the status says.
    boot_services()->LocateProtocol(&tcg2_guid, nullptr, reinterpret_cast<VOID **>(&tcg2));
    if (tcg2 == nullptr) {
        return EFI_UNSUPPORTED;
    }

    // event_index must be 0 or 1, because it indexes the two-row table directly.
    const measured_event_row &row = measured_event_descriptor[event_index];
    const uint32_t record_size = sizeof(tpm_tagged_event) + row.text_length;
    tpm_tagged_event *record = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, record_size, reinterpret_cast<VOID **>(&record));
    if (status == EFI_SUCCESS) {
        // Size covers the trailing text as well as the struct: 26 + 13 = 39 bytes for row 0.
        record->event.Size = record_size;
        record->event.Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
        record->event.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        record->event.Header.PCRIndex = row.pcr_index;
        record->event.Header.EventType = EV_EVENT_TAG;
        record->taggedEventID = row.tagged_event_id;
        record->taggedEventDataSize = row.text_length;
        // The struct is packed, so record + 1 is byte 26, where the tag's data begins.
        SUPPORT_NAME(memcpy)(record + 1, row.text, row.text_length);

        status = tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<uintptr_t>(address), size,
                                          &record->event);
        boot_services()->FreePool(record);
    }
    if (status != EFI_SUCCESS) {
        stub_log(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(event_index),
                 static_cast<unsigned long>(status));
    }
    return status;
}
