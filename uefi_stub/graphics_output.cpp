/*
 * Picks a graphics output, turns the command line's mode request into a mode number and records
 * the mode that results. choose_output lets through only outputs whose Mode and current Info can
 * be read, and the helpers after it dereference both without testing again. Each way of choosing a
 * mode falls back to the current number, so SetMode is called only for a real change. Modes other
 * than the current one are examined through query_mode, which copies the needed fields and frees
 * the firmware's block. The timed key wait serves the mode list and depends on boot services still
 * running.
 */
#include "uefi_stub/graphics_output.h"

#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/graphics_request.h"

namespace {

// Usable modes have a linear framebuffer: PixelFormat, read as a signed number, at most PixelBitMask.
bool format_is_usable(UINT32 format)
{
    // PixelBltOnly lies just above PixelBitMask and is refused: such a mode can be drawn to only
    // through the firmware's Blt call.
    return static_cast<INT32>(format) <= static_cast<INT32>(PixelBitMask);
}

bool mode_is_usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    return info != nullptr && format_is_usable(info->PixelFormat);
}

UINT8 depth_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
    return pixel_depth_of_format(info->PixelFormat, masks.RedMask, masks.GreenMask, masks.BlueMask,
                                 masks.ReservedMask);
}

UINT32 area_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    return info->HorizontalResolution * info->VerticalResolution;
}

// The fields of one queried mode that the selection looks at, copied so that the firmware's block can be freed
// at once.
struct mode_facts {
    UINT32 width;
    UINT32 height;
    UINT32 format;
    UINT8 depth;
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    return {info->HorizontalResolution, info->VerticalResolution, info->PixelFormat, depth_of(info)};
}

// QueryMode(mode) with its information block returned to the pool right after its fields are read.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 mode, mode_facts *facts)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    UINTN info_size = 0;
    // On false, facts is left unwritten, so callers must test the result before they read it.
    if (gop->QueryMode(gop, mode, &info_size, &info) != EFI_SUCCESS || info == nullptr)
        return false;
    *facts = facts_of(info);
    boot_services()->FreePool(info);
    return true;
}

// Width and height must be equal, while a negative format and a depth of 0 each accept anything. A
// request for 1024x768 with format -1 and depth 32 takes any 32-bit mode of that size.
bool resolution_matches(const mode_facts &mode, const graphics_request &request)
{
    return mode.width == request.width && mode.height == request.height &&
           (request.format < 0 || static_cast<INT32>(mode.format) == request.format) &&
           (request.depth == 0 || request.depth == mode.depth);
}

UINT32 mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, const graphics_request &request)
{
    const UINT32 current = gop->Mode->Mode;
    // Asking for the current mode ends here without a query, and the caller then sees no change to
    // make.
    if (request.mode == current)
        return current;
    // Modes are numbered from 0, so with a MaxMode of 4 the highest valid request is 3.
    if (request.mode >= gop->Mode->MaxMode) {
        stub_log(LOG_ERR "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_facts facts;
    if (!query_mode(gop, request.mode, &facts)) {
        stub_log(LOG_ERR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!format_is_usable(facts.format)) {
        stub_log(LOG_ERR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return request.mode;
}

UINT32 mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, const graphics_request &request)
{
    const UINT32 current = gop->Mode->Mode;
    // The current mode is tried first, so a request it already meets causes no mode switch even if
    // a lower number would match too.
    if (resolution_matches(facts_of(gop->Mode->Info), request))
        return current;
    const UINT32 max_mode = gop->Mode->MaxMode;
    for (UINT32 m = 0; m < max_mode; ++m) {
        mode_facts facts;
        // A mode that cannot be queried or has no linear framebuffer is passed over silently; the
        // search goes on with the next number.
        if (m == current || !query_mode(gop, m, &facts) || !format_is_usable(facts.format))
            continue;
        if (resolution_matches(facts, request))
            return m;
    }
    stub_log(LOG_ERR "ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest mode by area, then by depth; the current mode wins every full tie, else the lower number.
UINT32 largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const UINT32 current = gop->Mode->Mode;
    UINT32 best = current;
    UINT32 best_area = area_of(gop->Mode->Info);
    UINT8 best_depth = depth_of(gop->Mode->Info);
    const UINT32 max_mode = gop->Mode->MaxMode;
    for (UINT32 m = 0; m < max_mode; ++m) {
        mode_facts facts;
        if (m == current || !query_mode(gop, m, &facts) || !format_is_usable(facts.format))
            continue;
        const UINT32 area = facts.width * facts.height;
        // Both comparisons are strict, which is what keeps the earlier choice on a tie. From
        // 800x600 (480000 pixels), a 1024x768 mode (786432) of depth 24 wins, and a later one of
        // the same size replaces it only with a greater depth.
        if (area > best_area || (area == best_area && facts.depth > best_depth)) {
            best = m;
            best_area = area;
            best_depth = facts.depth;
        }
    }
    return best;
}

// The bit-mask format gets an empty name because list_modes prints its depth in that place.
const char *format_name(UINT32 format)
{
    switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
        return "bgr";
    case PixelBitMask:
        return "";
    case PixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

// Prints every mode of gop and waits up to ten seconds for a key.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const UINT32 max_mode = gop->Mode->MaxMode;
    const UINT32 current = gop->Mode->Mode;
    stub_log("Available graphics modes are 0-%u\n", max_mode - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (UINT32 m = 0; m < max_mode; ++m) {
        mode_facts facts;
        if (!query_mode(gop, m, &facts))
            continue;
        // Under printf rules a precision of zero prints nothing for the value 0, so the number
        // appears only for bit-mask modes: "1024x768-32" against "1024x768-rgb".
        const UINT8 shown_depth = facts.format == PixelBitMask ? facts.depth : 0;
        stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == current ? '*' : ' ',
                 format_is_usable(facts.format) ? ' ' : '-', facts.width, facts.height, format_name(facts.format),
                 shown_depth);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    const EFI_STATUS status = wait_for_key_or_timeout(graphics_mode_list_wait_us, &key);
    // Without a usable key wait the list would scroll away at once, so a plain stall of the same
    // length takes its place. A timeout has already waited and needs none.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log(LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        boot_services()->Stall(graphics_mode_list_wait_us);
    }
}

// The mode that g_graphics_request asks for on gop, or its current mode.
UINT32 requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const graphics_request &request = g_graphics_request;
    switch (request.kind) {
    case GRAPHICS_REQUEST_BY_NUMBER:
        return mode_by_number(gop, request);
    case GRAPHICS_REQUEST_BY_RESOLUTION:
        return mode_by_resolution(gop, request);
    case GRAPHICS_REQUEST_AUTO:
        return largest_mode(gop);
    case GRAPHICS_REQUEST_LIST:
        list_modes(gop);
        // Listing changes nothing: the boot continues in the mode that was current.
        return gop->Mode->Mode;
    default:
        return gop->Mode->Mode;
    }
}

// The first usable output whose handle also carries the console-output GUID, else the first usable one, or
// NULL.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_output(const EFI_HANDLE *handles, UINTN count, EFI_GUID guid)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL *held = nullptr;
    for (UINTN i = 0; i < count; ++i) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        if (boot_services()->HandleProtocol(handles[i], &guid, reinterpret_cast<VOID **>(&gop)) != EFI_SUCCESS ||
            gop == nullptr)
            continue;
        // An output is judged by its current mode alone, even if other modes of it would be
        // usable.
        if (gop->Mode == nullptr || !mode_is_usable(gop->Mode->Info))
            continue;
        EFI_GUID console_guid = console_output_handle_guid;
        VOID *console = nullptr;
        // A match ends the search at once, so an output on the console handle wins over a usable
        // one found earlier and kept in held.
        if (boot_services()->HandleProtocol(handles[i], &console_guid, &console) == EFI_SUCCESS)
            return gop;
        if (held == nullptr)
            held = gop;
    }
    return held;
}

}  // namespace

EFI_STATUS select_graphics_output(display_info_record *record, EFI_GUID guid, UINTN buffer_size)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_HANDLE *handles = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, buffer_size, reinterpret_cast<VOID **>(&handles));
    if (status != EFI_SUCCESS)
        return status;
    // LocateHandle takes the room in size and puts back the bytes it wrote, so the handle count
    // comes from size and not from buffer_size. With 4-byte handles, 12 bytes mean three handles.
    UINTN size = buffer_size;
    status = bs->LocateHandle(ByProtocol, &guid, nullptr, &size, handles);
    if (status != EFI_SUCCESS) {
        bs->FreePool(handles);
        return status;
    }

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_output(handles, size / sizeof(EFI_HANDLE), guid);
    if (gop == nullptr) {
        bs->FreePool(handles);
        return EFI_NOT_FOUND;
    }

    const UINT32 target = requested_mode(gop);
    if (target != gop->Mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
        stub_log(LOG_ERR "ERROR: Failed to set requested mode\n");
    // Read only after the SetMode attempt, so the record describes the mode really in force, also
    // when the switch failed.
    fill_display_info_record(record, gop->Mode);
    bs->FreePool(handles);
    return EFI_SUCCESS;
}

EFI_STATUS wait_for_key_or_timeout(UINT32 microseconds, EFI_INPUT_KEY *key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = g_system_table->ConIn;
    if (con_in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;

    // Timer periods count units of 100 ns, ten to a microsecond: 10000000 microseconds become
    // 100000000 units. Widening first keeps long waits from overflowing 32 bits.
    status = bs->SetTimer(timer, TimerRelative, static_cast<UINT64>(microseconds) * 10);
    if (status == EFI_SUCCESS) {
        // The order matters twice: index 0 identifies the key below, and WaitForEvent checks from
        // the lowest index, so a key wins if both events are signaled.
        EFI_EVENT events[2] = {con_in->WaitForKey, timer};
        UINTN index = 0;
        status = bs->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS)
            status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    }
    // Reached whether or not the timer was set or the wait succeeded, so status keeps the earlier
    // result and the result of closing is ignored.
    bs->CloseEvent(timer);
    return status;
}
