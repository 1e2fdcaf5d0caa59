// Base types of the firmware interface for the 32-bit ARM binding: UINTN and pointers are 4 bytes, 64-bit
// fields are 8-byte aligned, enumerations are 4 bytes, and firmware calls use the ordinary ARM procedure-call
// standard (EFIAPI is empty). The -m32 host build uses the same layouts: every 64-bit field carries an explicit
// EFI_ALIGN64, since i386 would otherwise align it to 4 bytes inside structures.
//
// EFI_ABI_CHECK states a layout fact of this binding. It is checked wherever pointers are 4 bytes (the target
// and the -m32 host build); a 64-bit native build compiles the headers without checking them.
#ifndef TOVAK_UEFI_STUB_EFI_TYPES_H
#define TOVAK_UEFI_STUB_EFI_TYPES_H

#include <stddef.h>
#include <stdint.h>

#define EFIAPI
#define EFI_ALIGN64 alignas(8)

#if __SIZEOF_POINTER__ == 4
#define EFI_ABI_CHECK(expr) static_assert(expr, #expr)
#else
#define EFI_ABI_CHECK(expr) static_assert(true, "")
#endif

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;

#define EFI_TRUE ((BOOLEAN)1)
#define EFI_FALSE ((BOOLEAN)0)

// A GUID as its 16 bytes in firmware byte order: Data1 to Data3 little-endian, Data4 as written.
struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};

// Byte-for-byte equality, the only comparison the system makes between GUIDs.
constexpr bool efi_guid_equal(const EFI_GUID &a, const EFI_GUID &b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

// Every firmware table starts with this header.
struct EFI_TABLE_HEADER {
    EFI_ALIGN64 UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};

struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};

// The binding this system is built for, checked once for every header that includes this one.
EFI_ABI_CHECK(sizeof(void *) == 4);
EFI_ABI_CHECK(sizeof(UINTN) == 4);
EFI_ABI_CHECK(sizeof(CHAR16) == 2);
EFI_ABI_CHECK(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);
EFI_ABI_CHECK(sizeof(EFI_TABLE_HEADER) == 24);
EFI_ABI_CHECK(offsetof(EFI_TABLE_HEADER, Revision) == 8);
EFI_ABI_CHECK(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
EFI_ABI_CHECK(sizeof(EFI_TIME) == 16);
EFI_ABI_CHECK(offsetof(EFI_TIME, Nanosecond) == 8);
EFI_ABI_CHECK(offsetof(EFI_TIME, TimeZone) == 12);

#endif
