// The runtime services table, every slot in table order, and the variable attributes.
#ifndef TOVAK_UEFI_STUB_EFI_RUNTIME_SERVICES_H
#define TOVAK_UEFI_STUB_EFI_RUNTIME_SERVICES_H

#include "uefi_stub/efi/memory.h"
#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

// Lays out the table of firmware calls that can remain usable after boot services end, together
// with the constants and records those calls take. The system table points to it, and callers
// reach each service through its slot, so the order of the slots is part of the binary interface.
// A separate configuration table carries a bit mask of the services that still work at runtime.
// Its bits are numbered differently from the slots, so one cannot be derived from the other. The
// checks at the end hold the key offsets in place.
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull // "RUNTSERV"

// Vendor GUID of the architectural variables ("SecureBoot", "SetupMode", ...).
#define EFI_GLOBAL_VARIABLE \
    EFI_GUID{0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}}

#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
// Runtime access is valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008u
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020u
// A request to SetVariable to add to the existing data rather than a stored property, so
// GetVariable does not report it.
#define EFI_VARIABLE_APPEND_WRITE 0x00000040u

// Bits of RuntimeServicesSupported in the runtime-properties table.
#define EFI_RT_SUPPORTED_GET_TIME 0x0001u
#define EFI_RT_SUPPORTED_SET_TIME 0x0002u
#define EFI_RT_SUPPORTED_GET_WAKEUP_TIME 0x0004u
#define EFI_RT_SUPPORTED_SET_WAKEUP_TIME 0x0008u
#define EFI_RT_SUPPORTED_GET_VARIABLE 0x0010u
#define EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME 0x0020u
#define EFI_RT_SUPPORTED_SET_VARIABLE 0x0040u
#define EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP 0x0080u
#define EFI_RT_SUPPORTED_CONVERT_POINTER 0x0100u
#define EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT 0x0200u
#define EFI_RT_SUPPORTED_RESET_SYSTEM 0x0400u
#define EFI_RT_SUPPORTED_UPDATE_CAPSULE 0x0800u
#define EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES 0x1000u
#define EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO 0x2000u
// Bits 0 to 13 together: 0x4000 - 1 = 0x3FFF.
#define EFI_RT_SUPPORTED_ALL 0x3FFFu

// The runtime-properties configuration table (read only).
#define EFI_RT_PROPERTIES_TABLE_GUID \
    EFI_GUID{0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}}

// A clear bit means the service is not supported after ExitBootServices. Firmware that does not
// publish this table is taken to support them all.
struct EFI_RT_PROPERTIES_TABLE {
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
};

enum EFI_RESET_TYPE : UINT32 {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};

struct EFI_TIME_CAPABILITIES {
    UINT32 Resolution;
    UINT32 Accuracy;
    BOOLEAN SetsToZero;
};

struct EFI_CAPSULE_HEADER {
    EFI_GUID CapsuleGuid;
    // May be larger than this structure when a capsule type extends the header, so the payload
    // starts HeaderSize bytes in, not at sizeof.
    UINT32 HeaderSize;
    UINT32 Flags;
    // Counts the header as well as the payload.
    UINT32 CapsuleImageSize;
};

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
// Can be called only once, after ExitBootServices. DescriptorSize must be the stride reported with
// the memory map, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR); using the structure's size would
// misread every entry after the first.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR *VirtualMap);
// Usable only while SetVirtualAddressMap is notifying runtime drivers of the change.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize is in bytes, the capacity going in and the variable's size coming out. If the buffer is
// too small the call fails but still reports the needed size, so a first call with zero can
// measure it.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
// An iteration: it starts with an empty name, and each call takes the previous name and GUID and
// overwrites them with the next pair. Both must therefore be kept unchanged between calls.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
// A DataSize of zero deletes the variable, unless the append or authenticated-write attribute is
// set.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
// Has no status to return, because a successful reset does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);
// CapsuleHeaderArray is an array of pointers to capsules, while ScatterGatherList is a physical
// address, so that the blocks can still be found after a reset.
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                           UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
                                                           EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);

// Slots must not be reordered or left out, even unused ones. After the 24-byte header, slot n lies
// at 24 + 4 * n: GetVariable is slot 6, at offset 48, yet its support bit is bit 4 (0x0010).
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Time
    EFI_GET_TIME GetTime;
    EFI_SET_TIME SetTime;
    EFI_GET_WAKEUP_TIME GetWakeupTime;
    EFI_SET_WAKEUP_TIME SetWakeupTime;

    // Virtual memory
    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    EFI_CONVERT_POINTER ConvertPointer;

    // Variables
    EFI_GET_VARIABLE GetVariable;
    EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
    EFI_SET_VARIABLE SetVariable;

    // Miscellaneous
    EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
    EFI_RESET_SYSTEM ResetSystem;

    // Capsules and variable storage
    EFI_UPDATE_CAPSULE UpdateCapsule;
    EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
    EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

EFI_ABI_CHECK(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
EFI_ABI_CHECK(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);
// The 24-byte header and 14 pointers of 4 bytes: 24 + 56 = 80.
EFI_ABI_CHECK(sizeof(EFI_RUNTIME_SERVICES) == 80);
EFI_ABI_CHECK(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
EFI_ABI_CHECK(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
EFI_ABI_CHECK(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
EFI_ABI_CHECK(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
EFI_ABI_CHECK(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
EFI_ABI_CHECK(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76);

#endif
