#include "fake_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace fake {

bytes node(uint8_t type, uint8_t subtype, const bytes &data)
{
    // The length counts the 4-byte header and is stored low byte first: 16 data bytes give 20,
    // stored as 0x14, 0x00. It has 16 bits, so data may hold at most 65531 bytes.
    const size_t length = 4 + data.size();
    bytes out{type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bytes vendor_hardware_node(uint32_t tag)
{
    bytes guid(16, 0x5A);
    // The tag overwrites the first four bytes of a constant GUID, so equal tags give
    // byte-identical nodes and different tags give different ones. A path built with a volume's
    // tag therefore matches that volume's device path.
    std::memcpy(guid.data(), &tag, sizeof tag);
    return node(HARDWARE_DEVICE_PATH, 0x04, guid);
}

bytes file_path_node(const std::u16string &name)
{
    // The terminating NUL is part of the node: "a" takes 4 bytes of text and makes a node of
    // length 8.
    bytes text((name.size() + 1) * 2);
    std::memcpy(text.data(), name.c_str(), text.size());
    return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text);
}

bytes end_node()
{
    return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

bytes device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path)
{
    const auto *start = reinterpret_cast<const uint8_t *>(path);
    size_t offset = 0;
    for (;;) {
        const auto *n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(start + offset);
        const size_t length = device_path_node_length(n);
        offset += length;
        // The end node is included in the copy. A length below the 4-byte header also stops the
        // walk, since a length of 0 would never advance.
        if (device_path_is_end(n) || length < 4)
            break;
    }
    return bytes(start, start + offset);
}

// ---------------------------------------------------------------------------------------------------------
// Volume

FakeVolume::FakeVolume(FakeFirmware &firmware, uint32_t tag)
    : interface_{{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, &open_volume}, this}, firmware_(firmware)
{
    device_path_ = vendor_hardware_node(tag);
    const bytes end = end_node();
    device_path_.insert(device_path_.end(), end.begin(), end.end());
    handle_ = firmware_.install_protocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface_.protocol);
    // The firmware is given a pointer into device_path_, so the end node has to be appended first;
    // growing the vector later could move its bytes.
    firmware_.install_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path_.data());
}

FakeVolume::~FakeVolume() = default;

// Null data marks a directory, which open() checks. Each File is a separate heap object held by
// handles_, so the protocol pointers given out stay valid as more handles are added.
FakeVolume::File *FakeVolume::new_file(const bytes *data, std::u16string name)
{
    auto file = std::make_unique<File>();
    file->protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
    file->protocol.Open = &open;
    file->protocol.Close = &close;
    file->protocol.Read = &read;
    file->protocol.GetInfo = &get_info;
    file->volume = this;
    file->data = data;
    file->name = std::move(name);
    file->position = 0;
    handles_.push_back(std::move(file));
    ++open_handles_;
    return handles_.back().get();
}

EFI_STATUS EFIAPI FakeVolume::open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
    // The cast relies on the protocol being the first member of Interface, so both share one
    // address.
    FakeVolume *volume = reinterpret_cast<Interface *>(self)->owner;
    ++volume->open_volume_calls_;
    if (volume->open_volume_status)
        return *volume->open_volume_status;
    *root = &volume->new_file(nullptr, u"\\")->protocol;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeVolume::open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, CHAR16 *name, UINT64 mode,
                                   UINT64 attributes)
{
    File *dir = reinterpret_cast<File *>(self);
    FakeVolume *volume = dir->volume;
    EXPECT_EQ(dir->data, nullptr) << "Open on a file, not a directory";
    EXPECT_EQ(mode, EFI_FILE_MODE_READ);
    EXPECT_EQ(attributes, 0u);
    std::u16string text(name);
    volume->opened_names_.push_back(text);
    // Scripted statuses are looked up by the name exactly as passed, while files are found without
    // one leading backslash: "\c" opens the file "c", but a status for it must be stored under
    // "\c".
    if (auto it = volume->open_status.find(text); it != volume->open_status.end())
        return it->second;
    std::u16string key = !text.empty() && text[0] == u'\\' ? text.substr(1) : text;
    auto it = volume->files_.find(key);
    if (it == volume->files_.end() && volume->every_name_is_empty)
        it = volume->files_.emplace(key, bytes{}).first;
    if (it == volume->files_.end())
        return EFI_NOT_FOUND;
    // The handle keeps only the last component, which get_info() reports: "dtbs\board.dtb" becomes
    // "board.dtb".
    const size_t slash = key.rfind(u'\\');
    *out = &volume->new_file(&it->second, slash == std::u16string::npos ? key : key.substr(slash + 1))->protocol;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeVolume::close(EFI_FILE_PROTOCOL *self)
{
    File *file = reinterpret_cast<File *>(self);
    EXPECT_GT(file->volume->open_handles_, 0) << "Close of a handle that is not open";
    // Only the count drops; the File stays in handles_ until the volume goes, so a late use of the
    // pointer still reaches a live object.
    --file->volume->open_handles_;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeVolume::read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer)
{
    File *file = reinterpret_cast<File *>(self);
    FakeVolume *volume = file->volume;
    volume->read_requests_.push_back(*size);
    if (volume->read_status)
        return *volume->read_status;
    // Success with zero bytes is how a file protocol signals end of file, so a caller that loops
    // until everything has arrived must treat it as an end.
    if (volume->read_delivers_nothing) {
        *size = 0;
        return EFI_SUCCESS;
    }
    // Reads stop at the end of the data. With 3000 bytes and read_chunk 1000, requests of 3000,
    // 2000 and 1000 each deliver 1000.
    UINTN count = std::min<UINT64>(*size, file->data->size() - file->position);
    if (volume->read_chunk != 0)
        count = std::min(count, volume->read_chunk);
    std::memcpy(buffer, file->data->data() + file->position, count);
    file->position += count;
    *size = count;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeVolume::get_info(EFI_FILE_PROTOCOL *self, EFI_GUID *type, UINTN *size, VOID *buffer)
{
    File *file = reinterpret_cast<File *>(self);
    FakeVolume *volume = file->volume;
    EXPECT_TRUE(efi_guid_equal(*type, EFI_FILE_INFO_ID));
    if (volume->get_info_status)
        return *volume->get_info_status;
    std::u16string name = file->name;
    // A replacement name changes the record's size without renaming the file: 256 units need 514
    // bytes after the fixed part, NUL included.
    if (volume->info_name_units != 0)
        name.assign(volume->info_name_units, u'n');
    const UINTN needed = EFI_FILE_INFO_FIXED_SIZE + (name.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    info->Size = needed;
    // reported_size can claim a huge file without holding its bytes; read() still goes by the real
    // data.
    info->FileSize = volume->reported_size ? *volume->reported_size : file->data->size();
    // Rounded up to whole 512-byte blocks: 1000 becomes 1024.
    info->PhysicalSize = (info->FileSize + 511) & ~511ull;
    info->Attribute = EFI_FILE_ARCHIVE;
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    *size = needed;
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Text to device path

FakePathFromText *FakePathFromText::current_ = nullptr;

FakePathFromText::FakePathFromText(FakeFirmware &firmware)
{
    protocol_.ConvertTextToDeviceNode = &convert_node;
    protocol_.ConvertTextToDevicePath = &convert_path;
    // The conversion functions receive no interface pointer, so the most recently constructed
    // converter answers the calls.
    current_ = this;
    firmware.install_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol_);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FakePathFromText::convert_path(const CHAR16 *text)
{
    FakePathFromText *self = current_;
    self->texts_.push_back(text);
    if (!self->answer_null_for.empty() && self->answer_null_for == text)
        return nullptr;
    bytes path;
    if (auto it = self->paths_.find(text); it != self->paths_.end()) {
        path = it->second;
    } else {
        // An unregistered text becomes a lone file-path node with no device in front, so a plain
        // name such as "a" still converts.
        path = file_path_node(text);
        const bytes end = end_node();
        path.insert(path.end(), end.begin(), end.end());
    }
    self->converted_.push_back(std::move(path));
    // The path remains owned by converted_; the caller gets a pointer into it.
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(self->converted_.back().data());
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FakePathFromText::convert_node(const CHAR16 *)
{
    ADD_FAILURE() << "ConvertTextToDeviceNode is not used";
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// LoadFile2

FakeLoadFile2::FakeLoadFile2(FakeFirmware &firmware, bytes data, bytes device_path)
    : interface_{{&load_file}, this}, data_(std::move(data)), device_path_(std::move(device_path))
{
    handle_ = firmware.install_protocol(EFI_LOAD_FILE2_PROTOCOL_GUID, &interface_.protocol);
    firmware.install_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path_.data());
}

EFI_STATUS EFIAPI FakeLoadFile2::load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                                           BOOLEAN boot_policy, UINTN *size, VOID *buffer)
{
    FakeLoadFile2 *owner = reinterpret_cast<Interface *>(self)->owner;
    owner->calls_.push_back(Call{device_path_bytes(path), boot_policy, *size, buffer != nullptr});
    if (!device_path_is_end(path))
        return EFI_NOT_FOUND;
    if (buffer == nullptr) {
        *size = owner->data_.size();
        return owner->query_status ? *owner->query_status : EFI_BUFFER_TOO_SMALL;
    }
    if (owner->load_status)
        return *owner->load_status;
    const bytes &data = owner->load_data ? *owner->load_data : owner->data_;
    if (owner->load_reports_size) {
        EXPECT_GT(*owner->load_reports_size, *size) << "an over-report reports more than the buffer holds";
        std::memcpy(buffer, data.data(), std::min<size_t>(*size, data.size()));
        *size = *owner->load_reports_size;
        return EFI_SUCCESS;
    }
    if (*size < data.size()) {
        *size = data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!data.empty())
        std::memcpy(buffer, data.data(), data.size());
    *size = data.size();
    return EFI_SUCCESS;
}

} // namespace fake
