// The processor registers that the UEFI stub reads: the program status and system control registers for the
// CPU-state record, and the memory-model feature register for the LPAE test.
//
// In the image (processor_access_arm.cpp) each is one MRS or MRC instruction. In the host build
// (processor_access_host.cpp) they return the fields of fake_processor, which tests set; reading HSCTLR while
// the fake's CPSR is not in HYP mode is counted as a misuse, since on the processor it is undefined there.
#ifndef TOVAK_UEFI_STUB_PROCESSOR_ACCESS_H
#define TOVAK_UEFI_STUB_PROCESSOR_ACCESS_H

#include <stdint.h>

uint32_t read_cpsr();      // MRS CPSR
uint32_t read_sctlr();     // CP15 c1, c0, opc1 0, opc2 0
uint32_t read_hsctlr();    // CP15 c1, c0, opc1 4, opc2 0; HYP mode only
uint32_t read_id_mmfr0();  // CP15 c0, c1, opc1 0, opc2 4

#if defined(TOVAK_HOST)
// The registers the host build's reads return. Reset by the tests; the values at load are those of AAVMF32 on
// a Cortex-A15: SVC mode, interrupts masked, MMU and caches on, LPAE.
struct fake_processor_registers {
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    uint32_t id_mmfr0;
    uint32_t hsctlr_reads_outside_hyp;  // misuses seen
};
extern fake_processor_registers fake_processor;
void reset_fake_processor();
#endif

#endif
