// The fault sweep of one whole UEFI boot: every firmware call of a clean boot is made to fail in turn, with each
// status the UEFI specification allows for it, on a boot of its own; and the firmware answers with short or odd
// data where a call returns data. Each boot either goes on to the boot decompressor (the step was best effort)
// or returns its failure to the firmware, and leaves nothing held that the boot does not keep (boot_world.h).
// The counts of calls failed and outcomes are printed and checked against the table below.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>

#include "boot_world.h"
#include "uefi_stub/initrd.h"

namespace sweep {
namespace {

using fake::Service;

const EFI_GUID initrd_guid = TOVAK_EFI_INITRD_MEDIA_GUID;

// The statuses a failed call of each name returns. CloseEvent and a file's Close, which cannot fail, are counted
// but not failed. InstallConfigurationTable, FreePages and FreePool fail through SweepFirmware, which picks the
// status the specification gives for the arguments.
const std::map<std::string, std::vector<EFI_STATUS>> statuses = {
    {"AllocatePages", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}},
    {"AllocatePool", {EFI_OUT_OF_RESOURCES}},
    {"FreePages", {EFI_NOT_FOUND}},
    {"FreePool", {EFI_INVALID_PARAMETER}},
    {"GetMemoryMap", {EFI_INVALID_PARAMETER}},
    {"HandleProtocol", {EFI_UNSUPPORTED}},
    {"LocateHandle", {EFI_NOT_FOUND}},
    {"LocateDevicePath", {EFI_NOT_FOUND}},
    {"LocateProtocol", {EFI_NOT_FOUND}},
    {"InstallConfigurationTable", {EFI_OUT_OF_RESOURCES}},
    {"ExitBootServices", {EFI_INVALID_PARAMETER}},
    {"SetVirtualAddressMap", {EFI_UNSUPPORTED}},
    {"GetVariable", {EFI_NOT_FOUND, EFI_DEVICE_ERROR}},
    {"SetVariable", {EFI_DEVICE_ERROR}},
    {"OutputString", {EFI_DEVICE_ERROR}},
    {"CreateEvent", {EFI_OUT_OF_RESOURCES}},
    {"SetTimer", {EFI_INVALID_PARAMETER}},
    {"WaitForEvent", {EFI_UNSUPPORTED}},
    {"ReadKeyStroke", {EFI_NOT_READY, EFI_DEVICE_ERROR}},
    {"CloseEvent", {}},
    {"FileSystem.OpenVolume", {EFI_DEVICE_ERROR}},
    {"File.Open", {EFI_NOT_FOUND}},
    {"File.Read", {EFI_DEVICE_ERROR}},
    {"File.GetInfo", {EFI_DEVICE_ERROR}},
    {"File.Close", {}},
    {"PathFromText.ConvertTextToDevicePath", {EFI_NOT_FOUND}}, // answers NULL
    {"GraphicsOutput.QueryMode", {EFI_DEVICE_ERROR}},
    {"GraphicsOutput.SetMode", {EFI_DEVICE_ERROR}},
    {"Tcg2.GetEventLog", {EFI_INVALID_PARAMETER}},
    {"Tcg2.HashLogExtendEvent", {EFI_DEVICE_ERROR}},
    {"Rng.GetRNG", {EFI_DEVICE_ERROR, EFI_UNSUPPORTED}},
    {"LoadFile2.LoadFile", {EFI_DEVICE_ERROR}},
};

std::optional<Service> service_named(const std::string &name)
{
    for (int s = 0; s < static_cast<int>(Service::Count); ++s)
        if (name == fake::service_name(static_cast<Service>(s)))
            return static_cast<Service>(s);
    return std::nullopt;
}

// Makes the call fail on the world's boot.
void arrange_failure(BootWorld &world, const Call &call, EFI_STATUS status)
{
    const std::optional<Service> service = service_named(call.name);
    if (!service) {
        fail_member(call.name, call.nth, status);
        return;
    }
    if (*service == Service::InstallConfigurationTable || *service == Service::FreePages ||
        *service == Service::FreePool) {
        world.fw.due = std::make_pair(*service, call.nth);
        return;
    }
    world.fw.fail_call(*service, call.nth, status);
}

std::string problems_text(const Outcome &outcome)
{
    std::string out;
    for (const std::string &p : outcome.problems)
        out += "\n  " + p;
    return out;
}

// What each name's failures came to: "<name>: <outcome>" and how often.
using Tally = std::map<std::string, unsigned>;

struct Counts {
    unsigned calls = 0;    // calls of the clean boot
    unsigned failed = 0;   // boots with one call failed
    unsigned went_on = 0;  // of those, boots that reached the boot decompressor
    unsigned returned = 0; // and boots that returned to the firmware
    bool operator==(const Counts &) const = default;
};

struct SweepResult {
    Counts counts;
    Tally tally;
};

SweepResult sweep_road(Road road)
{
    SweepResult result;
    std::vector<Call> calls;
    {
        BootWorld clean(road);
        const Outcome outcome = clean.run();
        EXPECT_EQ(outcome.summary(), "boot went on") << road_name(road) << ":\n" << outcome.console;
        EXPECT_EQ(outcome.problems, std::vector<std::string>{}) << road_name(road);
        calls = calls_made(clean.fw);
    }
    result.counts.calls = static_cast<unsigned>(calls.size());
    for (const Call &call : calls) {
        auto known = statuses.find(call.name);
        if (known == statuses.end()) {
            ADD_FAILURE() << "no failure status listed for " << call.name;
            continue;
        }
        for (EFI_STATUS status : known->second) {
            BootWorld world(road);
            arrange_failure(world, call, status);
            const Outcome outcome = world.run();
            ++result.counts.failed;
            ++(outcome.entered ? result.counts.went_on : result.counts.returned);
            ++result.tally[call.name + ": " + outcome.summary()];
            EXPECT_TRUE(outcome.problems.empty())
                << road_name(road) << " road, " << call.name << " #" << call.nth << " failed with 0x" << std::hex
                << status << ":" << problems_text(outcome) << "\nconsole:\n"
                << outcome.console;
        }
    }
    return result;
}

void print(Road road, const SweepResult &result)
{
    const Counts &c = result.counts;
    std::cout << road_name(road) << " road: " << c.calls << " firmware calls in a whole boot; " << c.failed
              << " boots with one call failed: " << c.went_on << " went on, " << c.returned
              << " returned to the firmware\n";
    for (const auto &[what, count] : result.tally)
        std::cout << "  " << count << " x " << what << "\n";
}

// The outcomes of a whole boot with each call failed, and how often each came on the files road and on the
// firmware road. A boot that goes on names the tables of a whole boot that it lacks; one that returns, its status
// and its last error line: the message and status of the step that failed (the common tail of the device-tree
// hand-over, "Failed to update FDT and exit boot services", ends every failure from the runtime list on, and a
// failure once ExitBootServices was called prints nothing).
struct ExpectedOutcome {
    const char *what;
    unsigned files, firmware;
};
const Counts expected_files = {98, 101, 76, 25};
const Counts expected_firmware = {85, 92, 76, 16};
const ExpectedOutcome expected[] = {
    {"AllocatePages: boot went on without the initial RAM disk table", 4, 2},
    {"AllocatePages: returned 0x80000001 after \"Failed to allocate memory for files\" / "
     "\"Failed to load device tree!\" / \"Failed to update FDT and exit boot services\"", 2, 0},
    {"AllocatePages: returned 0x80000001 after \"Unable to allocate memory for new device tree.\" / "
     "\"Failed to update FDT and exit boot services\"", 2, 2},
    {"AllocatePages: returned 0x8000000e after \"Unable to allocate memory for uncompressed kernel.\" / "
     "\"Failed to relocate kernel\"", 2, 2},
    {"AllocatePool: boot went on", 1, 2},
    {"AllocatePool: boot went on without the TPM event log table", 1, 1},
    {"AllocatePool: boot went on without the display info table", 2, 2},
    {"AllocatePool: boot went on without the initial RAM disk table", 1, 1},
    {"AllocatePool: boot went on without the memory reservation table", 1, 1},
    {"AllocatePool: boot went on without the random seed table", 1, 1},
    {"AllocatePool: returned 0x80000001 after \"Exit boot services failed.\" / "
     "\"Failed to update FDT and exit boot services\"", 1, 1},
    {"AllocatePool: returned 0x80000009 after \"Failed to parse options\"", 1, 1},
    {"AllocatePool: returned 0x80000009 after \"Unable to allocate memory for uncompressed kernel.\" / "
     "\"Failed to relocate kernel\"", 1, 1},
    {"AllocatePool: returned 0x80000009 after \"Unable to retrieve UEFI memory map.\" / "
     "\"Failed to update FDT and exit boot services\"", 1, 0},
    {"AllocatePool: returned 0x80000009 after \"allocate_pool() failed\"", 1, 1},
    {"AllocatePool: returned 0x80000009 after \"getting command line via LOADED_IMAGE_PROTOCOL\"", 1, 1},
    {"CreateEvent: boot went on", 0, 1},
    {"ExitBootServices: boot went on", 1, 1},
    {"File.GetInfo: boot went on without the initial RAM disk table", 2, 0},
    {"File.GetInfo: returned 0x80000001 after \"Failed to get file info\" / \"Failed to load device tree!\" / "
     "\"Failed to update FDT and exit boot services\"", 1, 0},
    {"File.Open: boot went on without the initial RAM disk table", 2, 0},
    {"File.Open: returned 0x80000001 after \"Failed to open file: board.dtb\" / "
     "\"Failed to load device tree!\" / \"Failed to update FDT and exit boot services\"", 1, 0},
    {"File.Read: boot went on without the initial RAM disk table", 2, 0},
    {"File.Read: returned 0x80000001 after \"Failed to read file\" / \"Failed to load device tree!\" / "
     "\"Failed to update FDT and exit boot services\"", 1, 0},
    {"FileSystem.OpenVolume: boot went on without the initial RAM disk table", 2, 0},
    {"FileSystem.OpenVolume: returned 0x80000001 after \"Failed to open volume\" / "
     "\"Failed to load device tree!\" / \"Failed to update FDT and exit boot services\"", 1, 0},
    {"FreePages: boot went on", 3, 2},
    {"FreePool: boot went on", 6, 8},
    {"GetMemoryMap: returned 0x80000001 after \"Exit boot services failed.\" / "
     "\"Failed to update FDT and exit boot services\"", 2, 2},
    {"GetMemoryMap: returned 0x80000001 after \"Unable to allocate memory for uncompressed kernel.\" / "
     "\"Failed to relocate kernel\"", 1, 1},
    {"GetMemoryMap: returned 0x80000001 after \"Unable to retrieve UEFI memory map.\" / "
     "\"Failed to update FDT and exit boot services\"", 1, 0},
    {"GetMemoryMap: returned 0x80000002 after \"Unable to allocate memory for uncompressed kernel.\" / "
     "\"Failed to relocate kernel\"", 1, 1},
    {"GetVariable: boot went on", 6, 6},
    {"GraphicsOutput.QueryMode: boot went on", 2, 3},
    {"GraphicsOutput.SetMode: boot went on", 1, 0},
    {"HandleProtocol: boot went on", 1, 1},
    {"HandleProtocol: boot went on without the display info table", 1, 1},
    {"HandleProtocol: boot went on without the initial RAM disk table", 2, 1},
    {"HandleProtocol: returned 0x80000001 after \"Failed to handle fs_proto\" / "
     "\"Failed to load device tree!\" / \"Failed to update FDT and exit boot services\"", 1, 0},
    {"HandleProtocol: returned 0x80000003 after \"Failed to get loaded image protocol\"", 1, 1},
    {"InstallConfigurationTable: boot went on without the TPM event log table", 1, 1},
    {"InstallConfigurationTable: boot went on without the display info table", 1, 1},
    {"InstallConfigurationTable: boot went on without the initial RAM disk table", 1, 1},
    {"InstallConfigurationTable: boot went on without the memory reservation table", 1, 1},
    {"InstallConfigurationTable: boot went on without the random seed table", 1, 1},
    {"InstallConfigurationTable: returned 0x80000001 after \"Exit boot services failed.\" / "
     "\"Failed to update FDT and exit boot services\"", 1, 1},
    {"InstallConfigurationTable: returned 0x80000009 after \"install_configuration_table() failed\"", 1, 1},
    {"LoadFile2.LoadFile: boot went on without the initial RAM disk table", 0, 2},
    {"LocateDevicePath: boot went on", 4, 0},
    {"LocateDevicePath: boot went on without the initial RAM disk table", 0, 1},
    {"LocateHandle: boot went on without the display info table", 2, 2},
    {"LocateProtocol: boot went on", 3, 3},
    {"LocateProtocol: boot went on without the TPM event log table", 1, 1},
    {"OutputString: boot went on", 10, 18},
    {"PathFromText.ConvertTextToDevicePath: boot went on", 3, 0},
    {"ReadKeyStroke: boot went on", 0, 2},
    {"Rng.GetRNG: boot went on", 2, 2},
    {"SetTimer: boot went on", 0, 1},
    {"SetVariable: boot went on", 1, 1},
    {"SetVirtualAddressMap: boot went on", 1, 0},
    {"Tcg2.GetEventLog: boot went on without the TPM event log table", 1, 1},
    {"Tcg2.HashLogExtendEvent: boot went on", 1, 2},
    {"WaitForEvent: boot went on", 0, 1},
};

Tally expected_tally(Road road)
{
    Tally tally;
    for (const ExpectedOutcome &e : expected)
        if (unsigned count = road == Road::files ? e.files : e.firmware)
            tally[e.what] = count;
    return tally;
}

TEST(FaultSweep, EveryCallOfAWholeBootFailsInTurn)
{
    for (Road road : {Road::files, Road::firmware}) {
        const SweepResult result = sweep_road(road);
        print(road, result);
        EXPECT_EQ(result.counts, road == Road::files ? expected_files : expected_firmware) << road_name(road);
        EXPECT_EQ(result.tally, expected_tally(road)) << road_name(road);
    }
}

// The firmware answers with short or odd data where a call returns data.
TEST(FaultSweep, ShortOrOddAnswersOfTheFirmware)
{
    struct Case {
        const char *name;
        Road road;
        std::function<void(BootWorld &)> arrange;
        std::string outcome;
        uint32_t initrd_size = 0; // of the initial RAM disk table, when not 0
    };
    const std::string went_on = "boot went on";
    // Both "initrd=" and "dtb=" files fail to load: the initial RAM disk is left out, the device tree ends the boot.
    auto files_failed = [](const std::string &message, const char *status) {
        return "returned 0x80000001 after \"" + message + "\" / \"Failed to load initrd: " + status + "\" / \"" +
               message + "\" / \"Failed to load device tree!\" / \"Failed to update FDT and exit boot services\"";
    };
    const Case cases[] = {
        {"a descriptor size of 0: the map reads as empty", Road::files,
         [](BootWorld &w) { w.fw.set_descriptor_size(0); },
         "returned 0x80000001 after \"Unable to allocate memory for uncompressed kernel.\" / "
         "\"Failed to relocate kernel\""},
        {"a descriptor size of 0 for a map of whole descriptors", Road::files,
         [](BootWorld &w) { w.fw.reported_descriptor_size = 0; },
         "returned 0x80000002 after \"Unable to allocate memory for uncompressed kernel.\" / "
         "\"Failed to relocate kernel\""},
        {"descriptors of 52 bytes, a stride no multiple of 8", Road::files,
         [](BootWorld &w) { w.fw.set_descriptor_size(52); }, went_on},
        {"memory map descriptors of no pages", Road::files,
         [](BootWorld &w) {
             std::vector<fake::MemoryRange> map = w.fw.memory_map();
             map.insert(map.begin() + 1, {EfiConventionalMemory, 0x00600000, 0});
             map.push_back({EfiRuntimeServicesData, 0x00700000, 0, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME});
             w.fw.set_memory_map(map);
         },
         went_on},
        {"file reads of at most 1000 bytes each", Road::files, [](BootWorld &w) { w.volume.read_chunk = 1000; },
         went_on, 8000},
        {"a file read that succeeds without a byte", Road::files,
         [](BootWorld &w) { w.volume.read_delivers_nothing = true; },
         files_failed("Failed to read file", "0x80000001")},
        {"files that claim more bytes than they hold", Road::files,
         [](BootWorld &w) { w.volume.reported_size = 20000; }, files_failed("Failed to read file", "0x80000001")},
        {"file information longer than the buffer for it", Road::files,
         [](BootWorld &w) { w.volume.info_name_units = 400; },
         files_failed("Failed to get file info", "0x80000005")},
        {"files that claim no bytes", Road::files, [](BootWorld &w) { w.volume.reported_size = 0; },
         went_on + " without the initial RAM disk table"},
        {"a LoadFile2 disk that delivers less than its size query said", Road::firmware,
         [](BootWorld &w) { w.firmware_disk->load_data = std::vector<uint8_t>(1000, 0x44); }, went_on, 1000},
        {"a LoadFile2 disk that grew since its size query", Road::firmware,
         [](BootWorld &w) { w.firmware_disk->load_data = std::vector<uint8_t>(25000, 0x45); },
         went_on + " without the initial RAM disk table"},
        {"a graphics output appears between the size query and the listing", Road::files,
         [](BootWorld &w) { w.fw.output_appears_before_listing = 2; },
         went_on + " without the display info table"},
        {"MaxMode counts modes that QueryMode does not answer", Road::firmware,
         [](BootWorld &w) { w.gop.mode.MaxMode = 6; }, went_on},
        {"the mode list shrinks after the first query", Road::firmware,
         [](BootWorld &w) { after_query_mode(1, [&w] { w.gop.modes.resize(1); }); }, went_on},
        {"the memory map changes before the first exit", Road::files, [](BootWorld &w) { w.fw.stale_exits = 1; },
         went_on},
        {"the memory map changes before both exits", Road::files, [](BootWorld &w) { w.fw.stale_exits = 2; },
         "returned 0x80000001 after no message"},
        {"the seed variable grows between its size query and its read", Road::firmware,
         [](BootWorld &w) { w.fw.seed_grows_to = 64; }, went_on},
        {"a TPM log whose last entry lies before its start", Road::firmware,
         [](BootWorld &w) { w.tpm.last_entry = static_cast<size_t>(-16); },
         went_on + " without the TPM event log table"},
    };
    for (const Case &c : cases) {
        BootWorld world(c.road);
        c.arrange(world);
        const Outcome outcome = world.run();
        std::cout << c.name << ": " << outcome.summary() << "\n";
        EXPECT_EQ(outcome.summary(), c.outcome) << c.name << "\nconsole:\n" << outcome.console;
        EXPECT_TRUE(outcome.problems.empty()) << c.name << ":" << problems_text(outcome);
        if (c.initrd_size != 0) {
            const auto *disk = static_cast<const initrd_table *>(world.fw.configuration_table(initrd_guid));
            ASSERT_NE(disk, nullptr) << c.name;
            EXPECT_EQ(disk->size, c.initrd_size) << c.name;
        }
    }
}

} // namespace
} // namespace sweep
