// The decode marks of the benchmark build of the boot image: the generic timer's virtual count just before and
// just after the payload is decoded, left where the benchmark's test kernel reads them at its entry. Shared by
// the wrapper around unpack_payload (decode_marks_arm.S) and the test kernel (tests/kernel/main.cpp).
//
// The record lies DECODE_MARKS_DISTANCE bytes below the kernel address: below the 16 KiB the start code may use
// for its page table and above the start of RAM (the kernel address is RAM + 0x8000), where nothing of the image
// or of the decoded kernel lies. Only the low words of the 64-bit count are kept: with QEMU's instruction
// counting they wrap after 2^32 ticks, far more than a boot takes.
#ifndef TOVAK_BENCH_DECODE_MARKS_H
#define TOVAK_BENCH_DECODE_MARKS_H

#define DECODE_MARKS_DISTANCE 0x4010
#define DECODE_MARKS_MAGIC 0x4B52414D           // the bytes "MARK"
#define DECODE_MARKS_MAGIC_OFFSET 0
#define DECODE_MARKS_DECODE_START_OFFSET 4      // count when unpack_payload is called
#define DECODE_MARKS_DECODE_END_OFFSET 8        // count when it returns
#define DECODE_MARKS_SIZE 12

#endif  // TOVAK_BENCH_DECODE_MARKS_H
