/*
 * Snapshots the CPSR and the matching control register at two moments and publishes them in a
 * configuration table. The entry values are read before any console or firmware call and go into a
 * pool record; g_processor_state_record is set only once installation and the LPAE test have both
 * succeeded. The exit step relies on that pointer to find the record and completes it in place.
 */
#include "uefi_stub/cpu_state.h"

#include "decompressor/arm_bits.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/processor_access.h"

processor_state_record *g_processor_state_record = nullptr;

namespace {

bool in_hyp_mode(uint32_t cpsr)
{
    return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP;
}

// The control register of the mode that cpsr names: HSCTLR in HYP mode, SCTLR in every other.
uint32_t read_control_register(uint32_t cpsr)
{
    // HSCTLR cannot be read from SVC mode, so the mode must be known before the register is
    // chosen.
    return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

bool has_lpae(uint32_t id_mmfr0)
{
    uint32_t vmsa = id_mmfr0 & ID_MMFR0_VMSA_MASK;
    // Both bounds count: 4 is refused, 5 to 7 pass, 8 and above are refused.
    return vmsa >= ID_MMFR0_VMSA_LPAE && vmsa <= 7;
}

}  // namespace

EFI_STATUS install_processor_state_table()
{
    uint32_t cpsr = read_cpsr();
    uint32_t control = read_control_register(cpsr);
    // SCTLR_M and HSCTLR_M are the same bit 0.
    stub_log(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
             (control & SCTLR_M) ? "en" : "dis");

    EFI_BOOT_SERVICES *bs = boot_services();
    void *pool = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(processor_state_record), &pool);
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: allocate_pool() failed\n");
        return status;
    }
    auto *record = static_cast<processor_state_record *>(pool);
    record->entry_cpsr = cpsr;
    record->entry_control = control;

    EFI_GUID guid = PROCESSOR_STATE_CONFIG_TABLE_GUID;
    status = bs->InstallConfigurationTable(&guid, record);
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: install_configuration_table() failed\n");
        bs->FreePool(record);
        return status;
    }

    // Tested only now, so that a refused processor has seen the table installed and removed again.
    if (!has_lpae(read_id_mmfr0())) {
        stub_log(LOG_ERR "ERROR: This LPAE kernel is not supported by your CPU\n");
        // A null table removes the entry for this GUID. This must precede FreePool, or the
        // firmware's table list would point at freed memory.
        bs->InstallConfigurationTable(&guid, nullptr);
        bs->FreePool(record);
        return EFI_UNSUPPORTED;
    }
    g_processor_state_record = record;
    return EFI_SUCCESS;
}

void record_processor_exit_state()
{
    processor_state_record *record = g_processor_state_record;
    if (record == nullptr)
        return;
    // Read afresh, since the mode may differ from the one at entry and selects the control
    // register.
    uint32_t cpsr = read_cpsr();
    record->exit_cpsr = cpsr;
    record->exit_control = read_control_register(cpsr);
}
