// Firmware protocols for the tests of file loading and the initial RAM disk, installed through the fake
// firmware's protocol registry: a volume with a simple file system, the device-path-from-text converter and a
// LoadFile2 handle. Each records what the code under test asked of it and can be told to fail.
#ifndef TOVAK_TESTS_HOST_UEFI_INITRD_FAKE_FILES_H
#define TOVAK_TESTS_HOST_UEFI_INITRD_FAKE_FILES_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi_fake/fake_firmware.h"
#include "uefi_stub/efi/efi.h"

namespace fake {

using bytes = std::vector<uint8_t>;

// Device-path bytes: a vendor hardware node (its GUID made from tag), a media file-path node, the end node.
bytes vendor_hardware_node(uint32_t tag);
bytes file_path_node(const std::u16string &name); // the name and its NUL
bytes node(uint8_t type, uint8_t subtype, const bytes &data);
bytes end_node();

// A volume: files by name (backslashes; the root's own leading backslash optional), on a handle of its own that
// carries the simple file system protocol and a device path (a vendor hardware node and the end node).
class FakeVolume {
public:
    FakeVolume(FakeFirmware &firmware, uint32_t tag);
    FakeVolume(const FakeVolume &) = delete;
    FakeVolume &operator=(const FakeVolume &) = delete;
    ~FakeVolume();

    EFI_HANDLE handle() const { return handle_; }
    const bytes &device_path() const { return device_path_; }
    void add_file(const std::u16string &name, bytes data) { files_[name] = std::move(data); }

    // Failures and oddities, each for every later call.
    std::optional<EFI_STATUS> open_volume_status;
    std::map<std::u16string, EFI_STATUS> open_status; // by the name Open is given
    std::optional<EFI_STATUS> get_info_status;
    std::optional<UINT64> reported_size;               // FileSize that GetInfo reports instead of the real one
    UINTN info_name_units = 0;                         // a FileName this long (units, NUL excluded) when set
    std::optional<EFI_STATUS> read_status;
    UINTN read_chunk = 0;                              // at most this many bytes per Read when not 0
    bool read_delivers_nothing = false;                // Read succeeds with a count of 0
    bool every_name_is_empty = false;                  // a name without a file opens an empty one

    const std::vector<std::u16string> &opened_names() const { return opened_names_; }
    unsigned open_volume_calls() const { return open_volume_calls_; }
    int open_handles() const { return open_handles_; }
    const std::vector<UINTN> &read_requests() const { return read_requests_; }

private:
    struct File {
        EFI_FILE_PROTOCOL protocol; // first, so that This leads back to the File
        FakeVolume *volume;
        const bytes *data; // nullptr for the root directory
        std::u16string name;
        UINT64 position;
    };

    File *new_file(const bytes *data, std::u16string name);
    static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
    static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, CHAR16 *name, UINT64 mode,
                                  UINT64 attributes);
    static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *self);
    static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer);
    static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *self, EFI_GUID *type, UINTN *size, VOID *buffer);

    struct Interface {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
        FakeVolume *owner;
    };
    Interface interface_;
    FakeFirmware &firmware_;
    EFI_HANDLE handle_;
    bytes device_path_;
    std::map<std::u16string, bytes> files_;
    std::vector<std::unique_ptr<File>> handles_; // every File ever opened (kept so that stale use is seen by ASan)
    std::vector<std::u16string> opened_names_;
    std::vector<UINTN> read_requests_;
    unsigned open_volume_calls_ = 0;
    int open_handles_ = 0;
};

// The text converter: texts the test registered become their device paths; any other text becomes a path of
// one file-path node, as firmware treats text that names no device node.
class FakePathFromText {
public:
    explicit FakePathFromText(FakeFirmware &firmware);
    void add(const std::u16string &text, bytes path) { paths_[text] = std::move(path); }
    const std::vector<std::u16string> &texts() const { return texts_; }
    std::u16string answer_null_for; // this text converts to NULL (when not empty)

private:
    static EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert_path(const CHAR16 *text);
    static EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert_node(const CHAR16 *text);

    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol_{};
    std::map<std::u16string, bytes> paths_;
    std::deque<bytes> converted_; // what was handed out stays valid
    std::vector<std::u16string> texts_;
    static FakePathFromText *current_;
};

// A LoadFile2 handle on a device path (by default the initial RAM disk's), serving data the way the firmware
// does: a size query with a NULL buffer answers EFI_BUFFER_TOO_SMALL and the size; a call with a buffer that is
// large enough receives the data. Like the firmware it answers EFI_NOT_FOUND unless it is handed the path that
// remains after its own (the end node).
class FakeLoadFile2 {
public:
    FakeLoadFile2(FakeFirmware &firmware, bytes data, bytes device_path);
    EFI_HANDLE handle() const { return handle_; }

    std::optional<EFI_STATUS> query_status; // the size query's answer instead of EFI_BUFFER_TOO_SMALL
    std::optional<EFI_STATUS> load_status;  // the loading call's answer
    std::optional<bytes> load_data;         // what the loading call delivers instead (the disk changed since)
    // A broken firmware: the loading call fills the buffer it was given as far as the data goes, then answers
    // success with this size, larger than the buffer.
    std::optional<UINTN> load_reports_size;
    struct Call {
        bytes path; // the path handed over, up to and including its end node
        BOOLEAN boot_policy;
        UINTN size_in;
        bool with_buffer;
    };
    const std::vector<Call> &calls() const { return calls_; }

private:
    static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                                       BOOLEAN boot_policy, UINTN *size, VOID *buffer);
    struct Interface {
        EFI_LOAD_FILE2_PROTOCOL protocol;
        FakeLoadFile2 *owner;
    };
    Interface interface_;
    bytes data_;
    bytes device_path_;
    EFI_HANDLE handle_;
    std::vector<Call> calls_;
};

// The bytes of a device path up to and including its end node.
bytes device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path);

} // namespace fake

#endif
