// The firmware calls of one whole boot as one list: the fake firmware's services (counted by the fake itself) and
// the members of the protocols the boot uses (counted here), each call named and numbered so that any one of them
// can be made to fail on a later boot.
//
// Protocol members are counted by putting a counting function in front of the protocol's own: count_*() replace
// the member pointers of a protocol structure, and the counting function forwards to the member it replaced
// unless a failure is due. A failed member call returns the status without calling the protocol.
#ifndef TOVAK_TESTS_HOST_UEFI_SWEEP_COUNTED_CALLS_H
#define TOVAK_TESTS_HOST_UEFI_SWEEP_COUNTED_CALLS_H

#include <functional>
#include <string>
#include <vector>

#include "uefi_fake/fake_firmware.h"
#include "uefi_stub/efi/efi.h"

namespace sweep {

// One call: its name (a boot or runtime service, or "Protocol.Member") and its number among the calls of that
// name, from 1.
struct Call {
    std::string name;
    unsigned nth;
};

// Forgets the counts, the log and any due failure of protocol members.
void reset_members();
// Counts a member call; true when it is to fail, with the status in *injected.
bool enter_member(const char *member, EFI_STATUS *injected);
// The nth call of member fails with status.
void fail_member(const std::string &member, unsigned nth, EFI_STATUS status);

// After the nth QueryMode of a graphics output has returned, hook runs (a mode list that changes between calls).
void after_query_mode(unsigned nth, std::function<void()> hook);

// Every call made since reset_members(), services and members in the order they were made.
std::vector<Call> calls_made(const fake::FakeFirmware &fw);

// Counting in front of the protocols that the stub calls. Files opened through a counted volume are counted too.
void count_file_system(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume);
void count_graphics_output(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);
void count_load_file2(EFI_LOAD_FILE2_PROTOCOL *load_file2);
void count_path_from_text(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *from_text);

} // namespace sweep

#endif
