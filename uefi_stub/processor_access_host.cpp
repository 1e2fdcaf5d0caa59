// The host build's processor: registers that tests set (see processor_access.h).
#if defined(TOVAK_HOST)
#include "uefi_stub/processor_access.h"

#include "decompressor/arm_bits.h"

namespace {
// One constant feeds both the initial value of fake_processor and its reset, so the two cannot
// drift apart.
constexpr fake_processor_registers at_load = {
    .cpsr = PSR_A | PSR_I | PSR_F | PSR_MODE_SVC,
    .sctlr = SCTLR_M | SCTLR_C | SCTLR_I,
    .hsctlr = 0,
    .id_mmfr0 = ID_MMFR0_VMSA_LPAE,
    .hsctlr_reads_outside_hyp = 0,
};
}  // namespace

fake_processor_registers fake_processor = at_load;

void reset_fake_processor()
{
    fake_processor = at_load;
}

uint32_t read_cpsr()
{
    return fake_processor.cpsr;
}

uint32_t read_sctlr()
{
    return fake_processor.sctlr;
}

uint32_t read_hsctlr()
{
    // A misuse is counted and nothing more: the stored hsctlr is returned either way, so a test
    // notices it by looking at the counter.
    if ((fake_processor.cpsr & PSR_MODE_MASK) != PSR_MODE_HYP)
        ++fake_processor.hsctlr_reads_outside_hyp;
    return fake_processor.hsctlr;
}

uint32_t read_id_mmfr0()
{
    return fake_processor.id_mmfr0;
}
#endif
