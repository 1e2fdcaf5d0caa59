// The inputs that run_cache_test.py writes into the cache test program before QEMU loads it, at the symbol
// probe_inputs (the program is linked at 0, so a symbol's address is its offset in the file): little-endian
// words, a count before each list.
#ifndef TOVAK_TESTS_CACHES_PROBE_INPUTS_H
#define TOVAK_TESTS_CACHES_PROBE_INPUTS_H

#define PROBE_MIDR_MAX 320          // MIDR values run through the dispatcher (HYP mode only)
#define PROBE_TABLE_MAX 4           // kernel addresses at which build_flat_page_table writes a table
#define PROBE_MIDR_COUNT 0          // word offsets in probe_inputs
#define PROBE_MIDR_VALUES 1
#define PROBE_TABLE_COUNT (PROBE_MIDR_VALUES + PROBE_MIDR_MAX)
#define PROBE_TABLE_ADDRESSES (PROBE_TABLE_COUNT + 1)
#define PROBE_INPUTS_WORDS (PROBE_TABLE_ADDRESSES + PROBE_TABLE_MAX)
#define PROBE_INPUTS_SIZE (PROBE_INPUTS_WORDS * 4)

// The operation of test_hyp_vectors' hypervisor call that sets VPIDR to r1.
#define PROBE_OP_SET_VPIDR 0x10

#endif  // TOVAK_TESTS_CACHES_PROBE_INPUTS_H
