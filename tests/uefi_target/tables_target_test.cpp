// The configuration tables for the kernel (display info, TPM event log, random seed) on the ARM target, booted
// by QEMU's loader with alignment checking on, so that any word or halfword access off its natural boundary
// faults. The host tests cover every rule; this program checks what the target build alone can show: the
// display record's fields at 0x36 and 0x3a written without unaligned stores, a TPM log read at odd addresses,
// seed bytes moved to odd offsets, and 64-bit framebuffer and log addresses through the ARM argument lists, in
// position-independent code at the address QEMU chose.
#include <stdint.h>

#include "decompressor/arm_bits.h"
#include "support/string_routines.h"
#include "uefi_stub/display_info.h"
#include "uefi_stub/efi/rng.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/random_seed.h"
#include "uefi_stub/tpm_event_log.h"
#include "target_check.h"

// The data abort handler below stores the faulting instruction's address + 8 here and resumes after it.
extern "C" uint32_t g_abort_return __attribute__((visibility("hidden")));

// A vector table whose data-abort entry records the abort and skips the faulting instruction; the others spin.
asm(R"(
        .arch armv7-a
        .arm
        .text
        .balign 32
        .global tables_vectors
        .hidden tables_vectors
tables_vectors:
        b       .
        b       .
        b       .
        b       .
        b       tables_data_abort
        b       .
        b       .
        b       .
// tables_data_abort: in abort mode. In: lr_abt the faulting instruction + 8. Clobbers sp_abt only.
tables_data_abort:
        adr     sp, g_abort_return
        str     lr, [sp]
        subs    pc, lr, #4
        .global g_abort_return
        .hidden g_abort_return
g_abort_return:
        .word   0
)");

extern "C" char tables_vectors[] __attribute__((visibility("hidden")));

namespace {

using target_check::console_reads;
using target_check::expect;
using target_check::pool_blocks;

// ---- Firmware: the shared test pool, configuration tables, one variable, the TCG2 and RNG protocols

EFI_CONFIGURATION_TABLE g_tables[4];
EFI_SYSTEM_TABLE g_test_system_table;

EFI_STATUS EFIAPI install_configuration_table(EFI_GUID *guid, VOID *table)
{
    UINTN &count = g_test_system_table.NumberOfTableEntries;
    for (UINTN i = 0; i < count; ++i) {
        if (efi_guid_equal(g_tables[i].VendorGuid, *guid)) {
            if (table != nullptr) {
                g_tables[i].VendorTable = table;
            } else {
                g_tables[i] = g_tables[--count];
            }
            return EFI_SUCCESS;
        }
    }
    if (table == nullptr)
        return EFI_NOT_FOUND;
    if (count == 4)
        return EFI_OUT_OF_RESOURCES;
    g_tables[count++] = EFI_CONFIGURATION_TABLE{*guid, table};
    return EFI_SUCCESS;
}

uint8_t g_variable[5] = {0x61, 0x62, 0x63, 0x64, 0x65};
bool g_variable_present;

EFI_STATUS EFIAPI get_variable(CHAR16 *name, EFI_GUID *, UINT32 *, UINTN *size, VOID *data)
{
    if (!g_variable_present || name[0] != u'R')
        return EFI_NOT_FOUND;
    if (*size < sizeof g_variable) {
        *size = sizeof g_variable;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(data, g_variable, sizeof g_variable);
    *size = sizeof g_variable;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_variable(CHAR16 *, EFI_GUID *, UINT32 attributes, UINTN size, VOID *)
{
    if (attributes != 0 || size != 0)
        return EFI_INVALID_PARAMETER;
    g_variable_present = false;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *, EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value)
{
    const EFI_GUID raw = EFI_RNG_ALGORITHM_RAW;
    if (algorithm == nullptr || !efi_guid_equal(*algorithm, raw))
        return EFI_INVALID_PARAMETER;
    for (UINTN i = 0; i < length; ++i)
        value[i] = static_cast<UINT8>(0x10 + i);
    return EFI_SUCCESS;
}

// The TPM log sits one byte past an 8-byte boundary, so that every event field is off its natural alignment.
alignas(8) uint8_t g_log_space[256];
#define g_log (g_log_space + 1)
uint32_t g_log_size;
uint32_t g_last_entry_offset;

EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *log,
                                EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated)
{
    if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        return EFI_UNSUPPORTED;
    *log = reinterpret_cast<uintptr_t>(g_log);
    *last = reinterpret_cast<uintptr_t>(g_log) + g_last_entry_offset;
    *truncated = EFI_FALSE;
    return EFI_SUCCESS;
}

EFI_TCG2_PROTOCOL g_tcg2;
EFI_RNG_PROTOCOL g_rng;

EFI_STATUS EFIAPI locate_protocol(EFI_GUID *guid, VOID *, VOID **interface)
{
    const EFI_GUID tcg2 = EFI_TCG2_PROTOCOL_GUID;
    const EFI_GUID rng = EFI_RNG_PROTOCOL_GUID;
    *interface = efi_guid_equal(*guid, tcg2) ? static_cast<void *>(&g_tcg2)
                 : efi_guid_equal(*guid, rng) ? static_cast<void *>(&g_rng)
                                              : nullptr;
    return *interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_BOOT_SERVICES g_boot_services;
EFI_RUNTIME_SERVICES g_runtime_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL g_con_out;

void set_up_firmware()
{
    g_boot_services.AllocatePool = target_check::allocate_pool;
    g_boot_services.FreePool = target_check::free_pool;
    g_boot_services.LocateProtocol = locate_protocol;
    g_boot_services.InstallConfigurationTable = install_configuration_table;
    g_runtime_services.GetVariable = get_variable;
    g_runtime_services.SetVariable = set_variable;
    g_tcg2.GetEventLog = get_event_log;
    g_rng.GetRNG = get_rng;
    g_con_out.OutputString = target_check::record_output;
    g_test_system_table.BootServices = &g_boot_services;
    g_test_system_table.RuntimeServices = &g_runtime_services;
    g_test_system_table.ConOut = &g_con_out;
    g_test_system_table.ConfigurationTable = g_tables;
    g_system_table = &g_test_system_table;
}

void *table_of(const EFI_GUID &guid)
{
    return find_configuration_table(guid);
}

// ---- Alignment checking

void turn_alignment_checking_on()
{
    asm volatile("mcr p15, 0, %0, c12, c0, 0" ::"r"(tables_vectors));  // VBAR
    uint32_t sctlr;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
    sctlr = (sctlr | SCTLR_A) & ~SCTLR_V;
    asm volatile("mcr p15, 0, %0, c1, c0, 0\n\tisb" ::"r"(sctlr) : "memory");
}

void check_alignment_checking_faults()
{
    g_abort_return = 0;
    uint32_t value;
    asm volatile("ldr %0, [%1]" : "=r"(value) : "r"(g_log_space + 1) : "memory");
    expect(g_abort_return != 0, "an unaligned word load faults");
    g_abort_return = 0;
}

// ---- The checks

void put(uint8_t *at, uint64_t value, uint32_t width)
{
    for (uint32_t i = 0; i < width; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void check_display_info()
{
    display_info_record *record = create_display_info_table();
    expect(record != nullptr && table_of(display_info_config_table_guid) == record && pool_blocks == 1,
           "display record installed");
    if (record == nullptr)
        return;

    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
    info.HorizontalResolution = 1280;
    info.VerticalResolution = 0x10300;  // height keeps its low 16 bits: 0x300
    info.PixelFormat = PixelBitMask;
    info.PixelInformation = {0xF800, 0x07E0, 0x001F, 0};
    info.PixelsPerScanLine = 0x12345;   // 0x12345 * 16 / 8 = 0x2468A: line length 0x468A
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode = {};
    mode.Info = &info;
    mode.FrameBufferBase = 0x123456780ull;
    fill_display_info_record(record, &mode);

    uint8_t expected[64] = {};
    expected[0x0f] = 0x70;
    put(expected + 0x12, 1280, 2);
    put(expected + 0x14, 0x300, 2);
    put(expected + 0x16, 16, 2);
    put(expected + 0x18, 0x23456780, 4);
    put(expected + 0x1c, 0x468Au * 0x300u, 4);
    put(expected + 0x24, 0x468A, 2);
    const uint8_t colours[8] = {5, 11, 6, 5, 5, 0, 0, 0};
    memcpy(expected + 0x26, colours, 8);
    put(expected + 0x32, 1, 2);
    put(expected + 0x36, 3, 4);
    put(expected + 0x3a, 1, 4);
    expect(memcmp(record, expected, 64) == 0, "display record bytes");
    expect(pixel_depth_of_format(PixelBitMask, 0xF800, 0x07E0, 0x001F, 0) == 16, "pixel depth");

    remove_display_info_table(record);
    expect(table_of(display_info_config_table_guid) == nullptr && pool_blocks == 0, "display record removed");
}

void check_tpm_event_log()
{
    // The spec ID header listing SHA-1 and SHA-256, then one event with both digests and 3 data bytes.
    uint8_t *p = g_log;
    put(p + 4, 3, 4);                                 // EV_NO_ACTION, PCR 0, zero digest
    put(p + 28, 37, 4);                               // event size, with a zero vendor-info size
    memcpy(p + 32, "Spec ID Event03", 16);
    put(p + 56, 2, 4);
    put(p + 60, 0x0004, 2), put(p + 62, 20, 2), put(p + 64, 0x000B, 2), put(p + 66, 32, 2);
    const uint32_t header_size = 32 + 37;
    uint8_t *e = p + header_size;
    put(e, 7, 4), put(e + 4, 13, 4), put(e + 8, 2, 4);
    put(e + 12, 0x0004, 2), memset(e + 14, 0xA1, 20);
    put(e + 34, 0x000B, 2), memset(e + 36, 0xB2, 32);
    put(e + 68, 3, 4), memcpy(e + 72, "xyz", 3);
    const uint32_t event_size = 75;
    expect(tcg_pcr_event2_size(e, p) == event_size, "event size read at odd addresses");
    g_last_entry_offset = header_size;
    g_log_size = header_size + event_size;

    // A final-events table of that one event, its events from offset 16 (so at odd addresses too).
    alignas(8) uint8_t final_events[16 + 75];
    put(final_events, 1, 8);
    put(final_events + 8, 1, 8);
    memcpy(final_events + 16, e, event_size);
    const EFI_GUID final_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
    g_tables[g_test_system_table.NumberOfTableEntries++] = EFI_CONFIGURATION_TABLE{final_guid, final_events};

    install_tpm_event_log_table();

    const EFI_GUID log_guid = TPM_EVENT_LOG_CONFIG_TABLE_GUID;
    const auto *table = static_cast<const uint8_t *>(table_of(log_guid));
    uint8_t header[9];
    put(header, g_log_size, 4), put(header + 4, event_size, 4), header[8] = 2;
    const uint8_t zeros[3] = {};
    expect(table != nullptr && memcmp(table, header, 9) == 0 && memcmp(table + 9, g_log, g_log_size) == 0 &&
               memcmp(table + 9 + g_log_size, zeros, 3) == 0 && pool_blocks == 1,
           "event log table bytes");
    install_configuration_table(const_cast<EFI_GUID *>(&final_guid), nullptr);
}

void check_random_seed()
{
    // An earlier table of 3 seed bytes, at an odd place in the pool.
    random_seed_table *earlier = nullptr;
    target_check::allocate_pool(EfiACPIReclaimMemory, 7, reinterpret_cast<VOID **>(&earlier));
    earlier->size = 3;
    memcpy(earlier + 1, "\xE1\xE2\xE3", 3);
    EFI_GUID guid = random_seed_config_table_guid;
    install_configuration_table(&guid, earlier);
    g_variable_present = true;
    const int32_t blocks_before = pool_blocks;

    expect(install_random_seed_table() == EFI_SUCCESS, "seed installed");

    const auto *table = static_cast<const uint8_t *>(table_of(random_seed_config_table_guid));
    uint8_t expected[4 + 40];
    put(expected, 40, 4);
    for (uint32_t i = 0; i < 32; ++i)
        expected[4 + i] = static_cast<uint8_t>(0x10 + i);
    memcpy(expected + 36, g_variable, 5);
    memcpy(expected + 41, "\xE1\xE2\xE3", 3);
    expect(table != nullptr && table != reinterpret_cast<uint8_t *>(earlier) &&
               memcmp(table, expected, sizeof expected) == 0,
           "seed bytes in order");
    const uint8_t wiped[3] = {};
    expect(!g_variable_present && memcmp(earlier + 1, wiped, 3) == 0 && pool_blocks == blocks_before,
           "variable deleted, earlier seed wiped and freed");
}

}  // namespace

extern "C" void target_program_main()
{
    set_up_firmware();
    turn_alignment_checking_on();
    check_alignment_checking_faults();
    check_display_info();
    expect(g_abort_return == 0, "display info without unaligned accesses");
    check_tpm_event_log();
    expect(g_abort_return == 0, "event log without unaligned accesses");
    check_random_seed();
    expect(g_abort_return == 0, "random seed without unaligned accesses");
    expect(console_reads(""), "nothing printed");
    target_check::finish("tables");
}
