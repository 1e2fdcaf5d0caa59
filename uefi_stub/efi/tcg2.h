// The TCG2 protocol of a TPM 2.0: event log access and measurement, with the event record it takes and the
// final-events configuration table.
#ifndef TOVAK_UEFI_STUB_EFI_TCG2_H
#define TOVAK_UEFI_STUB_EFI_TCG2_H

#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

// Declares how boot code talks to a TPM 2.0 through the firmware: asking for its capabilities,
// measuring data into a PCR, and locating the event log that explains those measurements. A
// measurement passes the data to hash and an event record separately; the firmware extends the PCR
// and normally logs the event. Once the log has been fetched, later events are also recorded in
// the final-events table, so a complete log is put together from both. The records have byte-exact
// layouts, which the checks at the end pin down.
#define EFI_TCG2_PROTOCOL_GUID \
    EFI_GUID{0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}}

#define EFI_TCG2_FINAL_EVENTS_TABLE_GUID \
    EFI_GUID{0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}}

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u

// Flags of HashLogExtendEvent.
#define EFI_TCG2_EXTEND_ONLY 0x0000000000000001ull
// The data is hashed as a PE/COFF image, by the Authenticode rules, instead of as a flat run of
// bytes.
#define EFI_TCG2_PE_COFF_IMAGE 0x0000000000000010ull

#define EFI_TCG2_EVENT_HEADER_VERSION 1u
#define EV_EVENT_TAG 0x00000006u

struct __attribute__((packed)) EFI_TCG2_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

struct __attribute__((packed)) EFI_TCG2_BOOT_SERVICE_CAPABILITY {
    // Set by the caller to the size of its buffer before GetCapability, so the firmware knows how
    // much it may fill in.
    UINT8 Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    UINT32 HashAlgorithmBitmap;
    UINT32 SupportedEventLogs;
    // GetCapability can succeed with no TPM behind it, so this flag has to be tested as well as
    // the status.
    BOOLEAN TPMPresentFlag;
    UINT16 MaxCommandSize;
    UINT16 MaxResponseSize;
    UINT32 ManufacturerID;
    UINT32 NumberOfPCRBanks;
    UINT32 ActivePcrBanks;
};

// Packing puts PCRIndex at offset 6, straight after the 2-byte version. With natural alignment it
// would move to 8 and the header would grow from 14 to 16 bytes.
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
    // Covers this header alone, 14 bytes, unlike Size in the enclosing record.
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
};

// The event record: its fixed part, then the event data (Size counts the whole record).
struct __attribute__((packed)) EFI_TCG2_EVENT {
    // With 20 bytes of event data this is 18 + 20 = 38.
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
};

// The final-events table: its header; the events follow from offset 16.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    EFI_ALIGN64 UINT64 Version;
    // The events vary in length, so this count cannot be turned into a byte size; each event has
    // to be parsed to find the next.
    EFI_ALIGN64 UINT64 NumberOfEvents;
};

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL *This,
                                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
// EventLogLastEntry is the address where the last entry starts, not where the log ends. The log's
// length is the distance from EventLogLocation to it plus the size of that last entry, which must
// be parsed.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);
// DataToHash is what gets measured, while EfiTcgEvent only supplies the PCR index, event type and
// data for the log. DataToHash is a 64-bit physical address, so a 4-byte pointer has to be widened
// without sign extension.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT *EfiTcgEvent);
// Passes a raw TPM command through; both block sizes are in bytes.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                                    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                                    UINT8 *OutputParameterBlock);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
// The new selection takes effect only after a restart; the next call in the table then reports how
// the request ended.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                                        UINT32 *OperationPresent,
                                                                        UINT32 *Response);

// Seven pointers of 4 bytes make 28. The firmware fills the slots by position, so their order is
// fixed.
struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_GET_CAPABILITY GetCapability;
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
    EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
    EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
    EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};

EFI_ABI_CHECK(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 30);
EFI_ABI_CHECK(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
EFI_ABI_CHECK(sizeof(EFI_TCG2_EVENT) == 18);
EFI_ABI_CHECK(offsetof(EFI_TCG2_EVENT, Header) == 4);
EFI_ABI_CHECK(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4);
EFI_ABI_CHECK(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
EFI_ABI_CHECK(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);
EFI_ABI_CHECK(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
EFI_ABI_CHECK(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);
EFI_ABI_CHECK(sizeof(EFI_TCG2_PROTOCOL) == 28);
EFI_ABI_CHECK(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
EFI_ABI_CHECK(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8);

#endif
