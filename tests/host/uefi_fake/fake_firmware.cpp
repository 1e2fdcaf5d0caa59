#include "fake_firmware.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <type_traits>

#include "uefi_stub/firmware.h"

namespace fake {

FakeFirmware *FakeFirmware::current_ = nullptr;
bool FakeFirmware::reuse_ram_ = false;
void *FakeFirmware::spare_ram_ = nullptr;

namespace {

// A table slot for one service: counts the call, returns an injected failure when one is due, otherwise
// forwards to the current firmware's member function (virtually, so subclasses can override it).
template <Service id, auto method>
struct Slot;

// Takes the member pointer apart into its result and argument types, so that call() gets the same
// parameter list as the member. A service with variable arguments does not fit this pattern and
// needs a function of its own.
template <Service id, typename R, typename... A, R (FakeFirmware::*method)(A...)>
struct Slot<id, method> {
    static R EFIAPI call(A... args)
    {
        FakeFirmware *fw = FakeFirmware::current();
        EFI_STATUS injected = EFI_SUCCESS;
        bool fail = fw->enter(id, &injected);
        // A service that returns nothing, such as CopyMem, has no status to fail with: an
        // injection for it is ignored and the call goes ahead.
        if constexpr (std::is_same_v<R, EFI_STATUS>) {
            if (fail)
                return injected;
        }
        return (fw->*method)(args...);
    }
};

// The enumerator and the member function must bear the same name for this to compile.
#define SLOT(name) Slot<Service::name, &FakeFirmware::name>::call

// The GUID's raw bytes make an ordered map key. The length is passed because a GUID may contain
// zero bytes, at which a plain C string would end.
std::string guid_key(const EFI_GUID &guid)
{
    return std::string(reinterpret_cast<const char *>(&guid), sizeof guid);
}

// Returns the end of the list it was given when nothing matches, so callers must compare with
// end() of that same list.
const std::vector<std::pair<EFI_GUID, void *>>::const_iterator
find_protocol(const std::vector<std::pair<EFI_GUID, void *>> &list, const EFI_GUID &guid)
{
    return std::find_if(list.begin(), list.end(),
                        [&](const auto &entry) { return efi_guid_equal(entry.first, guid); });
}

// Written by hand because of the variable arguments, and therefore calls enter() itself. The pairs
// are installed all together or not at all.
EFI_STATUS install_multiple(EFI_HANDLE *handle, ...)
{
    FakeFirmware *fw = FakeFirmware::current();
    EFI_STATUS injected = EFI_SUCCESS;
    if (fw->enter(Service::InstallMultipleProtocolInterfaces, &injected))
        return injected;
    if (handle == nullptr)
        return EFI_INVALID_PARAMETER;
    std::vector<std::pair<EFI_GUID *, void *>> pairs;
    va_list ap;
    va_start(ap, handle);
    for (;;) {
        // The list ends with a single null GUID, so the interface may be fetched only after this
        // test; reading it first would run past the last argument.
        EFI_GUID *guid = va_arg(ap, EFI_GUID *);
        if (guid == nullptr)
            break;
        pairs.emplace_back(guid, va_arg(ap, void *));
    }
    va_end(ap);
    // Works on a copy, so the caller's handle is written only after success. If it is null, the
    // first installation creates a handle, and the later pairs go onto that one.
    EFI_HANDLE target = *handle;
    for (size_t i = 0; i < pairs.size(); ++i) {
        EFI_STATUS status = fw->InstallProtocolInterface(&target, pairs[i].first, EFI_NATIVE_INTERFACE,
                                                         pairs[i].second);
        if (efi_error(status)) {
            // Undoes the pairs before the failed one, newest first. With a failure at i = 2 the
            // loop removes 1 and then 0; the last decrement wraps the unsigned index, which is
            // harmless because the function returns at once.
            while (i-- > 0)
                fw->UninstallProtocolInterface(target, pairs[i].first, pairs[i].second);
            return status;
        }
    }
    *handle = target;
    return EFI_SUCCESS;
}

EFI_STATUS uninstall_multiple(EFI_HANDLE handle, ...)
{
    FakeFirmware *fw = FakeFirmware::current();
    EFI_STATUS injected = EFI_SUCCESS;
    if (fw->enter(Service::UninstallMultipleProtocolInterfaces, &injected))
        return injected;
    va_list ap;
    va_start(ap, handle);
    // A pair that cannot be removed turns the result into an error but does not stop the loop, so
    // the pairs after it are still removed.
    EFI_STATUS result = EFI_SUCCESS;
    for (;;) {
        EFI_GUID *guid = va_arg(ap, EFI_GUID *);
        if (guid == nullptr)
            break;
        void *interface = va_arg(ap, void *);
        if (efi_error(fw->UninstallProtocolInterface(handle, guid, interface)))
            result = EFI_INVALID_PARAMETER;
    }
    va_end(ap);
    return result;
}

// The usual reflected CRC-32: start with all ones, shift right, invert at the end. The nine ASCII
// digits 123456789 give 0xCBF43926.
uint32_t crc32(const uint8_t *data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The mask 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Revision 2.70, as the firmware on the test boards reports.
void set_header(EFI_TABLE_HEADER &header, UINT64 signature, UINT32 size)
{
    header.Signature = signature;
    header.Revision = 0x00020046;
    header.HeaderSize = size;
}

// Depends on the order of the enumerators: what lies between CreateEventEx and ConOutReset counts
// as a runtime service and stays callable after the exit. A new enumerator has to go into the
// matching stretch.
constexpr bool is_boot_time_service(Service service)
{
    return service <= Service::CreateEventEx || service >= Service::ConOutReset;
}

} // namespace

const char *service_name(Service service)
{
    // There is no default label, so a compiler can warn when an enumerator is missing from the
    // list. Count is not a service and falls out to the question mark.
    switch (service) {
#define NAME(x) \
    case Service::x: \
        return #x;
        NAME(RaiseTPL) NAME(RestoreTPL) NAME(AllocatePages) NAME(FreePages) NAME(GetMemoryMap) NAME(AllocatePool)
        NAME(FreePool) NAME(CreateEvent) NAME(SetTimer) NAME(WaitForEvent) NAME(SignalEvent) NAME(CloseEvent)
        NAME(CheckEvent) NAME(InstallProtocolInterface) NAME(ReinstallProtocolInterface)
        NAME(UninstallProtocolInterface) NAME(HandleProtocol) NAME(RegisterProtocolNotify) NAME(LocateHandle)
        NAME(LocateDevicePath) NAME(InstallConfigurationTable) NAME(LoadImage) NAME(StartImage) NAME(Exit)
        NAME(UnloadImage) NAME(ExitBootServices) NAME(GetNextMonotonicCount) NAME(Stall) NAME(SetWatchdogTimer)
        NAME(ConnectController) NAME(DisconnectController) NAME(OpenProtocol) NAME(CloseProtocol)
        NAME(OpenProtocolInformation) NAME(ProtocolsPerHandle) NAME(LocateHandleBuffer) NAME(LocateProtocol)
        NAME(InstallMultipleProtocolInterfaces) NAME(UninstallMultipleProtocolInterfaces) NAME(CalculateCrc32)
        NAME(CopyMem) NAME(SetMem) NAME(CreateEventEx) NAME(GetTime) NAME(SetTime) NAME(GetWakeupTime)
        NAME(SetWakeupTime) NAME(SetVirtualAddressMap) NAME(ConvertPointer) NAME(GetVariable)
        NAME(GetNextVariableName) NAME(SetVariable) NAME(GetNextHighMonotonicCount) NAME(ResetSystem)
        NAME(UpdateCapsule) NAME(QueryCapsuleCapabilities) NAME(QueryVariableInfo) NAME(ConOutReset)
        NAME(OutputString) NAME(TestString) NAME(ConOutQueryMode) NAME(ConOutSetMode) NAME(SetAttribute)
        NAME(ClearScreen) NAME(SetCursorPosition) NAME(EnableCursor) NAME(ConInReset) NAME(ReadKeyStroke)
#undef NAME
    case Service::Count:
        break;
    }
    return "?";
}

// Converts by code point. For example the pair D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, which is written as F0 9F 98 80.
std::string to_utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // The check of i + 1 comes before the look at the next unit. A surrogate without its
        // partner is not dropped: it passes on unchanged and takes the three-byte form below.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half has been used up here and must not be converted a second time.
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // The lead byte carries the upper bits and each following byte six more: U+00E9 gives
            // C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Set-up

FakeFirmware::FakeFirmware()
{
    if (current_ != nullptr)
        ADD_FAILURE() << "two FakeFirmware objects alive at once";
    current_ = this;
    fill_tables();

    // Host-backed RAM, preferably where the QEMU virt board has its RAM, so that addresses look familiar.
    host_ram_size_ = default_ram_size;
    void *hint = reinterpret_cast<void *>(0x40000000u);
    void *ram = spare_ram_ != nullptr ? spare_ram_
                                      : mmap(hint, host_ram_size_, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    spare_ram_ = nullptr;
    if (ram == MAP_FAILED)
        ram = mmap(nullptr, host_ram_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (ram == MAP_FAILED) {
        ADD_FAILURE() << "no host memory for the fake firmware's RAM";
        host_ram_size_ = 0;
    } else {
        host_ram_ = ram;
        UINTN base = reinterpret_cast<UINTN>(ram);
        UINTN aligned = (base + EFI_PAGE_SIZE - 1) & ~(UINTN)(EFI_PAGE_SIZE - 1);
        host_ram_base_ = aligned;
        regions_.push_back(Region{EfiConventionalMemory, aligned, (host_ram_size_ - (aligned - base)) / EFI_PAGE_SIZE,
                                  EFI_MEMORY_WB, false});
    }

    image_handle_ = new_handle();
    loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_image_.SystemTable = &system_table_;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

    g_system_table = &system_table_;
}

FakeFirmware::~FakeFirmware()
{
    for (auto &[address, block] : pool_)
        free(address);
    if (host_ram_ != nullptr && reuse_ram_ && spare_ram_ == nullptr)
        spare_ram_ = host_ram_;
    else if (host_ram_ != nullptr)
        munmap(host_ram_, host_ram_size_);
    g_system_table = nullptr;
    current_ = nullptr;
}

void FakeFirmware::fill_tables()
{
    // Each slot is wired to the member of the same name, so a subclass changes a service by
    // overriding it and leaves this table alone.
    EFI_BOOT_SERVICES &bs = boot_services_;
    set_header(bs.Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof bs);
    bs.RaiseTPL = SLOT(RaiseTPL);
    bs.RestoreTPL = SLOT(RestoreTPL);
    bs.AllocatePages = SLOT(AllocatePages);
    bs.FreePages = SLOT(FreePages);
    bs.GetMemoryMap = SLOT(GetMemoryMap);
    bs.AllocatePool = SLOT(AllocatePool);
    bs.FreePool = SLOT(FreePool);
    bs.CreateEvent = SLOT(CreateEvent);
    bs.SetTimer = SLOT(SetTimer);
    bs.WaitForEvent = SLOT(WaitForEvent);
    bs.SignalEvent = SLOT(SignalEvent);
    bs.CloseEvent = SLOT(CloseEvent);
    bs.CheckEvent = SLOT(CheckEvent);
    bs.InstallProtocolInterface = SLOT(InstallProtocolInterface);
    bs.ReinstallProtocolInterface = SLOT(ReinstallProtocolInterface);
    bs.UninstallProtocolInterface = SLOT(UninstallProtocolInterface);
    bs.HandleProtocol = SLOT(HandleProtocol);
    bs.RegisterProtocolNotify = SLOT(RegisterProtocolNotify);
    bs.LocateHandle = SLOT(LocateHandle);
    bs.LocateDevicePath = SLOT(LocateDevicePath);
    bs.InstallConfigurationTable = SLOT(InstallConfigurationTable);
    bs.LoadImage = SLOT(LoadImage);
    bs.StartImage = SLOT(StartImage);
    bs.Exit = SLOT(Exit);
    bs.UnloadImage = SLOT(UnloadImage);
    bs.ExitBootServices = SLOT(ExitBootServices);
    bs.GetNextMonotonicCount = SLOT(GetNextMonotonicCount);
    bs.Stall = SLOT(Stall);
    bs.SetWatchdogTimer = SLOT(SetWatchdogTimer);
    bs.ConnectController = SLOT(ConnectController);
    bs.DisconnectController = SLOT(DisconnectController);
    bs.OpenProtocol = SLOT(OpenProtocol);
    bs.CloseProtocol = SLOT(CloseProtocol);
    bs.OpenProtocolInformation = SLOT(OpenProtocolInformation);
    bs.ProtocolsPerHandle = SLOT(ProtocolsPerHandle);
    bs.LocateHandleBuffer = SLOT(LocateHandleBuffer);
    bs.LocateProtocol = SLOT(LocateProtocol);
    // These two take a variable argument list, so they are plain functions that call enter()
    // themselves.
    bs.InstallMultipleProtocolInterfaces = install_multiple;
    bs.UninstallMultipleProtocolInterfaces = uninstall_multiple;
    bs.CalculateCrc32 = SLOT(CalculateCrc32);
    bs.CopyMem = SLOT(CopyMem);
    bs.SetMem = SLOT(SetMem);
    bs.CreateEventEx = SLOT(CreateEventEx);

    EFI_RUNTIME_SERVICES &rt = runtime_services_;
    set_header(rt.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof rt);
    rt.GetTime = SLOT(GetTime);
    rt.SetTime = SLOT(SetTime);
    rt.GetWakeupTime = SLOT(GetWakeupTime);
    rt.SetWakeupTime = SLOT(SetWakeupTime);
    rt.SetVirtualAddressMap = SLOT(SetVirtualAddressMap);
    rt.ConvertPointer = SLOT(ConvertPointer);
    rt.GetVariable = SLOT(GetVariable);
    rt.GetNextVariableName = SLOT(GetNextVariableName);
    rt.SetVariable = SLOT(SetVariable);
    rt.GetNextHighMonotonicCount = SLOT(GetNextHighMonotonicCount);
    rt.ResetSystem = SLOT(ResetSystem);
    rt.UpdateCapsule = SLOT(UpdateCapsule);
    rt.QueryCapsuleCapabilities = SLOT(QueryCapsuleCapabilities);
    rt.QueryVariableInfo = SLOT(QueryVariableInfo);

    // One text mode, in step with ConOutQueryMode and ConOutSetMode, which accept mode 0 alone.
    con_out_mode_.MaxMode = 1;
    con_out_.Reset = SLOT(ConOutReset);
    con_out_.OutputString = SLOT(OutputString);
    con_out_.TestString = SLOT(TestString);
    con_out_.QueryMode = SLOT(ConOutQueryMode);
    con_out_.SetMode = SLOT(ConOutSetMode);
    con_out_.SetAttribute = SLOT(SetAttribute);
    con_out_.ClearScreen = SLOT(ClearScreen);
    con_out_.SetCursorPosition = SLOT(SetCursorPosition);
    con_out_.EnableCursor = SLOT(EnableCursor);
    con_out_.Mode = &con_out_mode_;

    // The keyboard's event is the first in the list. Events are held by unique_ptr, so their
    // addresses stay the same as the vector grows, and WaitForKey remains valid.
    events_.push_back(std::make_unique<Event>(Event{EVT_NOTIFY_WAIT}));
    con_in_.Reset = SLOT(ConInReset);
    con_in_.ReadKeyStroke = SLOT(ReadKeyStroke);
    con_in_.WaitForKey = events_.back().get();

    EFI_SYSTEM_TABLE &st = system_table_;
    set_header(st.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof st);
    st.FirmwareVendor = vendor_.data();
    st.FirmwareRevision = 0x10000;
    st.ConIn = &con_in_;
    st.ConOut = &con_out_;
    // Shares the console object with ConOut, so text sent to either ends up in the same captured
    // output.
    st.StdErr = &con_out_;
    st.RuntimeServices = &runtime_services_;
    st.BootServices = &boot_services_;
    publish_tables();
}

// ---------------------------------------------------------------------------------------------------------
// Accounting and failure injection

void FakeFirmware::fail_call(Service service, unsigned nth, EFI_STATUS status)
{
    // nth counts from the creation of the firmware, not from this line: calls already made through
    // the table use up numbers. An entry is not removed after it has fired.
    injections_.push_back(Injection{service, nth, false, status});
}

void FakeFirmware::fail_calls_from(Service service, unsigned nth, EFI_STATUS status)
{
    // The flag set to true makes the failure last: with nth 1, the first call and all later ones
    // of this service are refused.
    injections_.push_back(Injection{service, nth, true, status});
}

bool FakeFirmware::enter(Service service, EFI_STATUS *injected)
{
    // Raised before the comparison, so the first call has number 1. Counting and logging come
    // first, so refused calls appear in the log as well.
    unsigned count = ++call_counts_[static_cast<int>(service)];
    call_log_.push_back(service);
    // Reports the misuse but still lets the call run, so the test goes on and shows where it came
    // from.
    if (exited_ && is_boot_time_service(service))
        ADD_FAILURE() << service_name(service) << " called after ExitBootServices";
    // Entries are tried in the order they were added, and the first match decides the status.
    for (const Injection &injection : injections_) {
        if (injection.service == service &&
            (count == injection.nth || (injection.from_then_on && count > injection.nth))) {
            *injected = injection.status;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Memory map and pages

void FakeFirmware::set_memory_map(const std::vector<MemoryRange> &ranges)
{
    // Replaces the whole map, including pages already handed out. None of the new regions is held,
    // so FreePages refuses them until AllocatePages has taken them.
    regions_.clear();
    for (const MemoryRange &range : ranges)
        regions_.push_back(Region{range.type, range.start, range.pages, range.attribute, false});
    ++map_key_;
}

std::vector<MemoryRange> FakeFirmware::memory_map() const
{
    std::vector<MemoryRange> out;
    for (const Region &r : regions_)
        out.push_back(MemoryRange{r.type, r.start, r.pages, r.attribute});
    return out;
}

// Adds up the overlap with all fitting regions; callers compare the sum with pages to learn
// whether the range is covered in full, even across several regions. A range of 3 pages at 0x1000
// against a free region from 0x2000 to 0x10000 gives 2, so it is refused. This needs regions that
// do not overlap one another.
UINT64 FakeFirmware::covered_pages(UINT64 start, UINT64 pages, bool want_held) const
{
    UINT64 end = start + pages * EFI_PAGE_SIZE;
    UINT64 covered = 0;
    for (const Region &r : regions_) {
        // Held pages are recognised by the flag whatever their type is; free ones must be
        // conventional memory too.
        bool usable = want_held ? r.held : (!r.held && r.type == EfiConventionalMemory);
        if (!usable)
            continue;
        // The common part of two ranges runs from the larger start to the smaller end and is empty
        // unless lo is below hi.
        UINT64 lo = std::max(start, r.start), hi = std::min(end, r.end());
        if (lo < hi)
            covered += (hi - lo) / EFI_PAGE_SIZE;
    }
    return covered;
}

// Gives a range a new type and held flag, splitting the regions it cuts. Two pages at 0x3000 out
// of a region from 0x1000 to 0x9000 leave 0x1000-0x3000, 0x3000-0x5000 and 0x5000-0x9000. It
// checks nothing itself: callers must first confirm the range with covered_pages().
void FakeFirmware::carve(UINT64 start, UINT64 pages, UINT32 type, bool held)
{
    UINT64 end = start + pages * EFI_PAGE_SIZE;
    // Builds a new list because adding to regions_ while walking through it would invalidate the
    // loop.
    std::vector<Region> out;
    for (const Region &r : regions_) {
        UINT64 lo = std::max(start, r.start), hi = std::min(end, r.end());
        if (lo >= hi) {
            out.push_back(r);
            continue;
        }
        if (r.start < lo)
            out.push_back(Region{r.type, r.start, (lo - r.start) / EFI_PAGE_SIZE, r.attribute, r.held});
        // The attribute stays that of the region cut, because it describes the memory and not its
        // use.
        out.push_back(Region{type, lo, (hi - lo) / EFI_PAGE_SIZE, r.attribute, held});
        if (hi < r.end())
            out.push_back(Region{r.type, hi, (r.end() - hi) / EFI_PAGE_SIZE, r.attribute, r.held});
    }
    regions_ = out;
    // Joins a freed range with its free neighbours again; without this, a large allocation could
    // fail after small ones had been returned.
    merge_regions();
    ++map_key_;
}

void FakeFirmware::merge_regions()
{
    // Compares each region with the one just before it, so neighbours are joined only when the
    // list has them next to each other in ascending order. carve() keeps the order it finds.
    std::vector<Region> out;
    for (const Region &r : regions_) {
        if (!out.empty()) {
            Region &last = out.back();
            // held is part of the comparison, so a region described by a test does not run
            // together with pages the stub allocated, even if their types agree.
            if (last.end() == r.start && last.type == r.type && last.attribute == r.attribute &&
                last.held == r.held) {
                last.pages += r.pages;
                continue;
            }
        }
        out.push_back(r);
    }
    regions_ = out;
}

std::vector<PageBlock> FakeFirmware::page_blocks() const
{
    std::vector<PageBlock> blocks;
    for (const Region &r : regions_)
        if (r.held)
            blocks.push_back(PageBlock{r.start, r.pages, r.type});
    // A map set by a test may be in any order, and the joining below works only on sorted blocks.
    std::sort(blocks.begin(), blocks.end(), [](const PageBlock &a, const PageBlock &b) { return a.start < b.start; });
    std::vector<PageBlock> merged;
    for (const PageBlock &b : blocks) {
        // Unlike merge_regions(), this ignores the attribute, so an allocation that spans two
        // regions with different attributes is reported as one block. Two adjoining allocations of
        // the same type also appear as one.
        if (!merged.empty() && merged.back().start + merged.back().pages * EFI_PAGE_SIZE == b.start &&
            merged.back().type == b.type)
            merged.back().pages += b.pages;
        else
            merged.push_back(b);
    }
    return merged;
}

UINT64 FakeFirmware::allocated_pages() const
{
    UINT64 total = 0;
    // Counts held pages only; regions that a test merely describes as loader memory are not
    // included.
    for (const Region &r : regions_)
        if (r.held)
            total += r.pages;
    return total;
}

EFI_STATUS FakeFirmware::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS *memory)
{
    // The requested address is saved now, because a successful call overwrites *memory.
    PagesCall call{type, memory_type, pages, memory ? *memory : 0, 0, EFI_SUCCESS};
    // The returns below go through this helper, so refused calls are recorded as well. It reads
    // *memory again for address_out, so the result has to be stored before it runs.
    auto finish = [&](EFI_STATUS status) {
        call.status = status;
        call.address_out = memory ? *memory : 0;
        allocate_pages_calls_.push_back(call);
        return status;
    };
    // Conventional memory is the mark of free pages and cannot be asked for as the type of an
    // allocation.
    if (memory == nullptr || type >= MaxAllocateType || memory_type >= EfiMaxMemoryType ||
        memory_type == EfiConventionalMemory || pages == 0)
        return finish(EFI_INVALID_PARAMETER);
    UINT64 size = (UINT64)pages * EFI_PAGE_SIZE;
    if (type == AllocateAddress) {
        UINT64 start = *memory;
        if (start % EFI_PAGE_SIZE != 0)
            return finish(EFI_INVALID_PARAMETER);
        // Each page of the range has to be free; a partly free range is refused and nothing is
        // taken.
        if (covered_pages(start, pages, false) != pages)
            return finish(EFI_NOT_FOUND);
        carve(start, pages, memory_type, true);
        return finish(EFI_SUCCESS);
    }
    // The highest free range that ends at or below the limit, as firmware allocates top-down.
    UINT64 max = type == AllocateMaxAddress ? *memory : 0xFFFFFFFFull;
    // The maximum is the last usable byte, so the limit is one more, rounded down to a page:
    // 0x4FFFFFFF gives 0x50000000, and 0x4FFFF000 gives 0x4FFFF000. Without a maximum from the
    // caller the limit is 4 GiB.
    UINT64 limit = (max + 1) & ~(UINT64)(EFI_PAGE_SIZE - 1);
    std::optional<UINT64> best;
    for (const Region &r : regions_) {
        if (r.held || r.type != EfiConventionalMemory)
            continue;
        UINT64 top = std::min(r.end(), limit);
        // Adding size to the start, instead of taking it off top, avoids an unsigned wrap when the
        // region is smaller than the request. The block must fit into one region.
        if (top >= r.start + size && (!best || top - size > *best))
            best = top - size;
    }
    if (!best)
        return finish(EFI_OUT_OF_RESOURCES);
    // No further check is needed: the block found lies inside a single free region.
    carve(*best, pages, memory_type, true);
    *memory = *best;
    return finish(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    EFI_STATUS status;
    // Any fully held range may be freed, also part of an allocation or several adjoining ones
    // together. Freeing the same pages twice gives EFI_NOT_FOUND, as they are no longer held.
    if (memory % EFI_PAGE_SIZE != 0 || pages == 0)
        status = EFI_INVALID_PARAMETER;
    else if (covered_pages(memory, pages, true) != pages)
        status = EFI_NOT_FOUND;
    else {
        carve(memory, pages, EfiConventionalMemory, false);
        status = EFI_SUCCESS;
    }
    // Recorded whether it worked or not, so a test can also see a free that was refused.
    free_pages_calls_.push_back(FreePagesCall{memory, pages, status});
    return status;
}

EFI_STATUS FakeFirmware::GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                      UINTN *descriptor_size, UINT32 *descriptor_version)
{
    if (map_size == nullptr)
        return EFI_INVALID_PARAMETER;
    UINTN needed = regions_.size() * descriptor_size_;
    if (descriptor_size != nullptr)
        *descriptor_size = reported_descriptor_size_.value_or(descriptor_size_);
    if (descriptor_version != nullptr)
        *descriptor_version = descriptor_version_;
    if (*map_size < needed) {
        *map_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr || map_key == nullptr)
        return EFI_INVALID_PARAMETER;
    auto *out = reinterpret_cast<uint8_t *>(map);
    for (const Region &r : regions_) {
        memset(out, 0, descriptor_size_);
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = r.type;
        d.PhysicalStart = r.start;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        memcpy(out, &d, std::min<UINTN>(sizeof d, descriptor_size_));
        out += descriptor_size_;
    }
    *map_size = needed;
    *map_key = map_key_;
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Pool

EFI_STATUS FakeFirmware::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
    if (buffer == nullptr || type >= EfiMaxMemoryType || type == EfiConventionalMemory)
        return EFI_INVALID_PARAMETER;
    // malloc(0) may return null, which would look like a shortage of memory. One byte gives a real
    // address, while the record keeps the size asked for.
    void *block = malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        return EFI_OUT_OF_RESOURCES;
    pool_[block] = PoolBlock{block, size, type};
    pool_allocation_sizes_.push_back(size);
    // Pool calls leave the regions alone but still outdate the key, so a map read before an
    // allocation cannot be used for the exit.
    ++map_key_;
    *buffer = block;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FreePool(VOID *buffer)
{
    // Looking the address up first turns a double free or a foreign pointer into a test failure;
    // such an address never reaches free().
    auto it = pool_.find(buffer);
    if (it == pool_.end()) {
        ADD_FAILURE() << "FreePool of " << buffer << ", which is not a pool block";
        return EFI_INVALID_PARAMETER;
    }
    free(buffer);
    pool_.erase(it);
    ++map_key_;
    return EFI_SUCCESS;
}

std::vector<PoolBlock> FakeFirmware::pool_blocks() const
{
    std::vector<PoolBlock> out;
    // The order follows the blocks' addresses, not the sequence of the allocations.
    for (const auto &[address, block] : pool_)
        out.push_back(block);
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Configuration tables

void FakeFirmware::publish_tables()
{
    // Must run after each change of tables_: the vector may move its storage when it grows, and
    // the system table holds a raw pointer to it.
    system_table_.NumberOfTableEntries = tables_.size();
    system_table_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

void FakeFirmware::add_configuration_table(const EFI_GUID &guid, void *table)
{
    // Sets up a table as if the firmware had brought it, so it does not appear among the recorded
    // install calls. An existing GUID is not replaced; lookups return the first entry.
    tables_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
    publish_tables();
}

void *FakeFirmware::configuration_table(const EFI_GUID &guid) const
{
    for (const EFI_CONFIGURATION_TABLE &t : tables_)
        if (efi_guid_equal(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

EFI_STATUS FakeFirmware::InstallConfigurationTable(EFI_GUID *guid, VOID *table)
{
    if (guid == nullptr)
        return EFI_INVALID_PARAMETER;
    // The four outcomes depend on whether the GUID is present and whether the table is null: add,
    // replace, remove, or EFI_NOT_FOUND for removing what is not there.
    auto it = std::find_if(tables_.begin(), tables_.end(),
                           [&](const EFI_CONFIGURATION_TABLE &t) { return efi_guid_equal(t.VendorGuid, *guid); });
    EFI_STATUS status = EFI_SUCCESS;
    if (it == tables_.end()) {
        if (table == nullptr)
            status = EFI_NOT_FOUND;
        else
            tables_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
    } else if (table == nullptr) {
        tables_.erase(it);
    } else {
        // Only the pointer changes; the memory of the old table still belongs to whoever allocated
        // it.
        it->VendorTable = table;
    }
    publish_tables();
    // Removals and failed removals are recorded too, so the number of calls can exceed the number
    // of tables.
    table_calls_.push_back(ConfigTableCall{*guid, table, status});
    return status;
}

// ---------------------------------------------------------------------------------------------------------
// Variables

void FakeFirmware::set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                                std::vector<uint8_t> data)
{
    // Stores the value as given, even an empty one, whereas SetVariable takes a size of 0 as a
    // deletion.
    variables_[{name, guid_key(guid)}] = Variable{attributes, std::move(data)};
}

std::optional<Variable> FakeFirmware::variable(const std::u16string &name, const EFI_GUID &guid) const
{
    auto it = variables_.find({name, guid_key(guid)});
    if (it == variables_.end())
        return std::nullopt;
    return it->second;
}

EFI_STATUS FakeFirmware::GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data)
{
    if (name == nullptr || guid == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    auto it = variables_.find({std::u16string(name), guid_key(*guid)});
    if (it == variables_.end())
        return EFI_NOT_FOUND;
    const Variable &v = it->second;
    // A buffer that is too small gets the needed size back, with data and attributes untouched.
    // Asking with a size of 0 and a null buffer works this way unless the variable is empty.
    if (*size < v.data.size()) {
        *size = v.data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    // Reached only when the size is sufficient, so a null buffer here is a mistake of the caller
    // and not a question about the size.
    if (data == nullptr && !v.data.empty())
        return EFI_INVALID_PARAMETER;
    if (!v.data.empty())
        memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attributes != nullptr)
        *attributes = v.attributes;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid)
{
    if (name_size == nullptr || name == nullptr || guid == nullptr)
        return EFI_INVALID_PARAMETER;
    // The map is sorted by name and then by GUID bytes, which fixes the order of the enumeration.
    // An empty name asks for the first variable.
    auto it = variables_.begin();
    if (name[0] != 0) {
        // The position is found again from the caller's name and GUID on each call. If that
        // variable has been deleted in the meantime, the walk cannot go on and the call is
        // refused.
        it = variables_.find({std::u16string(name), guid_key(*guid)});
        if (it == variables_.end())
            return EFI_INVALID_PARAMETER;
        ++it;
    }
    if (it == variables_.end())
        return EFI_NOT_FOUND;
    // The size is in bytes and includes the terminating zero: SetupMode has 9 characters and needs
    // 20.
    UINTN bytes = (it->first.first.size() + 1) * sizeof(CHAR16);
    // The name is left as it was, so the caller can repeat the call with a larger buffer and get
    // the same variable.
    if (*name_size < bytes) {
        *name_size = bytes;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(name, it->first.first.c_str(), bytes);
    // The second half of the key is the GUID's own bytes, so copying them restores it.
    memcpy(guid, it->first.second.data(), sizeof *guid);
    *name_size = bytes;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size, VOID *data)
{
    if (name == nullptr || name[0] == 0 || guid == nullptr || (size != 0 && data == nullptr))
        return EFI_INVALID_PARAMETER;
    auto key = std::make_pair(std::u16string(name), guid_key(*guid));
    // An attribute value of 0 deletes just as a size of 0 does, whatever data was passed.
    if (size == 0 || attributes == 0) {
        if (variables_.erase(key) == 0)
            return EFI_NOT_FOUND;
        return EFI_SUCCESS;
    }
    auto *bytes = static_cast<const uint8_t *>(data);
    // Replaces value and attributes as a whole; an append attribute would have no special effect.
    variables_[key] = Variable{attributes, std::vector<uint8_t>(bytes, bytes + size)};
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Handles and protocols

EFI_HANDLE FakeFirmware::new_handle()
{
    // The address of the object serves as the handle. unique_ptr keeps it stable while the vector
    // grows, and no handle is ever removed from the list.
    handles_.push_back(std::make_unique<Handle>());
    return handles_.back().get();
}

FakeFirmware::Handle *FakeFirmware::find_handle(EFI_HANDLE handle) const
{
    // Compares addresses only, so a stray handle is reported as unknown without being followed.
    for (const auto &h : handles_)
        if (h.get() == handle)
            return h.get();
    return nullptr;
}

void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
    Handle *h = find_handle(handle);
    if (h == nullptr) {
        ADD_FAILURE() << "install_protocol on an unknown handle";
        return;
    }
    // Does not look for a duplicate GUID, unlike InstallProtocolInterface; with two entries, the
    // searches find the first.
    h->protocols.emplace_back(guid, interface);
}

EFI_HANDLE FakeFirmware::install_protocol(const EFI_GUID &guid, void *interface)
{
    EFI_HANDLE handle = new_handle();
    install_protocol(handle, guid, interface);
    return handle;
}

void FakeFirmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid)
{
    Handle *h = find_handle(handle);
    if (h == nullptr)
        return;
    // An unknown handle and a missing protocol are both passed over in silence, so a test may
    // remove what was never there.
    auto it = find_protocol(h->protocols, guid);
    if (it != h->protocols.end())
        h->protocols.erase(it);
}

void *FakeFirmware::protocol(EFI_HANDLE handle, const EFI_GUID &guid) const
{
    Handle *h = find_handle(handle);
    if (h == nullptr)
        return nullptr;
    auto it = find_protocol(h->protocols, guid);
    // Null can mean an unknown handle, a missing protocol or one installed with a null interface.
    return it == h->protocols.end() ? nullptr : it->second;
}

std::vector<EFI_HANDLE> FakeFirmware::handles_with(const EFI_GUID *guid) const
{
    std::vector<EFI_HANDLE> out;
    // Handles come out in the order they were made, and a null GUID selects all of them, even
    // those without protocols.
    for (const auto &h : handles_)
        if (guid == nullptr || find_protocol(h->protocols, *guid) != h->protocols.end())
            out.push_back(h.get());
    return out;
}

void FakeFirmware::set_load_options(const std::u16string &text)
{
    // One more unit makes room for the terminating zero: quiet takes 12 bytes, and LoadOptionsSize
    // reports all 12.
    std::vector<uint8_t> bytes((text.size() + 1) * sizeof(CHAR16));
    memcpy(bytes.data(), text.c_str(), bytes.size());
    set_load_options_bytes(std::move(bytes));
}

void FakeFirmware::set_load_options_bytes(std::vector<uint8_t> bytes)
{
    // The image points straight into this vector, so a pointer taken from it before is no longer
    // valid after this line.
    load_options_ = std::move(bytes);
    loaded_image_.LoadOptionsSize = load_options_.size();
    loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
}

EFI_STATUS FakeFirmware::InstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                                  VOID *interface)
{
    if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE)
        return EFI_INVALID_PARAMETER;
    // A null handle asks for a new one. It is stored in the caller's variable at once, and the
    // search below then finds it.
    if (*handle == nullptr)
        *handle = new_handle();
    Handle *h = find_handle(*handle);
    if (h == nullptr)
        return EFI_INVALID_PARAMETER;
    // A handle carries a GUID at most once through this service; the second attempt is refused and
    // the first interface stays.
    if (find_protocol(h->protocols, *guid) != h->protocols.end())
        return EFI_INVALID_PARAMETER;
    h->protocols.emplace_back(*guid, interface);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::ReinstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *guid, VOID *old_interface,
                                                    VOID *new_interface)
{
    Handle *h = find_handle(handle);
    if (h == nullptr || guid == nullptr)
        return EFI_INVALID_PARAMETER;
    for (auto &entry : h->protocols) {
        // The old interface has to match as well, so a caller that does not know the current one
        // cannot replace it.
        if (efi_guid_equal(entry.first, *guid) && entry.second == old_interface) {
            entry.second = new_interface;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS FakeFirmware::UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *guid, VOID *interface)
{
    Handle *h = find_handle(handle);
    if (h == nullptr || guid == nullptr)
        return EFI_INVALID_PARAMETER;
    auto it = find_protocol(h->protocols, *guid);
    // Both GUID and interface must agree; with a different interface the entry remains.
    if (it == h->protocols.end() || it->second != interface)
        return EFI_NOT_FOUND;
    h->protocols.erase(it);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::HandleProtocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface)
{
    Handle *h = find_handle(handle);
    if (h == nullptr || guid == nullptr || interface == nullptr)
        return EFI_INVALID_PARAMETER;
    auto it = find_protocol(h->protocols, *guid);
    // The caller's pointer is cleared when the protocol is missing, so an old value cannot be
    // mistaken for a result.
    if (it == h->protocols.end()) {
        *interface = nullptr;
        return EFI_UNSUPPORTED;
    }
    *interface = it->second;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::OpenProtocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface, EFI_HANDLE agent,
                                      EFI_HANDLE controller, UINT32 attributes)
{
    // A null result pointer is allowed only for the mere test whether the protocol is there.
    if (interface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
        return EFI_INVALID_PARAMETER;
    VOID *found = nullptr;
    // The answer is the same as HandleProtocol gives. Agent and controller are ignored and nothing
    // is remembered about the opening.
    EFI_STATUS status = HandleProtocol(handle, guid, &found);
    if (interface != nullptr)
        *interface = found;
    return status;
}

EFI_STATUS FakeFirmware::CloseProtocol(EFI_HANDLE handle, EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller)
{
    Handle *h = find_handle(handle);
    if (h == nullptr || guid == nullptr)
        return EFI_INVALID_PARAMETER;
    // Since openings are not tracked, this checks only that the protocol is present, not that it
    // had been opened.
    return find_protocol(h->protocols, *guid) == h->protocols.end() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *size,
                                      EFI_HANDLE *buffer)
{
    if (size == nullptr || (type == ByProtocol && guid == nullptr))
        return EFI_INVALID_PARAMETER;
    if (type == ByRegisterNotify)
        return EFI_UNSUPPORTED;
    // Searches other than by protocol pass null here and so return all handles; the key is not
    // used.
    std::vector<EFI_HANDLE> found = handles_with(type == ByProtocol ? guid : nullptr);
    if (found.empty())
        return EFI_NOT_FOUND;
    UINTN needed = found.size() * sizeof(EFI_HANDLE);
    // Sizes are in bytes, not handles: with 8-byte pointers three handles need 24. The test for
    // the size comes before the one for a null buffer, so a first call may just ask for it.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *count,
                                            EFI_HANDLE **buffer)
{
    if (count == nullptr || buffer == nullptr || (type == ByProtocol && guid == nullptr))
        return EFI_INVALID_PARAMETER;
    if (type == ByRegisterNotify)
        return EFI_UNSUPPORTED;
    std::vector<EFI_HANDLE> found = handles_with(type == ByProtocol ? guid : nullptr);
    *count = 0;
    *buffer = nullptr;
    if (found.empty())
        return EFI_NOT_FOUND;
    VOID *block = nullptr;
    // The list goes into the fake's pool, so a caller that forgets to free it shows up in
    // pool_blocks(). Being a direct member call, it is not counted and does not meet an injected
    // AllocatePool failure.
    EFI_STATUS status = AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block);
    if (efi_error(status))
        return status;
    memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
    *count = found.size();
    *buffer = static_cast<EFI_HANDLE *>(block);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::LocateProtocol(EFI_GUID *guid, VOID *registration, VOID **interface)
{
    if (guid == nullptr || interface == nullptr)
        return EFI_INVALID_PARAMETER;
    // When several handles carry the protocol, the one made first wins, as handles_with() keeps
    // the order of creation.
    std::vector<EFI_HANDLE> found = handles_with(guid);
    if (found.empty()) {
        *interface = nullptr;
        return EFI_NOT_FOUND;
    }
    *interface = protocol(found.front(), *guid);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::LocateDevicePath(EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device)
{
    if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr)
        return EFI_INVALID_PARAMETER;
    const auto *wanted = reinterpret_cast<const uint8_t *>(*path);
    EFI_GUID device_path_guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
    EFI_HANDLE best = nullptr;
    // Looks for the handle whose own device path is the longest leading part of the wanted one.
    // With A and A/B on offer for A/B/C, the second wins and the caller's path is moved on to C.
    size_t best_length = 0;
    for (EFI_HANDLE handle : handles_with(guid)) {
        const auto *own = static_cast<const uint8_t *>(protocol(handle, device_path_guid));
        if (own == nullptr)
            continue;
        // Counts the bytes matched so far, always at a node boundary and without the end node.
        size_t offset = 0;
        bool match = true;
        for (;;) {
            const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(own + offset);
            if (device_path_is_end(node))
                break;
            // A length below that of the header is malformed, and 0 would never move offset
            // forward, so it counts as a mismatch.
            size_t length = device_path_node_length(node);
            // Headers first, so that a shorter wanted path is never read past its end node.
            if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || memcmp(own + offset, wanted + offset, 4) != 0 ||
                memcmp(own + offset, wanted + offset, length) != 0) {
                match = false;
                break;
            }
            offset += length;
        }
        // The test for a null best lets a path that consists of just an end node win with length
        // 0. At equal length the earlier handle stays.
        if (match && (best == nullptr || offset > best_length)) {
            best = handle;
            best_length = offset;
        }
    }
    if (best == nullptr)
        return EFI_NOT_FOUND;
    *device = best;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(wanted + best_length));
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***guids, UINTN *count)
{
    Handle *h = find_handle(handle);
    if (h == nullptr || guids == nullptr || count == nullptr)
        return EFI_INVALID_PARAMETER;
    VOID *block = nullptr;
    // The caller owns the array and must free it, but the GUIDs it points to belong to the handle.
    EFI_STATUS status = AllocatePool(EfiBootServicesData, h->protocols.size() * sizeof(EFI_GUID *), &block);
    if (efi_error(status))
        return status;
    auto **list = static_cast<EFI_GUID **>(block);
    // These addresses lie inside the handle's protocol list, so installing or removing a protocol
    // there can make them invalid.
    for (size_t i = 0; i < h->protocols.size(); ++i)
        list[i] = &h->protocols[i].first;
    *guids = list;
    *count = h->protocols.size();
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Events, timers and the console

FakeFirmware::Event *FakeFirmware::find_event(EFI_EVENT event)
{
    // Finds an event by address, so one that has been closed is simply unknown and is not
    // followed.
    for (const auto &e : events_)
        if (e.get() == event)
            return e.get();
    return nullptr;
}

EFI_STATUS FakeFirmware::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                     EFI_EVENT *event)
{
    if (event == nullptr)
        return EFI_INVALID_PARAMETER;
    // Only the type is kept: level, notify function and context are dropped, so a notification
    // never runs.
    events_.push_back(std::make_unique<Event>(Event{type}));
    *event = events_.back().get();
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                       const EFI_GUID *group, EFI_EVENT *event)
{
    return CreateEvent(type, tpl, notify, const_cast<VOID *>(context), event);
}

EFI_STATUS FakeFirmware::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
{
    Event *e = find_event(event);
    if (e == nullptr || !(e->type & EVT_TIMER) || type > TimerRelative)
        return EFI_INVALID_PARAMETER;
    // Setting TimerCancel disarms the event, because WaitForEvent skips timers of that type. The
    // trigger time is in units of 100 ns.
    e->timer = type;
    e->trigger = trigger_time;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index)
{
    if (count == 0 || events == nullptr || index == nullptr)
        return EFI_INVALID_PARAMETER;
    for (UINTN i = 0; i < count; ++i) {
        Event *e = find_event(events[i]);
        if (e == nullptr)
            return EFI_INVALID_PARAMETER;
        // The lowest ready index wins. Success uses up a signal, but the keyboard's event stays
        // ready until the keys have been read.
        if ((events[i] == con_in_.WaitForKey && !keys_.empty()) || e->signalled) {
            e->signalled = false;
            *index = i;
            return EFI_SUCCESS;
        }
    }
    // No key and nothing signalled: time passes until the first armed timer fires.
    for (UINTN i = 0; i < count; ++i) {
        // Needs no null check: this loop is reached only after the first one has found every event
        // in the list.
        Event *e = find_event(events[i]);
        if ((e->type & EVT_TIMER) && e->timer != TimerCancel) {
            // From units of 100 ns to microseconds: 10000000 becomes 1000000, one second. No real
            // time passes, and the timer stays armed, so the next wait adds the same again. The
            // choice goes by place in the array, not by the shortest time.
            stalled_us_ += e->trigger / 10;
            *index = i;
            return EFI_SUCCESS;
        }
    }
    // Fails the test at once where real firmware would hang.
    ADD_FAILURE() << "WaitForEvent would wait forever";
    return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::SignalEvent(EFI_EVENT event)
{
    Event *e = find_event(event);
    if (e == nullptr)
        return EFI_INVALID_PARAMETER;
    // The signal stays until WaitForEvent or CheckEvent consumes it; signalling twice counts once.
    e->signalled = true;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::CloseEvent(EFI_EVENT event)
{
    // The input protocol keeps a pointer to this event, which would dangle if it were erased.
    if (event == con_in_.WaitForKey)
        return EFI_INVALID_PARAMETER;
    auto it = std::find_if(events_.begin(), events_.end(), [&](const auto &e) { return e.get() == event; });
    if (it == events_.end())
        return EFI_INVALID_PARAMETER;
    events_.erase(it);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::CheckEvent(EFI_EVENT event)
{
    Event *e = find_event(event);
    if (e == nullptr)
        return EFI_INVALID_PARAMETER;
    // Armed timers play no part here: the fake's time moves on only in Stall and WaitForEvent, so
    // polling a timer keeps giving EFI_NOT_READY.
    if ((event == con_in_.WaitForKey && !keys_.empty()) || e->signalled) {
        e->signalled = false;
        return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
}

EFI_STATUS FakeFirmware::Stall(UINTN microseconds)
{
    // Adds the time up instead of sleeping, so tests stay fast and can check how long the stub
    // meant to wait.
    stalled_us_ += microseconds;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text)
{
    // Refuses a call made with another protocol pointer than the console's own.
    if (self != &con_out_ || text == nullptr)
        return EFI_INVALID_PARAMETER;
    std::u16string piece(text);
    // The pieces are kept one by one beside the joined text, so a test can also look at how the
    // output was split.
    output_string_calls_.push_back(piece);
    console_ += piece;
    return EFI_SUCCESS;
}

std::string FakeFirmware::console_utf8() const
{
    // Converts the joined text, so a surrogate pair split over two OutputString calls still comes
    // out as one character.
    return to_utf8(console_);
}

void FakeFirmware::clear_console()
{
    // Empties the captured text and the pieces together; the call log and the call counts are left
    // as they are.
    console_.clear();
    output_string_calls_.clear();
}

EFI_STATUS FakeFirmware::ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended)
{
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text)
{
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::ConOutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns,
                                         UINTN *rows)
{
    if (mode != 0)
        return EFI_UNSUPPORTED;
    *columns = 80;
    *rows = 25;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::ConOutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode)
{
    return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute)
{
    con_out_mode_.Attribute = static_cast<INT32>(attribute);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self)
{
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row)
{
    con_out_mode_.CursorColumn = static_cast<INT32>(column);
    con_out_mode_.CursorRow = static_cast<INT32>(row);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible)
{
    con_out_mode_.CursorVisible = visible;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extended)
{
    // A reset throws away keys that were queued but not yet read.
    keys_.clear();
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key)
{
    if (self != &con_in_ || key == nullptr)
        return EFI_INVALID_PARAMETER;
    // An empty queue is no error but the normal answer while no key has been pressed; the call
    // does not wait.
    if (keys_.empty())
        return EFI_NOT_READY;
    *key = keys_.front();
    keys_.pop_front();
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Exit from boot services, runtime services, and the services the boot stub has no use for

EFI_STATUS FakeFirmware::ExitBootServices(EFI_HANDLE image, UINTN map_key)
{
    // The key must be that of the latest map. After an allocation or a free in between the call is
    // refused and exited_ stays false, so the caller may read the map again and retry.
    if (image != image_handle_ || map_key != map_key_)
        return EFI_INVALID_PARAMETER;
    // From here on enter() reports a test failure for boot services and console calls.
    exited_ = true;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                              EFI_MEMORY_DESCRIPTOR *map)
{
    if (!exited_ || calls(Service::SetVirtualAddressMap) > 1)
        return EFI_UNSUPPORTED;
    // As firmware does, only the descriptor layout of its own memory maps is understood: the size and version
    // that GetMemoryMap reports.
    if (map == nullptr || descriptor_size != reported_descriptor_size_.value_or(descriptor_size_) ||
        descriptor_version != descriptor_version_ || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        return EFI_INVALID_PARAMETER;
    const auto *bytes = reinterpret_cast<const uint8_t *>(map);
    for (UINTN offset = 0; offset + descriptor_size <= map_size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, bytes + offset, sizeof d);
        virtual_map_.push_back(d);
    }
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::CalculateCrc32(VOID *data, UINTN size, UINT32 *crc)
{
    if (data == nullptr || crc == nullptr || size == 0)
        return EFI_INVALID_PARAMETER;
    *crc = crc32(static_cast<const uint8_t *>(data), size);
    return EFI_SUCCESS;
}

VOID FakeFirmware::CopyMem(VOID *destination, VOID *source, UINTN length)
{
    // memmove, because source and destination may overlap.
    memmove(destination, source, length);
}

VOID FakeFirmware::SetMem(VOID *buffer, UINTN size, UINT8 value)
{
    memset(buffer, value, size);
}

EFI_STATUS FakeFirmware::GetNextMonotonicCount(UINT64 *count)
{
    if (count == nullptr)
        return EFI_INVALID_PARAMETER;
    *count = monotonic_++;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities)
{
    // The answer is a constant, so results that depend on the clock are the same in each run.
    if (time == nullptr)
        return EFI_INVALID_PARAMETER;
    *time = EFI_TIME{2026, 12, 26, 9, 0, 0, 0, 0, 0x07FF, 0, 0};
    if (capabilities != nullptr)
        *capabilities = EFI_TIME_CAPABILITIES{1, 50000000, EFI_FALSE};
    return EFI_SUCCESS;
}

// Task levels are not tracked: TPL_APPLICATION is returned as the previous level whatever was
// raised before.
EFI_TPL FakeFirmware::RaiseTPL(EFI_TPL new_tpl) { return TPL_APPLICATION; }
VOID FakeFirmware::RestoreTPL(EFI_TPL old_tpl) {}
EFI_STATUS FakeFirmware::RegisterProtocolNotify(EFI_GUID *, EFI_EVENT, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS FakeFirmware::LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *)
{
    return EFI_UNSUPPORTED;
}
EFI_STATUS FakeFirmware::StartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return EFI_UNSUPPORTED; }
EFI_STATUS FakeFirmware::Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return EFI_UNSUPPORTED; }
EFI_STATUS FakeFirmware::UnloadImage(EFI_HANDLE) { return EFI_UNSUPPORTED; }
// Accepted without effect: no watchdog runs, so a caller sees success whether it sets or disables
// one.
EFI_STATUS FakeFirmware::SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) { return EFI_SUCCESS; }
EFI_STATUS FakeFirmware::ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN)
{
    return EFI_UNSUPPORTED;
}
EFI_STATUS FakeFirmware::DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS FakeFirmware::OpenProtocolInformation(EFI_HANDLE, EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **,
                                                 UINTN *)
{
    return EFI_UNSUPPORTED;
}
EFI_STATUS FakeFirmware::SetTime(EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS FakeFirmware::GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS FakeFirmware::SetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS FakeFirmware::ConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS FakeFirmware::GetNextHighMonotonicCount(UINT32 *) { return EFI_UNSUPPORTED; }
VOID FakeFirmware::ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *)
{
    // Real firmware would not return from this call. Here it does, with the test marked as failed,
    // so the code after it still runs.
    ADD_FAILURE() << "ResetSystem called";
}
EFI_STATUS FakeFirmware::UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS FakeFirmware::QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *)
{
    return EFI_UNSUPPORTED;
}
EFI_STATUS FakeFirmware::QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }

} // namespace fake
