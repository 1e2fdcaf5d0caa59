// Choice of the graphics output and of its mode, and the stub's one wait for console input.
//
// When the firmware offers graphics outputs, the boot sequence installs an empty display-info record and calls
// select_graphics_output. It picks one output (the first usable one on the console-output handle, else the
// first usable one), carries out the mode request that the command line left in g_graphics_request and fills
// the record from the mode that is current at the end. Only the choice of the output can fail; a mode request
// that cannot be met prints a message, keeps the current mode and still counts as success.
#ifndef TOVAK_UEFI_STUB_GRAPHICS_OUTPUT_H
#define TOVAK_UEFI_STUB_GRAPHICS_OUTPUT_H

#include "uefi_stub/display_info.h"
#include "uefi_stub/efi/efi.h"

// The GUID the firmware puts on the handle of the active console output device. Only its presence on a
// graphics-output handle counts; its interface is never used.
constexpr EFI_GUID console_output_handle_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// How long the mode list waits for a key, in microseconds.
constexpr UINT32 graphics_mode_list_wait_us = 10000000;

// Chooses a graphics output among the handles that carry guid, carries out g_graphics_request on it and fills
// record from its mode. buffer_size is the byte count that a LocateHandle size query for guid reported.
// Returns EFI_SUCCESS once an output was chosen, whatever became of the mode request; the failing status of
// AllocatePool or LocateHandle; EFI_NOT_FOUND when no handle offers a usable output. On failure record is left
// as it was. Every pool block taken here (the handle buffer, each mode's information) is freed before return.
EFI_STATUS select_graphics_output(display_info_record *record, EFI_GUID guid, UINTN buffer_size);

// Waits for a key on the console input for at most microseconds. Returns EFI_SUCCESS with the key stroke in
// *key, EFI_TIMEOUT when the time ran out first, EFI_UNSUPPORTED when the system table has no console input, or
// the failing status of CreateEvent, SetTimer, WaitForEvent or ReadKeyStroke. The timer event made here is
// closed on every return after its creation.
EFI_STATUS wait_for_key_or_timeout(UINT32 microseconds, EFI_INPUT_KEY *key);

#endif
