// The random-number protocol and the algorithm GUIDs the system asks for.
#ifndef TOVAK_UEFI_STUB_EFI_RNG_H
#define TOVAK_UEFI_STUB_EFI_RNG_H

#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

// Declares the firmware's random-number source, which can list its algorithms and fill a buffer
// using one of them, named by GUID.
#define EFI_RNG_PROTOCOL_GUID \
    EFI_GUID{0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}}

// Raw entropy from the source, without conditioning.
#define EFI_RNG_ALGORITHM_RAW \
    EFI_GUID{0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}}

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL;

// RNGAlgorithmListSize is in bytes, not entries: it passes the buffer size in and the used or
// needed size out. Two algorithms need 32.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM *RNGAlgorithmList);
// A null RNGAlgorithm selects the firmware's default algorithm.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8 *RNGValue);

struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    EFI_RNG_GET_RNG GetRNG;
};

EFI_ABI_CHECK(sizeof(EFI_RNG_PROTOCOL) == 8);
EFI_ABI_CHECK(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

#endif
