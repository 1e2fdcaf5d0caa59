#include "uefi_stub/cmdline_files.h"

#include "support/string_routines.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/memory.h"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *g_path_from_text_protocol = nullptr;

void adjust_load_options_hook(const void **, uint32_t *) {}

namespace {

constexpr CHAR16 unit_nul = 0x00;
constexpr CHAR16 unit_line_feed = 0x0A;
constexpr CHAR16 unit_space = 0x20;
constexpr CHAR16 unit_slash = 0x2F;
constexpr CHAR16 unit_backslash = 0x5C;
constexpr uint32_t max_name_length = file_name_units - 1;

uint8_t *as_pointer(uint32_t address)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

// Unit k of UTF-16 text that may lie at any byte alignment (load options and device-path nodes do).
CHAR16 unit_at(const uint8_t *text, uint32_t k)
{
    return static_cast<CHAR16>(text[2 * k] | (text[2 * k + 1] << 8));
}

// Where the search for the option stands in the load options.
struct option_scan {
    const uint8_t *options;
    uint32_t units;    // whole units in the options (an odd last byte is not one)
    uint32_t position; // the next search starts here
};

// Finds the next occurrence of the option at or after the scan position that has at least one unit after it,
// copies its value (leading separators dropped, at most 255 units, up to a NUL, space or line feed, which is
// consumed) into name with a terminating NUL, and moves the position past what it consumed. false when the
// option does not occur again.
bool next_option_value(option_scan *scan, const uint8_t *option, uint32_t option_units, CHAR16 *name)
{
    const uint32_t left = scan->units - scan->position;
    for (uint32_t p = 0; p + option_units < left; ++p) {
        const uint32_t start = scan->position + p;
        if (SUPPORT_NAME(memcmp)(scan->options + 2 * start, option, 2 * option_units) != 0)
            continue;
        uint32_t i = start + option_units;
        while (i < scan->units && (unit_at(scan->options, i) == unit_backslash ||
                                   unit_at(scan->options, i) == unit_slash))
            ++i;
        uint32_t length = 0;
        while (i < scan->units && length < max_name_length) {
            const CHAR16 c = unit_at(scan->options, i++);
            if (c == unit_nul || c == unit_space || c == unit_line_feed)
                break;
            name[length++] = c;
        }
        name[length] = unit_nul;
        scan->position = i;
        return true;
    }
    return false;
}

// Replaces the name with the path name of a file-path node (cut to 255 units, always terminated).
void take_file_path_node_name(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *name)
{
    const uint32_t length = device_path_node_length(node);
    uint32_t units = length > sizeof *node ? (length - sizeof *node) / 2 : 0;
    if (units > max_name_length)
        units = max_name_length;
    const auto *text = reinterpret_cast<const uint8_t *>(node) + sizeof *node;
    for (uint32_t k = 0; k < units; ++k)
        name[k] = unit_at(text, k);
    name[units] = unit_nul;
}

// Opens the root directory of the volume that the name, read as device-path text, leads to. EFI_NOT_FOUND or
// EFI_UNSUPPORTED when it leads to no volume (the caller then uses the image's own); any other failure ends the
// load. When the device's remaining node is a file path, its name replaces the one in info.
EFI_STATUS open_named_device_volume(file_info_buffer *info, EFI_FILE_PROTOCOL **root)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    if (g_path_from_text_protocol == nullptr) {
        EFI_GUID from_text_guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
        EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *found = nullptr;
        if (efi_error(bs->LocateProtocol(&from_text_guid, nullptr, reinterpret_cast<VOID **>(&found))) ||
            found == nullptr)
            return EFI_UNSUPPORTED;
        g_path_from_text_protocol = found;
    }

    // The converted path stays with the firmware's pool for the rest of the boot.
    EFI_DEVICE_PATH_PROTOCOL *path = g_path_from_text_protocol->ConvertTextToDevicePath(info->name);
    EFI_GUID fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    EFI_HANDLE device = nullptr;
    if (path == nullptr || efi_error(bs->LocateDevicePath(&fs_guid, &path, &device)))
        return EFI_NOT_FOUND;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs_proto = nullptr;
    if (efi_error(bs->HandleProtocol(device, &fs_guid, reinterpret_cast<VOID **>(&fs_proto))) || fs_proto == nullptr)
        return EFI_NOT_FOUND;

    if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP) {
        stub_log(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
                 static_cast<unsigned>(path->Type), static_cast<unsigned>(path->SubType));
        return EFI_LOAD_ERROR;
    }
    take_file_path_node_name(path, info->name);

    EFI_STATUS status = fs_proto->OpenVolume(fs_proto, root);
    if (efi_error(status))
        stub_log(LOG_ERR "ERROR: Failed to open volume\n");
    return status;
}

// Opens the root directory for the file named in info: on the device that the name leads to, otherwise on the
// volume the image was loaded from.
EFI_STATUS open_root_for(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, file_info_buffer *info, EFI_FILE_PROTOCOL **root)
{
    EFI_STATUS status = open_named_device_volume(info, root);
    if (status != EFI_NOT_FOUND && status != EFI_UNSUPPORTED)
        return status;

    EFI_GUID fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs_proto = nullptr;
    status = loaded_image == nullptr ? EFI_UNSUPPORTED
                                     : boot_services()->HandleProtocol(loaded_image->DeviceHandle, &fs_guid,
                                                                       reinterpret_cast<VOID **>(&fs_proto));
    if (!efi_error(status) && fs_proto == nullptr)
        status = EFI_UNSUPPORTED;
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = fs_proto->OpenVolume(fs_proto, root);
    if (efi_error(status))
        stub_log(LOG_ERR "ERROR: Failed to open volume\n");
    return status;
}

// The block that the files are loaded into.
struct loaded_files {
    uint32_t address;    // start of the pages (meaningful while held_bytes is not 0)
    uint32_t held_bytes; // the byte count the pages were taken for; 0 while no pages are held
    uint32_t total;      // bytes loaded so far
};

EFI_STATUS alloc_pages_below_limits(uint32_t size, uint32_t *address, uint32_t soft_limit, uint32_t hard_limit)
{
    if (soft_limit < hard_limit) {
        EFI_STATUS status = alloc_pages_below(size, address, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return alloc_pages_below(size, address, hard_limit);
}

// Appends the open file to the block, growing the block when the file needs more pages than it holds.
EFI_STATUS append_file(EFI_FILE_PROTOCOL *file, file_info_buffer *info, uint32_t soft_limit, uint32_t hard_limit,
                       loaded_files *files)
{
    EFI_GUID info_id = EFI_FILE_INFO_ID;
    UINTN info_size = sizeof *info;
    EFI_STATUS status = file->GetInfo(file, &info_id, &info_size, info);
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: Failed to get file info\n");
        return status;
    }
    uint64_t file_size = 0;
    SUPPORT_NAME(memcpy)(&file_size, info->fixed + offsetof(EFI_FILE_INFO, FileSize), sizeof file_size);
    if (file_size > 0xFFFFFFFFull - files->total) {
        stub_log(LOG_ERR "ERROR: Files too large to load: %ls\n", info->name);
        return EFI_OUT_OF_RESOURCES;
    }
    const uint32_t new_total = files->total + static_cast<uint32_t>(file_size);

    if (pages_for_size(new_total) > pages_for_size(files->total)) {
        uint32_t grown = 0;
        status = alloc_pages_below_limits(new_total, &grown, soft_limit, hard_limit);
        if (efi_error(status)) {
            stub_log(LOG_ERR "ERROR: Failed to allocate memory for files\n");
            return status;
        }
        if (files->held_bytes != 0) {
            SUPPORT_NAME(memcpy)(as_pointer(grown), as_pointer(files->address), files->total);
            free_page_block(files->held_bytes, files->address);
        }
        files->address = grown;
        files->held_bytes = new_total;
    }

    // A read that reports success without delivering a byte, or more bytes than were asked for, is as broken as
    // one that reports a failure.
    for (uint32_t done = files->total; done < new_total;) {
        UINTN count = new_total - done;
        status = file->Read(file, &count, as_pointer(files->address + done));
        if (!efi_error(status) && (count == 0 || count > new_total - done))
            status = EFI_LOAD_ERROR;
        if (efi_error(status)) {
            stub_log(LOG_ERR "ERROR: Failed to read file\n");
            return status;
        }
        done += count;
    }
    files->total = new_total;
    return EFI_SUCCESS;
}

// Loads the file whose name info holds and appends it to the block. Every directory and file it opened is
// closed again before it returns.
EFI_STATUS load_named_file(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, file_info_buffer *info, uint32_t soft_limit,
                           uint32_t hard_limit, loaded_files *files)
{
    EFI_FILE_PROTOCOL *root = nullptr;
    EFI_STATUS status = open_root_for(loaded_image, info, &root);
    if (efi_error(status))
        return status;

    for (CHAR16 *c = info->name; *c != unit_nul; ++c) {
        if (*c == unit_slash)
            *c = unit_backslash;
    }

    EFI_FILE_PROTOCOL *file = nullptr;
    status = root->Open(root, &file, info->name, EFI_FILE_MODE_READ, 0);
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: Failed to open file: %ls\n", info->name);
        root->Close(root);
        return status;
    }
    status = append_file(file, info, soft_limit, hard_limit, files);
    file->Close(file);
    root->Close(root);
    return status;
}

} // namespace

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                      uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t *address, uint32_t *size)
{
    if (address == nullptr || size == nullptr || option == nullptr || option_bytes < 2)
        return EFI_INVALID_PARAMETER;

    // Without a loaded image there are no options to scan.
    const void *options = loaded_image != nullptr ? loaded_image->LoadOptions : nullptr;
    uint32_t options_size = loaded_image != nullptr ? loaded_image->LoadOptionsSize : 0;
    adjust_load_options_hook(&options, &options_size);

    option_scan scan{static_cast<const uint8_t *>(options), options != nullptr ? options_size / 2 : 0, 0};
    file_info_buffer info;
    loaded_files files{0, 0, 0};
    while (next_option_value(&scan, reinterpret_cast<const uint8_t *>(option), option_bytes / 2, info.name)) {
        EFI_STATUS status = load_named_file(loaded_image, &info, soft_limit, hard_limit, &files);
        if (efi_error(status)) {
            free_page_block(files.held_bytes, files.address);
            return status;
        }
    }

    *address = files.held_bytes != 0 ? files.address : 0;
    *size = files.total;
    return files.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
