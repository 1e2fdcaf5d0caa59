// Layout of the test kernel's header, shared by its assembly, its C++ and (by value) tests/kernel/pad_kernel.py.
//
// The kernel starts with a branch over a small header; the padding step of the build fills in the total size of
// the kernel and a checksum over all of it, so that the kernel can tell whether it was handed intact.
#ifndef TOVAK_TESTS_KERNEL_KERNEL_HEADER_H
#define TOVAK_TESTS_KERNEL_KERNEL_HEADER_H

#define TEST_KERNEL_MAGIC 0x4B545654          // the bytes "TVTK" at offset 4
#define TEST_KERNEL_MAGIC_OFFSET 4
#define TEST_KERNEL_SIZE_OFFSET 8             // total size in bytes
#define TEST_KERNEL_CHECKSUM_OFFSET 12        // checksum of every word, this one counted as zero
#define TEST_KERNEL_HEADER_END 16

// The checksum: h = TEST_KERNEL_CHECKSUM_SEED; for each little-endian word w: h = rotl(h ^ w, 5) * MULTIPLIER,
// a last partial word read as if zero-padded.
#define TEST_KERNEL_CHECKSUM_SEED 0x811C9DC5
#define TEST_KERNEL_CHECKSUM_MULTIPLIER 0x9E3779B1

// The kernel's stack lies above its own end: its top is the end rounded up to 4 KiB plus this distance.
#define TEST_KERNEL_STACK_DISTANCE 0x10000

#endif  // TOVAK_TESTS_KERNEL_KERNEL_HEADER_H
