// The console input protocol (ConIn of the system table).
#ifndef TOVAK_UEFI_STUB_EFI_SIMPLE_TEXT_INPUT_H
#define TOVAK_UEFI_STUB_EFI_SIMPLE_TEXT_INPUT_H

#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

// Declares keyboard input from the firmware console: a caller waits on the WaitForKey event or
// polls, then takes one key at a time with ReadKeyStroke.
#define EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID \
    EFI_GUID{0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

// A key without a character, such as an arrow, sets ScanCode and leaves UnicodeChar zero; a
// printable key does the reverse.
struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    EFI_EVENT WaitForKey;
};

EFI_ABI_CHECK(sizeof(EFI_INPUT_KEY) == 4);
EFI_ABI_CHECK(offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);
EFI_ABI_CHECK(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);
EFI_ABI_CHECK(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4);
EFI_ABI_CHECK(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

#endif
