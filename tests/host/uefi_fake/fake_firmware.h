// A fake UEFI firmware for host tests of the boot stub.
//
// One FakeFirmware object at a time is the "current" firmware: while it lives, g_system_table points at its
// system table, whose boot services, runtime services, ConOut and ConIn slots are trampolines into the
// object's virtual member functions of the same names. A test therefore:
//   - sets the firmware up (memory map, configuration tables, variables, protocols, load options, keys),
//   - runs stub code against it,
//   - reads what reached the console and what is still allocated or installed.
//
// Ways to change behaviour, from the lightest:
//   - fail_call(Service::X, k, status): the k-th call of X (counted from 1 over the object's life) returns
//     status without doing anything; fail_calls_from makes that call and every later one fail.
//   - subclass FakeFirmware and override the service (the trampolines dispatch virtually);
//   - store your own function in a table slot (boot_services()->LocateHandle = ...).
// Protocols are plain interface pointers per handle: build your own protocol structure (TCG2, RNG, graphics
// output, ...) and install_protocol() it; the fake only hands the pointer out. A protocol fake that hands out
// pool memory which the stub frees (QueryMode's mode information, ...) takes it with AllocatePool() called on
// the object directly: that call is neither counted nor failed, but the block is pool like any other, and
// FreePool of anything else is reported as a test failure.
//
// Memory: "physical" addresses are host addresses of the 32-bit test process. The map starts with
// default_ram_size bytes of host-backed conventional memory (host_ram_base()), so allocated pages can be
// written. set_memory_map() replaces the map with any descriptors, for example unbacked ranges at ARM-like
// addresses for allocation tests that never touch the memory. Pool blocks are host heap blocks (ASan checks
// their bounds).
#ifndef TOVAK_TESTS_HOST_UEFI_FAKE_FAKE_FIRMWARE_H
#define TOVAK_TESTS_HOST_UEFI_FAKE_FAKE_FIRMWARE_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi_stub/efi/efi.h"

namespace fake {

// Every service the fake counts and can fail.
enum class Service {
    // Boot services
    RaiseTPL,
    RestoreTPL,
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    SignalEvent,
    CloseEvent,
    CheckEvent,
    InstallProtocolInterface,
    ReinstallProtocolInterface,
    UninstallProtocolInterface,
    HandleProtocol,
    RegisterProtocolNotify,
    LocateHandle,
    LocateDevicePath,
    InstallConfigurationTable,
    LoadImage,
    StartImage,
    Exit,
    UnloadImage,
    ExitBootServices,
    GetNextMonotonicCount,
    Stall,
    SetWatchdogTimer,
    ConnectController,
    DisconnectController,
    OpenProtocol,
    CloseProtocol,
    OpenProtocolInformation,
    ProtocolsPerHandle,
    LocateHandleBuffer,
    LocateProtocol,
    InstallMultipleProtocolInterfaces,
    UninstallMultipleProtocolInterfaces,
    CalculateCrc32,
    CopyMem,
    SetMem,
    CreateEventEx,
    // Runtime services
    GetTime,
    SetTime,
    GetWakeupTime,
    SetWakeupTime,
    SetVirtualAddressMap,
    ConvertPointer,
    GetVariable,
    GetNextVariableName,
    SetVariable,
    GetNextHighMonotonicCount,
    ResetSystem,
    UpdateCapsule,
    QueryCapsuleCapabilities,
    QueryVariableInfo,
    // ConOut
    ConOutReset,
    OutputString,
    TestString,
    ConOutQueryMode,
    ConOutSetMode,
    SetAttribute,
    ClearScreen,
    SetCursorPosition,
    EnableCursor,
    // ConIn
    ConInReset,
    ReadKeyStroke,
    Count
};

const char *service_name(Service service);

// A range of the memory map as a test describes it.
struct MemoryRange {
    UINT32 type;
    UINT64 start;
    UINT64 pages;
    UINT64 attribute = EFI_MEMORY_WB;
};

// A block of pages that the code under test holds (adjacent blocks of one type are merged).
struct PageBlock {
    UINT64 start;
    UINT64 pages;
    UINT32 type;
    bool operator==(const PageBlock &) const = default;
};

struct PoolBlock {
    void *address;
    UINTN size;
    UINT32 type;
};

struct PagesCall {
    EFI_ALLOCATE_TYPE allocate_type;
    UINT32 memory_type;
    UINTN pages;
    UINT64 address_in;  // *Memory as passed
    UINT64 address_out; // *Memory afterwards
    EFI_STATUS status;
};

struct FreePagesCall {
    UINT64 address;
    UINTN pages;
    EFI_STATUS status;
};

struct ConfigTableCall {
    EFI_GUID guid;
    void *table;
    EFI_STATUS status;
};

struct Variable {
    UINT32 attributes;
    std::vector<uint8_t> data;
};

class FakeFirmware {
public:
    static constexpr UINTN default_ram_size = 64u << 20;
    static constexpr UINTN default_descriptor_size = 48;

    FakeFirmware();
    virtual ~FakeFirmware();
    FakeFirmware(const FakeFirmware &) = delete;
    FakeFirmware &operator=(const FakeFirmware &) = delete;

    static FakeFirmware *current() { return current_; }

    // When set, a firmware that ends leaves its RAM mapping to the next one, which takes it as it was left (not
    // cleared): for runs that make a firmware per input, where fresh memory costs a page fault per page touched.
    static void reuse_ram(bool reuse) { reuse_ram_ = reuse; }

    EFI_SYSTEM_TABLE *system_table() { return &system_table_; }
    EFI_BOOT_SERVICES *boot_services() { return &boot_services_; }
    EFI_RUNTIME_SERVICES *runtime_services() { return &runtime_services_; }
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out() { return &con_out_; }
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in() { return &con_in_; }

    // --- Failure injection and call accounting
    void fail_call(Service service, unsigned nth, EFI_STATUS status);
    void fail_calls_from(Service service, unsigned nth, EFI_STATUS status);
    unsigned calls(Service service) const { return call_counts_[static_cast<int>(service)]; }
    const std::vector<Service> &call_log() const { return call_log_; }

    // --- Memory
    void set_memory_map(const std::vector<MemoryRange> &ranges);
    std::vector<MemoryRange> memory_map() const;
    UINT64 host_ram_base() const { return host_ram_base_; }
    void set_descriptor_size(UINTN size) { descriptor_size_ = size; }
    // A broken firmware: the descriptors keep their stride, but GetMemoryMap reports this descriptor size.
    void set_reported_descriptor_size(UINTN size) { reported_descriptor_size_ = size; }
    void set_descriptor_version(UINT32 version) { descriptor_version_ = version; }
    UINTN map_key() const { return map_key_; }
    void bump_map_key() { ++map_key_; }
    std::vector<PageBlock> page_blocks() const;
    UINT64 allocated_pages() const;
    const std::vector<PagesCall> &allocate_pages_calls() const { return allocate_pages_calls_; }
    const std::vector<FreePagesCall> &free_pages_calls() const { return free_pages_calls_; }
    std::vector<PoolBlock> pool_blocks() const;
    const std::vector<UINTN> &pool_allocation_sizes() const { return pool_allocation_sizes_; }

    // --- Configuration tables
    void add_configuration_table(const EFI_GUID &guid, void *table); // as the firmware's own, not counted
    void *configuration_table(const EFI_GUID &guid) const;
    UINTN configuration_table_count() const { return tables_.size(); }
    const std::vector<ConfigTableCall> &configuration_table_calls() const { return table_calls_; }

    // --- Variables
    void set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                      std::vector<uint8_t> data);
    std::optional<Variable> variable(const std::u16string &name, const EFI_GUID &guid) const;

    // --- Handles and protocols
    EFI_HANDLE new_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
    EFI_HANDLE install_protocol(const EFI_GUID &guid, void *interface); // on a new handle
    void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
    void *protocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
    std::vector<EFI_HANDLE> handles_with(const EFI_GUID *guid) const; // every handle when guid is null

    // --- The image being run: its handle carries a loaded-image protocol
    EFI_HANDLE image_handle() const { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL &loaded_image() { return loaded_image_; }
    void set_load_options(const std::u16string &text); // with its terminating NUL counted in the size
    void set_load_options_bytes(std::vector<uint8_t> bytes);

    // --- Console
    const std::u16string &console() const { return console_; }
    std::string console_utf8() const;
    const std::vector<std::u16string> &output_string_calls() const { return output_string_calls_; }
    void clear_console();
    void queue_key(EFI_INPUT_KEY key) { keys_.push_back(key); }
    UINT64 stalled_microseconds() const { return stalled_us_; }

    // --- Exit from boot services and the virtual map. SetVirtualAddressMap works once, after the exit, and
    // refuses with EFI_INVALID_PARAMETER a descriptor size or version other than those GetMemoryMap reports.
    bool boot_services_exited() const { return exited_; }
    const std::vector<EFI_MEMORY_DESCRIPTOR> &virtual_map() const { return virtual_map_; }
    unsigned set_virtual_address_map_calls() const { return calls(Service::SetVirtualAddressMap); }

    // --- The services (the table slots land here; override to change one)
    virtual EFI_TPL RaiseTPL(EFI_TPL new_tpl);
    virtual VOID RestoreTPL(EFI_TPL old_tpl);
    virtual EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS *memory);
    virtual EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    virtual EFI_STATUS GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                    UINTN *descriptor_size, UINT32 *descriptor_version);
    virtual EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
    virtual EFI_STATUS FreePool(VOID *buffer);
    virtual EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                   EFI_EVENT *event);
    virtual EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
    virtual EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index);
    virtual EFI_STATUS SignalEvent(EFI_EVENT event);
    virtual EFI_STATUS CloseEvent(EFI_EVENT event);
    virtual EFI_STATUS CheckEvent(EFI_EVENT event);
    virtual EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                                VOID *interface);
    virtual EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *guid, VOID *old_interface,
                                                  VOID *new_interface);
    virtual EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *guid, VOID *interface);
    virtual EFI_STATUS HandleProtocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface);
    virtual EFI_STATUS RegisterProtocolNotify(EFI_GUID *guid, EFI_EVENT event, VOID **registration);
    virtual EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *size,
                                    EFI_HANDLE *buffer);
    virtual EFI_STATUS LocateDevicePath(EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);
    virtual EFI_STATUS InstallConfigurationTable(EFI_GUID *guid, VOID *table);
    virtual EFI_STATUS LoadImage(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                 VOID *source, UINTN source_size, EFI_HANDLE *image);
    virtual EFI_STATUS StartImage(EFI_HANDLE image, UINTN *exit_data_size, CHAR16 **exit_data);
    virtual EFI_STATUS Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exit_data_size, CHAR16 *exit_data);
    virtual EFI_STATUS UnloadImage(EFI_HANDLE image);
    virtual EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key);
    virtual EFI_STATUS GetNextMonotonicCount(UINT64 *count);
    virtual EFI_STATUS Stall(UINTN microseconds);
    virtual EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN data_size, CHAR16 *data);
    virtual EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *driver,
                                         EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive);
    virtual EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
    virtual EFI_STATUS OpenProtocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface, EFI_HANDLE agent,
                                    EFI_HANDLE controller, UINT32 attributes);
    virtual EFI_STATUS CloseProtocol(EFI_HANDLE handle, EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller);
    virtual EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, EFI_GUID *guid,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);
    virtual EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***guids, UINTN *count);
    virtual EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *count,
                                          EFI_HANDLE **buffer);
    virtual EFI_STATUS LocateProtocol(EFI_GUID *guid, VOID *registration, VOID **interface);
    virtual EFI_STATUS CalculateCrc32(VOID *data, UINTN size, UINT32 *crc);
    virtual VOID CopyMem(VOID *destination, VOID *source, UINTN length);
    virtual VOID SetMem(VOID *buffer, UINTN size, UINT8 value);
    virtual EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                     const EFI_GUID *group, EFI_EVENT *event);

    virtual EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
    virtual EFI_STATUS SetTime(EFI_TIME *time);
    virtual EFI_STATUS GetWakeupTime(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time);
    virtual EFI_STATUS SetWakeupTime(BOOLEAN enable, EFI_TIME *time);
    virtual EFI_STATUS SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                            EFI_MEMORY_DESCRIPTOR *map);
    virtual EFI_STATUS ConvertPointer(UINTN disposition, VOID **address);
    virtual EFI_STATUS GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data);
    virtual EFI_STATUS GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid);
    virtual EFI_STATUS SetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size, VOID *data);
    virtual EFI_STATUS GetNextHighMonotonicCount(UINT32 *count);
    virtual VOID ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID *data);
    virtual EFI_STATUS UpdateCapsule(EFI_CAPSULE_HEADER **capsules, UINTN count, EFI_PHYSICAL_ADDRESS list);
    virtual EFI_STATUS QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **capsules, UINTN count, UINT64 *max_size,
                                                EFI_RESET_TYPE *reset_type);
    virtual EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *max_storage, UINT64 *remaining,
                                         UINT64 *max_size);

    virtual EFI_STATUS ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended);
    virtual EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text);
    virtual EFI_STATUS TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text);
    virtual EFI_STATUS ConOutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns,
                                       UINTN *rows);
    virtual EFI_STATUS ConOutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode);
    virtual EFI_STATUS SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute);
    virtual EFI_STATUS ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self);
    virtual EFI_STATUS SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row);
    virtual EFI_STATUS EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible);
    virtual EFI_STATUS ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extended);
    virtual EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);

    // Used by the table trampolines: counts the call and reports an injected failure, if one is due.
    bool enter(Service service, EFI_STATUS *injected);

private:
    struct Region {
        UINT32 type;
        UINT64 start;
        UINT64 pages;
        UINT64 attribute;
        bool held; // pages the code under test allocated
        UINT64 end() const { return start + pages * EFI_PAGE_SIZE; }
    };
    struct Injection {
        Service service;
        unsigned nth;
        bool from_then_on;
        EFI_STATUS status;
    };
    struct Handle {
        std::vector<std::pair<EFI_GUID, void *>> protocols;
    };
    struct Event {
        UINT32 type;
        EFI_TIMER_DELAY timer = TimerCancel;
        UINT64 trigger = 0;
        bool signalled = false;
    };

    void fill_tables();
    void carve(UINT64 start, UINT64 pages, UINT32 type, bool held);
    UINT64 covered_pages(UINT64 start, UINT64 pages, bool want_held) const;
    void merge_regions();
    Handle *find_handle(EFI_HANDLE handle) const;
    Event *find_event(EFI_EVENT event);
    void publish_tables();

    static FakeFirmware *current_;
    static bool reuse_ram_;
    static void *spare_ram_; // the mapping a firmware left behind, default_ram_size bytes

    EFI_SYSTEM_TABLE system_table_{};
    EFI_BOOT_SERVICES boot_services_{};
    EFI_RUNTIME_SERVICES runtime_services_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    std::u16string vendor_ = u"Tovak fake firmware";

    unsigned call_counts_[static_cast<int>(Service::Count)] = {};
    std::vector<Service> call_log_;
    std::vector<Injection> injections_;

    void *host_ram_ = nullptr;
    UINTN host_ram_size_ = 0;
    UINT64 host_ram_base_ = 0;
    std::vector<Region> regions_;
    UINTN descriptor_size_ = default_descriptor_size;
    std::optional<UINTN> reported_descriptor_size_;
    UINT32 descriptor_version_ = EFI_MEMORY_DESCRIPTOR_VERSION;
    UINTN map_key_ = 1;
    std::vector<PagesCall> allocate_pages_calls_;
    std::vector<FreePagesCall> free_pages_calls_;
    std::map<void *, PoolBlock> pool_;
    std::vector<UINTN> pool_allocation_sizes_;

    std::vector<EFI_CONFIGURATION_TABLE> tables_;
    std::vector<ConfigTableCall> table_calls_;

    std::map<std::pair<std::u16string, std::string>, Variable> variables_;

    std::vector<std::unique_ptr<Handle>> handles_;
    EFI_HANDLE image_handle_ = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
    std::vector<uint8_t> load_options_;

    std::vector<std::unique_ptr<Event>> events_;
    std::u16string console_;
    std::vector<std::u16string> output_string_calls_;
    std::deque<EFI_INPUT_KEY> keys_;
    UINT64 stalled_us_ = 0;
    UINT64 monotonic_ = 0;

    bool exited_ = false;
    std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map_;
};

// UTF-16 to UTF-8 (for comparing console text with string literals).
std::string to_utf8(const std::u16string &text);

} // namespace fake

#endif
