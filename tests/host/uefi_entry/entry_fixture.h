// What the UEFI road's tests share: a fake firmware whose loaded image lies in its RAM, the fake processor and
// the stub's option globals reset around each test, and a recording stand-in for the device-tree hand-over.
#ifndef TOVAK_TESTS_HOST_UEFI_ENTRY_ENTRY_FIXTURE_H
#define TOVAK_TESTS_HOST_UEFI_ENTRY_ENTRY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "fake_firmware.h"

// What the hand-over stand-in of these tests was given, and what it returns.
struct handover_record {
    int calls = 0;
    EFI_HANDLE image_handle = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
    uint32_t kernel_address = 0;
    std::string command_line;
    bool display_info_present = false;  // the display-info table was installed at the hand-over
    EFI_STATUS result = EFI_LOAD_ERROR;
    bool exit_called = false;  // the failure comes after a call of ExitBootServices
    size_t calls_before = 0;   // firmware calls made before the hand-over (the fake firmware's call log)
};
extern handover_record g_handover;

// Resets the fake processor, the stub's option and record globals and g_handover when made and when gone.
struct stub_globals_reset {
    stub_globals_reset();
    ~stub_globals_reset();
};

// Gives the fake firmware's loaded image its pages in the fake's RAM.
void place_loaded_image(fake::FakeFirmware &fw);

class UefiRoad : public ::testing::Test {
protected:
    UefiRoad() { place_loaded_image(fw_); }

    // The loaded image: 0x20000 bytes at the start of the fake's RAM (the pages the firmware gave it).
    stub_globals_reset reset_;
    fake::FakeFirmware fw_;
};

// The loaded image: 0x1F800 bytes in 0x20 pages, 56 MiB into the fake's RAM (the kernel region then lies at
// the RAM's start).
constexpr uint32_t loaded_image_offset = 0x3800000;
constexpr uint32_t loaded_image_size = 0x1F800;
constexpr uint32_t loaded_image_pages = 0x20;

// Byte size in pool blocks and number of held pages: what a failure road must have given back.
std::string held_by_stub(const fake::FakeFirmware &fw);

#endif
