// Graphics output selection, the key wait, the PCI shutdown and the memory-attribute protection on the ARM
// target, booted by QEMU's loader. The host tests cover every rule; this program checks what the target build
// alone can show: 64-bit addresses, lengths, attribute masks and timer counts through the ARM argument lists,
// 16-bit configuration-space words through the PCI I/O protocol, and the mode list's conversions, in
// position-independent code at the address QEMU chose.
#include <stdint.h>

#include "uefi_stub/display_info.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/graphics_output.h"
#include "uefi_stub/graphics_request.h"
#include "uefi_stub/memory_protection.h"
#include "uefi_stub/pci_shutdown.h"
#include "target_check.h"

using target_check::console_reads;
using target_check::expect;

namespace {

// These objects stand in for the firmware. They start zeroed, and set_up_firmware fills in just
// the services the checks need, so a service it does not set stays a null pointer. The fake
// services keep their arguments in the globals below, and the check functions compare those
// records after calling the code under test.
EFI_BOOT_SERVICES g_boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL g_con_out;
EFI_SIMPLE_TEXT_INPUT_PROTOCOL g_con_in;
EFI_SYSTEM_TABLE g_test_system_table;

// --- Memory attributes: every call recorded with its 64-bit arguments.
struct attribute_call {
    // 'g' for get, 's' for set, 'c' for clear; a get has no mask and is recorded with 0.
    char kind;
    uint64_t base, length, mask;
};
attribute_call g_attribute_calls[4];
uint32_t g_attribute_count;
EFI_MEMORY_ATTRIBUTE_PROTOCOL g_memory_attribute;

EFI_STATUS record_attribute(char kind, uint64_t base, uint64_t length, uint64_t mask)
{
    // The count goes on past the array's end while the storing stops, so extra calls still show up
    // in the check for exactly three.
    if (g_attribute_count < 4)
        g_attribute_calls[g_attribute_count] = {kind, base, length, mask};
    ++g_attribute_count;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 *attributes)
{
    *attributes = 0; // executable: the data part is made non-executable
    return record_attribute('g', base, length, 0);
}

EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 mask)
{
    return record_attribute('s', base, length, mask);
}

// No clear is expected in check_memory_protection; recording it here makes an unwanted one change
// the count or the order of the calls.
EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 mask)
{
    return record_attribute('c', base, length, mask);
}

// --- Graphics: one output with three modes; 1 is current.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION g_modes[3];
// g_gop_mode.Info points here for the whole run. set_mode overwrites the contents in place, so the
// pointer then describes the new mode without being changed.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION g_current_info;
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE g_gop_mode;
EFI_GRAPHICS_OUTPUT_PROTOCOL g_gop;
uint32_t g_set_mode;

// The information block comes from the pool and belongs to the caller, as in UEFI. A block that is
// not freed leaves pool_blocks higher than before and fails the last expectation of
// check_graphics.
EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32 number, UINTN *size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    if (number >= 3)
        return EFI_DEVICE_ERROR;
    VOID *block = nullptr;
    if (target_check::allocate_pool(EfiBootServicesData, sizeof g_modes[0], &block) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(block) = g_modes[number];
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(block);
    *size = sizeof g_modes[0];
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32 number)
{
    g_set_mode = number;
    g_gop_mode.Mode = number;
    g_current_info = g_modes[number];
    return EFI_SUCCESS;
}

// --- The key wait: the timer always fires first.
uint64_t g_trigger;
EFI_TIMER_DELAY g_timer_type;
// Goes up on create and down on close, so 0 after a wait means that each event made was also
// closed.
int g_open_events;
// Only its address matters: it is the handle given out by create_event and looked for by
// wait_for_event.
int g_timer_event_storage;

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *event)
{
    expect(type == EVT_TIMER, "a timer event");
    *event = &g_timer_event_storage;
    ++g_open_events;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT, EFI_TIMER_DELAY type, UINT64 trigger)
{
    g_timer_type = type;
    g_trigger = trigger;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index)
{
    // The order of the two events gives the returned index its meaning: 1 names the timer, which
    // is how the caller learns that no key came.
    expect(count == 2 && events[0] == g_con_in.WaitForKey && events[1] == &g_timer_event_storage,
           "waits on the key, then the timer");
    *index = 1;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT)
{
    --g_open_events;
    return EFI_SUCCESS;
}

// --- Handles: 1 the graphics output, 2 and 3 PCI functions; LocateHandle lists those of the GUID asked for.
EFI_PCI_IO_PROTOCOL g_pci[2];
// The words read at configuration offset 0x0a, with the base class in the high byte and the
// subclass in the low one: 0x0604 is a PCI-to-PCI bridge, 0x0200 an Ethernet controller.
uint16_t g_pci_class[2] = {0x0604, 0x0200};
// Bits 0 to 2 of the command word are I/O space, memory space and bus mastering; both functions
// start with all three on.
uint16_t g_pci_command[2] = {0x0007, 0x0007};
UINTN g_pci_bus[2] = {0, 1};
// One bit for each disconnected handle, at the position of the handle's number, so handle 3 sets
// the value 8.
uint32_t g_disconnected;
uint32_t g_odd_config_access;

uint32_t pci_index(EFI_PCI_IO_PROTOCOL *pci)
{
    return pci == &g_pci[0] ? 0 : 1;
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL *pci, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                           VOID *buffer)
{
    // Only a single 16-bit read of the command word (0x04) or the class word (0x0a) is answered.
    // Anything else is counted, and check_pci_shutdown expects that count to be 0.
    if (width != EfiPciIoWidthUint16 || count != 1 || (offset != 0x04 && offset != 0x0a)) {
        ++g_odd_config_access;
        return EFI_INVALID_PARAMETER;
    }
    const uint32_t i = pci_index(pci);
    *static_cast<uint16_t *>(buffer) = offset == 0x04 ? g_pci_command[i] : g_pci_class[i];
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL *pci, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                            VOID *buffer)
{
    // The command word is the one register that may be written; a write to the class word counts
    // as an odd access.
    if (width != EfiPciIoWidthUint16 || count != 1 || offset != 0x04) {
        ++g_odd_config_access;
        return EFI_INVALID_PARAMETER;
    }
    g_pci_command[pci_index(pci)] = *static_cast<const uint16_t *>(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_location(EFI_PCI_IO_PROTOCOL *pci, UINTN *segment, UINTN *bus, UINTN *device,
                               UINTN *function)
{
    *segment = 0;
    *bus = g_pci_bus[pci_index(pci)];
    *device = 0;
    *function = 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE handle, EFI_HANDLE driver, EFI_HANDLE child)
{
    expect(driver == nullptr && child == nullptr, "every driver of the function");
    g_disconnected |= 1u << reinterpret_cast<uintptr_t>(handle);
    return EFI_SUCCESS;
}

bool guid_is(const EFI_GUID *guid, EFI_GUID wanted)
{
    return efi_guid_equal(*guid, wanted);
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *, UINTN *size,
                                EFI_HANDLE *buffer)
{
    expect(type == ByProtocol, "handles by protocol");
    const bool pci = guid_is(guid, EFI_PCI_IO_PROTOCOL_GUID);
    if (!pci && !guid_is(guid, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID))
        return EFI_NOT_FOUND;
    const UINTN needed = (pci ? 2 : 1) * sizeof(EFI_HANDLE);
    // Follows the UEFI two-call pattern: a buffer that is too small is left untouched and the size
    // needed is returned, 8 bytes for the two PCI handles on this 32-bit target. The caller then
    // allocates and asks again.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (pci) {
        buffer[0] = reinterpret_cast<EFI_HANDLE>(2);
        buffer[1] = reinterpret_cast<EFI_HANDLE>(3);
    } else {
        buffer[0] = reinterpret_cast<EFI_HANDLE>(1);
    }
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface)
{
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    if (h == 1 && guid_is(guid, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) {
        *interface = &g_gop;
        return EFI_SUCCESS;
    }
    // Handle 2 is g_pci[0], the bridge on bus 0, and handle 3 is g_pci[1], the network function on
    // bus 1.
    if ((h == 2 || h == 3) && guid_is(guid, EFI_PCI_IO_PROTOCOL_GUID)) {
        *interface = &g_pci[h - 2];
        return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI locate_protocol(EFI_GUID *guid, VOID *, VOID **interface)
{
    if (!guid_is(guid, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID))
        return EFI_NOT_FOUND;
    *interface = &g_memory_attribute;
    return EFI_SUCCESS;
}

void set_up_firmware()
{
    g_boot_services.AllocatePool = target_check::allocate_pool;
    g_boot_services.FreePool = target_check::free_pool;
    g_boot_services.CreateEvent = create_event;
    g_boot_services.SetTimer = set_timer;
    g_boot_services.WaitForEvent = wait_for_event;
    g_boot_services.CloseEvent = close_event;
    g_boot_services.LocateHandle = locate_handle;
    g_boot_services.HandleProtocol = handle_protocol;
    g_boot_services.LocateProtocol = locate_protocol;
    g_boot_services.DisconnectController = disconnect_controller;
    g_con_out.OutputString = target_check::record_output;
    // Any non-null address distinct from the timer's would do as the key event, since
    // wait_for_event only compares it.
    g_con_in.WaitForKey = &g_con_in;
    g_test_system_table.BootServices = &g_boot_services;
    g_test_system_table.ConOut = &g_con_out;
    g_test_system_table.ConIn = &g_con_in;
    g_system_table = &g_test_system_table;

    g_memory_attribute.GetMemoryAttributes = get_attributes;
    g_memory_attribute.SetMemoryAttributes = set_attributes;
    g_memory_attribute.ClearMemoryAttributes = clear_attributes;

    // Both functions share the same callbacks, which tell them apart by the protocol pointer
    // passed in (see pci_index).
    for (EFI_PCI_IO_PROTOCOL &pci : g_pci) {
        pci.Pci.Read = pci_read;
        pci.Pci.Write = pci_write;
        pci.GetLocation = pci_location;
    }
}

void check_memory_protection()
{
    // The first 0x21000 bytes of the region are code. The data therefore starts at 0xFFF00000 +
    // 0x21000 = 0xFFF21000 and is 0x30000 - 0x21000 = 0xF000 bytes long, which are the numbers
    // expected of the second set call.
    protect_image_memory(0xFFF00000u, 0x30000, 0x21000);
    const attribute_call *c = g_attribute_calls;
    expect(g_attribute_count == 3, "three attribute calls");
    expect(c[0].kind == 'g' && c[0].base == 0xFFF00000u && c[0].length == 0x30000, "attributes of the region");
    expect(c[1].kind == 's' && c[1].base == 0xFFF00000u && c[1].length == 0x21000 && c[1].mask == EFI_MEMORY_RO,
           "code read-only");
    expect(c[2].kind == 's' && c[2].base == 0xFFF21000u && c[2].length == 0xF000 && c[2].mask == EFI_MEMORY_XP,
           "data non-executable");
}

void check_key_wait()
{
    EFI_INPUT_KEY key{};
    // The timeout is in microseconds and the timer counts 100 ns units, so it is multiplied by 10.
    // The largest 32-bit value gives 0x9FFFFFFF6, which a 32-bit product would cut to 0xFFFFFFF6.
    expect(wait_for_key_or_timeout(0xFFFFFFFFu, &key) == EFI_TIMEOUT, "no key: timeout");
    expect(g_timer_type == TimerRelative && g_trigger == 0xFFFFFFFFull * 10, "timer in 100 ns units, 64-bit");
    expect(g_open_events == 0, "timer event closed");
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode(uint32_t width, uint32_t height, uint32_t format, uint32_t red,
                                          uint32_t green, uint32_t blue)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format);
    info.PixelInformation = {red, green, blue, 0};
    info.PixelsPerScanLine = width;
    return info;
}

void check_graphics()
{
    // One mode of each sort: block transfer only, which has no framebuffer to draw in and is
    // listed as unusable; a fixed 32-bit layout; and colour masks of 8 + 8 + 8 = 24 bits, which
    // make the depth come from the masks.
    g_modes[0] = mode(640, 480, PixelBltOnly, 0, 0, 0);
    g_modes[1] = mode(800, 600, PixelBlueGreenRedReserved8BitPerColor, 0, 0, 0);
    g_modes[2] = mode(1024, 768, PixelBitMask, 0xff, 0xff00, 0xff0000);
    g_gop_mode.MaxMode = 3;
    g_gop_mode.Mode = 1;
    g_current_info = g_modes[1];
    g_gop_mode.Info = &g_current_info;
    // Lies above 4 GiB, so that the record has to split it: 0x20000000 in base_low and 1 in
    // base_high.
    g_gop_mode.FrameBufferBase = 0x1'2000'0000ull;
    g_gop.QueryMode = query_mode;
    g_gop.SetMode = set_mode;
    g_gop.Mode = &g_gop_mode;
    // Taken before either selection, so the comparison at the end covers the blocks of both the
    // list and the automatic run.
    const int32_t pool_before = target_check::pool_blocks;

    g_graphics_request.kind = GRAPHICS_REQUEST_LIST;
    display_info_record record{};
    expect(select_graphics_output(&record, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4) == EFI_SUCCESS, "listed");
    expect(console_reads("Available graphics modes are 0-2\r\n"
                         "  * = current mode\r\n"
                         "  - = unusable mode\r\n"
                         "Mode   0  -: Resolution 640x480-blt\r\n"
                         "Mode   1 * : Resolution 800x600-bgr\r\n"
                         "Mode   2   : Resolution 1024x768-24\r\n"
                         "\r\nPress any key to continue (or wait 10 seconds)\r\n"),
           "mode list");
    // Ten seconds are 100,000,000 units of 100 ns. This replaces the trigger left by
    // check_key_wait.
    expect(g_trigger == 100000000ull, "ten seconds");
    expect(record.width == 800 && record.height == 600, "current mode described");

    g_graphics_request.kind = GRAPHICS_REQUEST_AUTO;
    expect(select_graphics_output(&record, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4) == EFI_SUCCESS, "auto");
    // 1024x768 is the largest mode with a framebuffer. Its scan line has no padding pixels, so the
    // line length is 1024 * 24 / 8 = 3072 bytes.
    expect(g_set_mode == 2 && record.width == 1024 && record.depth == 24 && record.line_length == 3072,
           "largest mode set and described");
    expect(record.base_low == 0x20000000u && record.base_high == 1 && record.flags == 3, "64-bit framebuffer");
    expect(target_check::pool_blocks == pool_before, "every block given back");
}

void check_pci_shutdown()
{
    const int32_t pool_before = target_check::pool_blocks;
    quiesce_pci_bridges();
    // The mask must equal 8 exactly: bit 3 for the function on bus 1, and no bit 2, as the bridge
    // on bus 0 stays connected.
    expect(g_disconnected == 1u << 3, "only the function off bus 0 disconnected");
    // Clearing bit 2 takes the bridge's word from 0x0007 to 0x0003, with its I/O and memory
    // decoding left on; the network function's word is unchanged.
    expect(g_pci_command[0] == 0x0003 && g_pci_command[1] == 0x0007, "bus mastering off on the bridge only");
    expect(g_odd_config_access == 0, "16-bit configuration words only");
    expect(target_check::pool_blocks == pool_before, "handle buffer given back");
}

} // namespace

// set_up_firmware has to come first, because the checks reach the fakes through g_system_table.
// The checks do not reset the attribute records, the disconnect mask or the PCI command words, so
// a second run of the memory or PCI check would start from what the first one left.
extern "C" void target_program_main()
{
    set_up_firmware();
    check_memory_protection();
    check_key_wait();
    check_pci_shutdown();
    check_graphics();
    target_check::finish("periphery");
}
