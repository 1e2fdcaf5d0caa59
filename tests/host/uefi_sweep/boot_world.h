// One whole boot on the UEFI road against the fake firmware, from uefi_image_entry to the boot decompressor's
// entry: a firmware with runtime regions, a volume holding the files that "initrd=" and "dtb=" name, a device-
// path converter, a graphics output, a TPM with an event log, a random-number generator and a seed variable,
// and on the firmware road the initial RAM disk through LoadFile2, the firmware's device tree, runtime services
// that cannot be given virtual addresses and the graphics mode list with its key wait. Every firmware call is
// counted (counted_calls.h). After the boot the world says what is still held that nothing explains.
#ifndef TOVAK_TESTS_HOST_UEFI_SWEEP_BOOT_WORLD_H
#define TOVAK_TESTS_HOST_UEFI_SWEEP_BOOT_WORLD_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "counted_calls.h"
#include "uefi_handover/handover_fixture.h"
#include "uefi_initrd/fake_files.h"
#include "uefi_periphery/fake_gop.h"

namespace sweep {

// The two ways the boot finds its initial RAM disk and device tree.
enum class Road {
    files,    // "initrd=" and "dtb=" files from the image's volume
    firmware, // LoadFile2 and the firmware's configuration table
};
const char *road_name(Road road);

// The fake firmware, with a record of the pages it handed out and failures of the calls whose allowed status
// depends on their arguments, or whose arguments the audit must know.
class SweepFirmware : public handover_test::HandoverFirmware {
public:
    struct Range {
        UINT64 start, pages;
    };
    std::vector<Range> taken;         // every AllocatePages that succeeded
    std::vector<Range> refused_frees; // FreePages made to fail: the pages stay held
    std::vector<Range> firmware_taken; // pages the firmware took for itself
    std::vector<VOID *> refused_pool;  // FreePool made to fail: the block stays
    // The nth call of one of InstallConfigurationTable, FreePages and FreePool fails, with the status the UEFI
    // specification gives for its arguments.
    std::optional<std::pair<fake::Service, unsigned>> due;
    // Before the nth LocateHandle of graphics outputs, another output appears.
    unsigned output_appears_before_listing = 0;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *appearing_output = nullptr;
    // Every memory map is reported with this descriptor size, whatever stride its descriptors have.
    std::optional<UINTN> reported_descriptor_size;
    UINTN last_descriptor_size = 0; // as the last GetMemoryMap reported it
    // After the first read of the seed variable, a size query included, the variable holds this many bytes.
    std::optional<size_t> seed_grows_to;

    EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                             EFI_PHYSICAL_ADDRESS *memory) override;
    EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) override;
    EFI_STATUS FreePool(VOID *buffer) override;
    EFI_STATUS InstallConfigurationTable(EFI_GUID *guid, VOID *table) override;
    EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *size,
                            EFI_HANDLE *buffer) override;
    EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key) override;
    EFI_STATUS GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                            UINT32 *descriptor_version) override;
    EFI_STATUS GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) override;

private:
    bool is_due(fake::Service service) const;
    unsigned graphics_listings_ = 0;
    bool in_exit_ = false;
};

// A TPM whose event log is a spec ID header and one event (format 2 only), with a final-events table, and
// whose measurements are counted.
struct SweepTcg2 {
    EFI_TCG2_PROTOCOL protocol{}; // first: the stub's pointer is this object's
    std::vector<uint8_t> log;
    size_t last_entry = 0;
    std::vector<uint8_t> final_events;
    unsigned measurements = 0;
    SweepTcg2();
};

// A random-number generator answering every algorithm.
struct SweepRng {
    EFI_RNG_PROTOCOL protocol{};
    SweepRng();
};

// What one boot came to.
struct Outcome {
    bool entered = false;       // the boot decompressor was entered
    bool halted = false;        // the boot halted the processor (a hang on a board)
    EFI_STATUS status = 0;      // what uefi_image_entry returned, when it returned
    bool exit_called = false;   // ExitBootServices was called
    std::string console;
    std::vector<std::string> problems;       // what the audit found
    std::vector<std::string> tables_missing; // of a whole boot's, when the boot went on
    // "halted", "boot went on" (with the tables missing, if any), or "returned 0x... after <its error messages in order,
    // without their "ERROR: ", or 'no message'>".
    std::string summary() const;
};

class BootWorld {
public:
    explicit BootWorld(Road road);
    ~BootWorld();
    BootWorld(const BootWorld &) = delete;
    BootWorld &operator=(const BootWorld &) = delete;

    // Runs the boot once and audits what it left.
    Outcome run();

    SweepFirmware fw;
    fake::FakeVolume volume{fw, 1};
    fake::FakePathFromText from_text{fw};
    fake::FakeGop gop;
    fake::FakeGop second_gop; // installed only when a test lets it appear
    SweepTcg2 tpm;
    SweepRng rng;
    std::unique_ptr<fake::FakeLoadFile2> firmware_disk; // the firmware road's
    EFI_RT_PROPERTIES_TABLE runtime_properties{};
    std::vector<uint8_t> firmware_tree;
    std::vector<uint8_t> file_tree;
    std::u16string load_options;

private:
    void audit(Outcome *outcome);

    Road road_;
    std::vector<EFI_GUID> firmware_tables_;
};

// The command line that the boot's load options make, for the audit.
std::string command_line_of(Road road);

} // namespace sweep

#endif
