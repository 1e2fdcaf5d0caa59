#include "boot_world.h"

extern "C" {
#include <libfdt.h>
}

#include <algorithm>
#include <cstring>
#include <sstream>

#include "decompressor/arm_bits.h"
#include "runtime/halt_recorder.h"
#include "uefi_fake/stub_globals.h"
#include "uefi_handover/handover_fakes.h"
#include "uefi_stub/boot_sequence.h"
#include "uefi_stub/cmdline_files.h"
#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/display_info.h"
#include "uefi_stub/efi/rng.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/graphics_output.h"
#include "uefi_stub/graphics_request.h"
#include "uefi_stub/handover_tree.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/kernel_region.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/processor_access.h"
#include "uefi_stub/random_seed.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/tpm_event_log.h"

namespace sweep {

namespace {

using fake::Service;
using bytes = std::vector<uint8_t>;

// The loaded image: 0x20 pages 56 MiB into the fake's RAM, above the room for the kernel region.
constexpr UINT64 image_offset = 0x3800000;
constexpr UINT64 image_pages = 0x20;

// File sizes whose page counts differ from each other and from the stub's own blocks, so that each block of
// pages tells what it was taken for.
constexpr size_t initrd_a_size = 3000, initrd_b_size = 5000; // 1 page, then 2 for both
constexpr size_t file_tree_room = 9000;                      // 3 pages
constexpr size_t firmware_disk_size = 20000;                 // 5 pages
constexpr UINT64 kernel_pages = kernel_region_allocation / EFI_PAGE_SIZE;
constexpr UINT64 tree_pages = handover_tree_buffer_size / EFI_PAGE_SIZE;

const EFI_GUID tpm_log_guid = TPM_EVENT_LOG_CONFIG_TABLE_GUID;
const EFI_GUID processor_guid = PROCESSOR_STATE_CONFIG_TABLE_GUID;
const EFI_GUID memreserve_guid = MEMRESERVE_CONFIG_TABLE_GUID;
const EFI_GUID memory_map_guid = BOOT_MEMORY_MAP_CONFIG_TABLE_GUID;
const EFI_GUID initrd_guid = TOVAK_EFI_INITRD_MEDIA_GUID;

void put32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A format-2 log: the spec ID header (one SHA-256 bank) and one event of 8 data bytes.
bytes spec_id_log(size_t *last_entry)
{
    bytes log;
    put32(log, 0);             // PCR
    put32(log, EV_NO_ACTION);  // type
    log.insert(log.end(), 20, 0);
    const char signature[16] = "Spec ID Event03";
    bytes data(signature, signature + 16);
    put32(data, 0);
    data.insert(data.end(), {0, 2, 0, 2});
    put32(data, 1);            // one algorithm: SHA-256, 32 bytes
    data.insert(data.end(), {0x0B, 0, 32, 0, 0});
    put32(log, static_cast<uint32_t>(data.size()));
    log.insert(log.end(), data.begin(), data.end());
    *last_entry = log.size();
    put32(log, 4);             // PCR
    put32(log, 13);            // type
    put32(log, 1);             // digest count
    log.insert(log.end(), {0x0B, 0});
    log.insert(log.end(), 32, 0xD1);
    put32(log, 8);
    log.insert(log.end(), 8, 0xE2);
    return log;
}

bytes tree_with_model(const char *model, size_t room)
{
    return handover_test::make_tree([&](void *tree) {
        EXPECT_EQ(fdt_setprop_string(tree, 0, "model", model), 0);
        bytes pad(room, 0x3C);
        EXPECT_EQ(fdt_setprop(tree, 0, "pad", pad.data(), static_cast<int>(pad.size())), 0);
    });
}

void reset_globals()
{
    handover_fake::reset();
    reset_members();
    fake::reset_stub_globals();
    fake_processor.cpsr = PSR_I | PSR_F | PSR_MODE_SVC;
}

std::string hex(EFI_STATUS status)
{
    std::ostringstream out;
    out << "0x" << std::hex << status;
    return out.str();
}

bool same_guid(const EFI_GUID &a, const EFI_GUID &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string guid_name(const EFI_GUID &guid)
{
    const std::pair<EFI_GUID, const char *> known[] = {
        {processor_guid, "processor state"}, {display_info_config_table_guid, "display info"},
        {tpm_log_guid, "TPM event log"},     {initrd_guid, "initial RAM disk"},
        {random_seed_config_table_guid, "random seed"}, {memreserve_guid, "memory reservation"},
        {memory_map_guid, "memory map"},
    };
    for (const auto &[g, name] : known)
        if (same_guid(g, guid))
            return name;
    return "an unknown table";
}

} // namespace

const char *road_name(Road road)
{
    return road == Road::files ? "files" : "firmware";
}

std::string command_line_of(Road road)
{
    return road == Road::files ? "console=ttyAMA0 initrd=initrd-a initrd=initrd-b dtb=board.dtb video=efifb:auto"
                               : "console=ttyAMA0 video=efifb:list";
}

// ---------------------------------------------------------------------------------------------------------

bool SweepFirmware::is_due(Service service) const
{
    return due && due->first == service && due->second == calls(service);
}

EFI_STATUS SweepFirmware::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS *memory)
{
    EFI_STATUS status = FakeFirmware::AllocatePages(type, memory_type, pages, memory);
    if (status == EFI_SUCCESS)
        (in_exit_ ? firmware_taken : taken).push_back({*memory, pages});
    return status;
}

EFI_STATUS SweepFirmware::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    if (is_due(Service::FreePages)) {
        refused_frees.push_back({memory, pages});
        return EFI_NOT_FOUND;
    }
    return FakeFirmware::FreePages(memory, pages);
}

EFI_STATUS SweepFirmware::FreePool(VOID *buffer)
{
    if (is_due(Service::FreePool)) {
        refused_pool.push_back(buffer);
        return EFI_INVALID_PARAMETER;
    }
    return FakeFirmware::FreePool(buffer);
}

EFI_STATUS SweepFirmware::InstallConfigurationTable(EFI_GUID *guid, VOID *table)
{
    if (is_due(Service::InstallConfigurationTable))
        return table == nullptr ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    return FakeFirmware::InstallConfigurationTable(guid, table);
}

EFI_STATUS SweepFirmware::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *size,
                                       EFI_HANDLE *buffer)
{
    const EFI_GUID graphics = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    if (guid != nullptr && same_guid(*guid, graphics) && appearing_output != nullptr &&
        ++graphics_listings_ == output_appears_before_listing) {
        install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, appearing_output);
    }
    return FakeFirmware::LocateHandle(type, guid, key, size, buffer);
}

EFI_STATUS SweepFirmware::GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                       UINTN *descriptor_size, UINT32 *descriptor_version)
{
    EFI_STATUS status = HandoverFirmware::GetMemoryMap(map_size, map, map_key, descriptor_size, descriptor_version);
    if (reported_descriptor_size && descriptor_size != nullptr)
        *descriptor_size = *reported_descriptor_size;
    if (descriptor_size != nullptr)
        last_descriptor_size = *descriptor_size;
    return status;
}

// A stale map key is made by a page the firmware takes inside ExitBootServices.
EFI_STATUS SweepFirmware::ExitBootServices(EFI_HANDLE image, UINTN map_key)
{
    in_exit_ = true;
    EFI_STATUS status = HandoverFirmware::ExitBootServices(image, map_key);
    in_exit_ = false;
    return status;
}

EFI_STATUS SweepFirmware::GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data)
{
    EFI_STATUS status = FakeFirmware::GetVariable(name, guid, attributes, size, data);
    if (seed_grows_to && std::u16string(reinterpret_cast<const char16_t *>(name)) == u"RandomSeed") {
        set_variable(u"RandomSeed", random_seed_config_table_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                     bytes(*seed_grows_to, 0x6F));
        seed_grows_to.reset();
    }
    return status;
}

// ---------------------------------------------------------------------------------------------------------

SweepTcg2::SweepTcg2()
{
    log = spec_id_log(&last_entry);
    // Two events in the final-events table: the log's own last one, twice.
    final_events.resize(16);
    final_events[8] = 2;
    for (int i = 0; i < 2; ++i)
        final_events.insert(final_events.end(), log.begin() + last_entry, log.end());
    protocol.GetEventLog = [](EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *at,
                              EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) -> EFI_STATUS {
        EFI_STATUS injected;
        if (enter_member("Tcg2.GetEventLog", &injected))
            return injected;
        if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
            return EFI_INVALID_PARAMETER;
        auto *tpm = reinterpret_cast<SweepTcg2 *>(self);
        const auto base = reinterpret_cast<uintptr_t>(tpm->log.data());
        *at = base;
        *last = base + tpm->last_entry;
        *truncated = EFI_FALSE;
        return EFI_SUCCESS;
    };
    protocol.HashLogExtendEvent = [](EFI_TCG2_PROTOCOL *self, UINT64, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                     EFI_TCG2_EVENT *event) -> EFI_STATUS {
        EFI_STATUS injected;
        if (enter_member("Tcg2.HashLogExtendEvent", &injected))
            return injected;
        // Read what is measured, so that a block handed over short of its length shows.
        const auto *p = reinterpret_cast<const volatile uint8_t *>(static_cast<uintptr_t>(data));
        uint8_t sum = 0;
        for (UINT64 i = 0; i < length; ++i)
            sum = static_cast<uint8_t>(sum + p[i]);
        (void)sum;
        EXPECT_GE(event->Size, sizeof(EFI_TCG2_EVENT));
        ++reinterpret_cast<SweepTcg2 *>(self)->measurements;
        return EFI_SUCCESS;
    };
}

SweepRng::SweepRng()
{
    protocol.GetRNG = [](EFI_RNG_PROTOCOL *, EFI_RNG_ALGORITHM *, UINTN length, UINT8 *value) -> EFI_STATUS {
        EFI_STATUS injected;
        if (enter_member("Rng.GetRNG", &injected))
            return injected;
        for (UINTN i = 0; i < length; ++i)
            value[i] = static_cast<UINT8>(0xA5 ^ i);
        return EFI_SUCCESS;
    };
}

// ---------------------------------------------------------------------------------------------------------

std::string Outcome::summary() const
{
    if (halted)
        return "halted";
    if (entered) {
        std::string out = "boot went on";
        for (size_t i = 0; i < tables_missing.size(); ++i)
            out += (i == 0 ? " without the " : ", ") + tables_missing[i];
        return out + (tables_missing.empty() ? "" : " table");
    }
    std::string errors;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("EFI stub: ERROR: ", 0) == 0)
            errors += (errors.empty() ? "\"" : " / \"") + line.substr(17) + "\"";
    }
    return "returned " + hex(status) + " after " + (errors.empty() ? "no message" : errors);
}

BootWorld::BootWorld(Road road)
    : gop({fake::mode_info(800, 600, PixelBlueGreenRedReserved8BitPerColor),
           fake::mode_info(1024, 768, PixelBlueGreenRedReserved8BitPerColor),
           fake::mode_info(640, 480, PixelBltOnly)},
          0),
      second_gop({fake::mode_info(1280, 1024, PixelRedGreenBlueReserved8BitPerColor)}, 0), road_(road)
{
    reset_globals();
    handover_test::map_with_runtime_regions(fw);
    EFI_PHYSICAL_ADDRESS image = fw.host_ram_base() + image_offset;
    EXPECT_EQ(fw.FakeFirmware::AllocatePages(AllocateAddress, EfiLoaderCode, image_pages, &image), EFI_SUCCESS);
    fw.loaded_image().ImageBase = reinterpret_cast<void *>(static_cast<uintptr_t>(image));
    fw.loaded_image().ImageSize = image_pages * EFI_PAGE_SIZE - 0x800;
    fw.loaded_image().DeviceHandle = volume.handle();

    volume.add_file(u"initrd-a", bytes(initrd_a_size, 0x1A));
    volume.add_file(u"initrd-b", bytes(initrd_b_size, 0x1B));
    file_tree = tree_with_model("from a file", file_tree_room - 200);
    EXPECT_EQ(pages_for_size(file_tree.size()), 3u);
    volume.add_file(u"board.dtb", file_tree);
    firmware_tree = tree_with_model("from the firmware", 100);
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
    fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tpm.final_events.data());

    static int console_marker = 0;
    EFI_HANDLE screen = fw.install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
    fw.install_protocol(screen, console_output_handle_guid, &console_marker);
    fw.install_protocol(EFI_TCG2_PROTOCOL_GUID, &tpm.protocol);
    fw.install_protocol(EFI_RNG_PROTOCOL_GUID, &rng.protocol);
    fw.set_variable(u"RandomSeed", random_seed_config_table_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                    bytes(24, 0x5E));
    fw.appearing_output = &second_gop.protocol;

    if (road == Road::firmware) {
        bytes disk(firmware_disk_size);
        for (size_t i = 0; i < disk.size(); ++i)
            disk[i] = static_cast<uint8_t>(i * 13);
        const auto *path = reinterpret_cast<const uint8_t *>(&initrd_media_device_path);
        firmware_disk = std::make_unique<fake::FakeLoadFile2>(
            fw, disk, bytes(path, path + sizeof initrd_media_device_path));
        count_load_file2(static_cast<EFI_LOAD_FILE2_PROTOCOL *>(
            fw.protocol(firmware_disk->handle(), EFI_LOAD_FILE2_PROTOCOL_GUID)));
        // Runtime services that cannot be given virtual addresses, and a key that ends the mode list's wait.
        runtime_properties.Version = 1;
        runtime_properties.Length = sizeof runtime_properties;
        runtime_properties.RuntimeServicesSupported = 0x3FFF & ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP;
        fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &runtime_properties);
        fw.queue_key({0, u' '});
    }
    const std::string line = command_line_of(road);
    load_options.assign(line.begin(), line.end());
    fw.set_load_options(load_options);

    count_file_system(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
        fw.protocol(volume.handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)));
    const EFI_GUID from_text_guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
    count_path_from_text(static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(
        fw.protocol(fw.handles_with(&from_text_guid).at(0), from_text_guid)));
    count_graphics_output(&gop.protocol);
    count_graphics_output(&second_gop.protocol);

    for (UINTN i = 0; i < fw.system_table()->NumberOfTableEntries; ++i)
        firmware_tables_.push_back(fw.system_table()->ConfigurationTable[i].VendorGuid);
}

BootWorld::~BootWorld()
{
    reset_globals();
}

Outcome BootWorld::run()
{
    Outcome outcome;
    try {
        outcome.entered = handover_fake::entered(
            [&] { outcome.status = uefi_image_entry(fw.image_handle(), fw.system_table()); });
    } catch (const processor_halted &) {
        outcome.halted = true;
    }
    outcome.exit_called = fw.calls(Service::ExitBootServices) > 0;
    outcome.console = fw.console_utf8();
    audit(&outcome);
    return outcome;
}

void BootWorld::audit(Outcome *outcome)
{
    std::vector<std::string> &problems = outcome->problems;
    // After a call of ExitBootServices the boot keeps everything it took: the kernel owns it, or nobody may
    // release it any more.
    const bool kept = outcome->entered || outcome->exit_called;
    if (outcome->halted)
        return; // what a halted boot holds tells nothing
    if (!outcome->entered && outcome->status == EFI_SUCCESS)
        problems.push_back("a failed boot returned EFI_SUCCESS");

    // Tables: each of the stub's lies in a live pool block, and only those its road keeps are left.
    const std::vector<fake::PoolBlock> pool = fw.pool_blocks();
    auto pool_block = [&](const void *address) {
        return std::find_if(pool.begin(), pool.end(), [&](const fake::PoolBlock &b) { return b.address == address; });
    };
    std::vector<const void *> tables;
    const initrd_table *initrd = nullptr;
    for (UINTN i = 0; i < fw.system_table()->NumberOfTableEntries; ++i) {
        const EFI_CONFIGURATION_TABLE &entry = fw.system_table()->ConfigurationTable[i];
        if (std::any_of(firmware_tables_.begin(), firmware_tables_.end(),
                        [&](const EFI_GUID &g) { return same_guid(g, entry.VendorGuid); }))
            continue;
        const std::string name = guid_name(entry.VendorGuid);
        if (pool_block(entry.VendorTable) == pool.end()) {
            problems.push_back("the " + name + " table is no pool block");
            continue;
        }
        const bool only_kept = same_guid(entry.VendorGuid, display_info_config_table_guid) ||
                               same_guid(entry.VendorGuid, memory_map_guid);
        if (name == "an unknown table" || (only_kept && !kept))
            problems.push_back("the " + name + " table stays installed");
        tables.push_back(entry.VendorTable);
        if (same_guid(entry.VendorGuid, initrd_guid))
            initrd = static_cast<const initrd_table *>(entry.VendorTable);
    }

    if (outcome->entered) {
        for (const EFI_GUID &guid : {processor_guid, display_info_config_table_guid, tpm_log_guid, initrd_guid,
                                     random_seed_config_table_guid, memreserve_guid, memory_map_guid})
            if (fw.configuration_table(guid) == nullptr)
                outcome->tables_missing.push_back(guid_name(guid));
    }

    // Pool: the tables, and once kept the command line and the runtime list (the firmware road maps nothing and
    // takes none); blocks whose release was refused.
    const std::string line = command_line_of(road_);
    bool line_seen = false, list_seen = false;
    for (const fake::PoolBlock &block : pool) {
        if (std::find(tables.begin(), tables.end(), block.address) != tables.end() ||
            std::find(fw.refused_pool.begin(), fw.refused_pool.end(), block.address) != fw.refused_pool.end())
            continue;
        if (kept && !line_seen && block.size == line.size() + 1 &&
            std::memcmp(block.address, line.c_str(), block.size) == 0) {
            line_seen = true;
            continue;
        }
        if (kept && road_ == Road::files && !list_seen && block.type == EfiLoaderData &&
            fw.last_descriptor_size != 0 && block.size % fw.last_descriptor_size == 0) {
            list_seen = true;
            continue;
        }
        problems.push_back("a pool block of " + std::to_string(block.size) + " bytes is held");
    }

    // Pages: the loaded image's; the initial RAM disk's while its table is installed; once kept the kernel
    // region, the new tree and the "dtb=" file; pages whose release was refused.
    std::vector<SweepFirmware::Range> explained(fw.refused_frees);
    explained.insert(explained.end(), fw.firmware_taken.begin(), fw.firmware_taken.end());
    explained.push_back({fw.host_ram_base() + image_offset, image_pages});
    for (const SweepFirmware::Range &r : fw.taken) {
        const bool holds_initrd = initrd != nullptr && initrd->base >= r.start &&
                                  initrd->base < r.start + r.pages * EFI_PAGE_SIZE;
        const bool handed_over = kept && (r.pages == kernel_pages || r.pages == tree_pages ||
                                          (road_ == Road::files && r.pages == pages_for_size(file_tree.size())));
        if (holds_initrd || handed_over)
            explained.push_back(r);
    }
    for (const fake::PageBlock &block : fw.page_blocks()) {
        for (UINT64 page = 0; page < block.pages; ++page) {
            const UINT64 at = block.start + page * EFI_PAGE_SIZE;
            if (std::none_of(explained.begin(), explained.end(), [&](const SweepFirmware::Range &r) {
                    return at >= r.start && at < r.start + r.pages * EFI_PAGE_SIZE;
                })) {
                std::ostringstream out;
                out << "pages held from 0x" << std::hex << at << " (" << std::dec << block.pages - page
                    << " of a block of " << block.pages << ")";
                problems.push_back(out.str());
                break;
            }
        }
    }
    for (const fake::FreePagesCall &call : fw.free_pages_calls())
        if (call.status != EFI_SUCCESS)
            problems.push_back("FreePages of pages not held");
    if (volume.open_handles() != 0)
        problems.push_back(std::to_string(volume.open_handles()) + " files left open");

    // Once ExitBootServices was called only the map and the exit itself may be asked for, and nothing printed.
    const std::vector<Service> &log = fw.call_log();
    auto exit_call = std::find(log.begin(), log.end(), Service::ExitBootServices);
    for (auto it = exit_call; it != log.end(); ++it)
        if (*it != Service::GetMemoryMap && *it != Service::ExitBootServices &&
            !(outcome->entered && *it == Service::SetVirtualAddressMap))
            problems.push_back(std::string(fake::service_name(*it)) + " called after ExitBootServices was");
}

} // namespace sweep
