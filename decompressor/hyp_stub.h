// Hypervisor-call operations of the HYP-mode stub (HVC #0 with the operation in r0 and its argument in r1),
// shared by the stub's assembly and the code and tests that call it.
#ifndef TOVAK_DECOMPRESSOR_HYP_STUB_H
#define TOVAK_DECOMPRESSOR_HYP_STUB_H

#define HYP_OP_SET_VECTOR_BASE 0  // HVBAR = r1, r0 = 0
#define HYP_OP_JUMP 1             // continue at r1 in HYP mode
#ifdef __ASSEMBLER__
#define HYP_BAD_OP_RESULT 0x0BADCA11  // r0 after any other operation
#else
#define HYP_BAD_OP_RESULT 0x0BADCA11u
#endif

#endif  // TOVAK_DECOMPRESSOR_HYP_STUB_H
