#include "counted_calls.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace sweep {

namespace {

struct MemberEntry {
    std::string name;
    unsigned nth;
    size_t services_before; // the fake firmware's call log was this long
};

std::vector<MemberEntry> g_members;
std::map<std::string, unsigned> g_counts;
std::optional<std::pair<Call, EFI_STATUS>> g_due;
std::optional<std::pair<unsigned, std::function<void()>>> g_after_query_mode;

// The members that the counting functions forward to. Every instance of one fake protocol shares its member
// functions, so one saved pointer per member serves them all.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME g_open_volume = nullptr;
EFI_FILE_OPEN g_open = nullptr;
EFI_FILE_CLOSE g_close = nullptr;
EFI_FILE_READ g_read = nullptr;
EFI_FILE_GET_INFO g_get_info = nullptr;
EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE g_query_mode = nullptr;
EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE g_set_mode = nullptr;
EFI_LOAD_FILE2 g_load_file = nullptr;
EFI_DEVICE_PATH_FROM_TEXT_PATH g_convert_path = nullptr;

template <typename F> void save(F *saved, F member)
{
    if (*saved == nullptr)
        *saved = member;
    EXPECT_EQ(*saved, member) << "two fakes of one protocol with different members";
}

void count_file(EFI_FILE_PROTOCOL *file);

EFI_STATUS EFIAPI counted_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, CHAR16 *name, UINT64 mode,
                               UINT64 attributes)
{
    EFI_STATUS injected;
    if (enter_member("File.Open", &injected))
        return injected;
    EFI_STATUS status = g_open(self, out, name, mode, attributes);
    if (status == EFI_SUCCESS)
        count_file(*out);
    return status;
}

EFI_STATUS EFIAPI counted_close(EFI_FILE_PROTOCOL *self)
{
    EFI_STATUS injected;
    if (enter_member("File.Close", &injected))
        return injected;
    return g_close(self);
}

EFI_STATUS EFIAPI counted_read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer)
{
    EFI_STATUS injected;
    if (enter_member("File.Read", &injected))
        return injected;
    return g_read(self, size, buffer);
}

EFI_STATUS EFIAPI counted_get_info(EFI_FILE_PROTOCOL *self, EFI_GUID *type, UINTN *size, VOID *buffer)
{
    EFI_STATUS injected;
    if (enter_member("File.GetInfo", &injected))
        return injected;
    return g_get_info(self, type, size, buffer);
}

void count_file(EFI_FILE_PROTOCOL *file)
{
    save(&g_open, file->Open);
    save(&g_close, file->Close);
    save(&g_read, file->Read);
    save(&g_get_info, file->GetInfo);
    file->Open = &counted_open;
    file->Close = &counted_close;
    file->Read = &counted_read;
    file->GetInfo = &counted_get_info;
}

EFI_STATUS EFIAPI counted_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
    EFI_STATUS injected;
    if (enter_member("FileSystem.OpenVolume", &injected))
        return injected;
    EFI_STATUS status = g_open_volume(self, root);
    if (status == EFI_SUCCESS)
        count_file(*root);
    return status;
}

EFI_STATUS EFIAPI counted_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    EFI_STATUS injected;
    if (enter_member("GraphicsOutput.QueryMode", &injected))
        return injected;
    EFI_STATUS status = g_query_mode(self, mode, size, info);
    if (g_after_query_mode && g_after_query_mode->first == g_counts["GraphicsOutput.QueryMode"])
        g_after_query_mode->second();
    return status;
}

EFI_STATUS EFIAPI counted_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode)
{
    EFI_STATUS injected;
    if (enter_member("GraphicsOutput.SetMode", &injected))
        return injected;
    return g_set_mode(self, mode);
}

EFI_STATUS EFIAPI counted_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                                    BOOLEAN boot_policy, UINTN *size, VOID *buffer)
{
    EFI_STATUS injected;
    if (enter_member("LoadFile2.LoadFile", &injected))
        return injected;
    return g_load_file(self, path, boot_policy, size, buffer);
}

// The converter has no status: it fails by answering NULL.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI counted_convert_path(const CHAR16 *text)
{
    EFI_STATUS injected;
    if (enter_member("PathFromText.ConvertTextToDevicePath", &injected))
        return nullptr;
    return g_convert_path(text);
}

} // namespace

void reset_members()
{
    g_members.clear();
    g_counts.clear();
    g_due.reset();
    g_after_query_mode.reset();
}

bool enter_member(const char *member, EFI_STATUS *injected)
{
    const unsigned nth = ++g_counts[member];
    g_members.push_back({member, nth, fake::FakeFirmware::current()->call_log().size()});
    if (g_due && g_due->first.name == member && g_due->first.nth == nth) {
        *injected = g_due->second;
        return true;
    }
    return false;
}

void fail_member(const std::string &member, unsigned nth, EFI_STATUS status)
{
    g_due = std::make_pair(Call{member, nth}, status);
}

void after_query_mode(unsigned nth, std::function<void()> hook)
{
    g_after_query_mode = std::make_pair(nth, std::move(hook));
}

std::vector<Call> calls_made(const fake::FakeFirmware &fw)
{
    std::vector<Call> out;
    std::map<fake::Service, unsigned> services;
    const std::vector<fake::Service> &log = fw.call_log();
    size_t next_member = 0;
    for (size_t i = 0; i <= log.size(); ++i) {
        while (next_member < g_members.size() && g_members[next_member].services_before == i) {
            out.push_back({g_members[next_member].name, g_members[next_member].nth});
            ++next_member;
        }
        if (i < log.size())
            out.push_back({fake::service_name(log[i]), ++services[log[i]]});
    }
    return out;
}

void count_file_system(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume)
{
    save(&g_open_volume, volume->OpenVolume);
    volume->OpenVolume = &counted_open_volume;
}

void count_graphics_output(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    save(&g_query_mode, gop->QueryMode);
    save(&g_set_mode, gop->SetMode);
    gop->QueryMode = &counted_query_mode;
    gop->SetMode = &counted_set_mode;
}

void count_load_file2(EFI_LOAD_FILE2_PROTOCOL *load_file2)
{
    save(&g_load_file, load_file2->LoadFile);
    load_file2->LoadFile = &counted_load_file;
}

void count_path_from_text(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *from_text)
{
    save(&g_convert_path, from_text->ConvertTextToDevicePath);
    from_text->ConvertTextToDevicePath = &counted_convert_path;
}

} // namespace sweep
