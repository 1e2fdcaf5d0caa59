// Files on a volume (the file protocol) and the file information record.
#ifndef TOVAK_UEFI_STUB_EFI_FILE_H
#define TOVAK_UEFI_STUB_EFI_FILE_H

#include "uefi_stub/efi/status.h"
#include "uefi_stub/efi/types.h"

// Passed as InformationType to GetInfo or SetInfo to select the EFI_FILE_INFO layout for the
// buffer.
#define EFI_FILE_INFO_ID \
    EFI_GUID{0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}

#define EFI_FILE_PROTOCOL_REVISION 0x00010000ull
#define EFI_FILE_PROTOCOL_REVISION2 0x00020000ull

// Open modes combine as bits, but only as read, read with write, or read with write and create.
#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

// Attribute bits, stored in EFI_FILE_INFO and passed to Open, where they matter only when a file
// is created.
#define EFI_FILE_READ_ONLY 0x0000000000000001ull
#define EFI_FILE_HIDDEN 0x0000000000000002ull
#define EFI_FILE_SYSTEM 0x0000000000000004ull
#define EFI_FILE_RESERVED 0x0000000000000008ull
#define EFI_FILE_DIRECTORY 0x0000000000000010ull
#define EFI_FILE_ARCHIVE 0x0000000000000020ull

// File information: the fixed fields (EFI_FILE_INFO_FIXED_SIZE bytes), then the NUL-terminated UTF-16 name.
struct EFI_FILE_INFO {
    // Counts the whole record including the name, whereas FileSize is the length of the file's
    // contents.
    EFI_ALIGN64 UINT64 Size;
    EFI_ALIGN64 UINT64 FileSize;
    EFI_ALIGN64 UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    EFI_ALIGN64 UINT64 Attribute;
    // Stands for a name of any length. sizeof also counts this element and tail padding, so buffer
    // sizes should start from EFI_FILE_INFO_FIXED_SIZE: a five-character name needs 80 + 6 * 2 =
    // 92 bytes.
    CHAR16 FileName[1];
};

#define EFI_FILE_INFO_FIXED_SIZE 80u

// Carries one asynchronous request. With an event, the call may return early, and Status and
// BufferSize are final only once the event is signalled; token and buffer must stay alive until
// then.
struct EFI_FILE_IO_TOKEN {
    EFI_EVENT Event;
    EFI_STATUS Status;
    UINTN BufferSize;
    VOID *Buffer;
};

// Declared ahead because the function types below take pointers to it, while its definition needs
// those types.
struct EFI_FILE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// Closes the handle even when the file could not be deleted, so This must not be used afterwards.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// BufferSize holds the capacity on entry and the bytes read on return; success with 0 bytes marks
// the end of the file.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
// A position of all one bits moves to the end of the file.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
// When the buffer is too small, the call fails with EFI_BUFFER_TOO_SMALL and stores the needed
// size in BufferSize, so a caller can ask for the size first and then allocate.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                              UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                              UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                             CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes,
                                             EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

// Members must keep this order, since calls go through fixed offsets: an 8-byte revision and
// fourteen 4-byte pointers make 64 bytes. The last four exist only from
// EFI_FILE_PROTOCOL_REVISION2 on, so Revision must be tested before they are used.
struct EFI_FILE_PROTOCOL {
    EFI_ALIGN64 UINT64 Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    EFI_FILE_DELETE Delete;
    EFI_FILE_READ Read;
    EFI_FILE_WRITE Write;
    EFI_FILE_GET_POSITION GetPosition;
    EFI_FILE_SET_POSITION SetPosition;
    EFI_FILE_GET_INFO GetInfo;
    EFI_FILE_SET_INFO SetInfo;
    EFI_FILE_FLUSH Flush;
    EFI_FILE_OPEN_EX OpenEx;
    EFI_FILE_READ_EX ReadEx;
    EFI_FILE_WRITE_EX WriteEx;
    EFI_FILE_FLUSH_EX FlushEx;
};

EFI_ABI_CHECK(offsetof(EFI_FILE_INFO, FileSize) == 8);
EFI_ABI_CHECK(offsetof(EFI_FILE_INFO, CreateTime) == 24);
EFI_ABI_CHECK(offsetof(EFI_FILE_INFO, Attribute) == 72);
EFI_ABI_CHECK(offsetof(EFI_FILE_INFO, FileName) == EFI_FILE_INFO_FIXED_SIZE);
EFI_ABI_CHECK(sizeof(EFI_FILE_IO_TOKEN) == 16);
EFI_ABI_CHECK(sizeof(EFI_FILE_PROTOCOL) == 64);
EFI_ABI_CHECK(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
EFI_ABI_CHECK(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
EFI_ABI_CHECK(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
EFI_ABI_CHECK(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);

#endif
