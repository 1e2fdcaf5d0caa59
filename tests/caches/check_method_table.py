#!/usr/bin/env python3
"""Reads cache_method_table back out of a built binary (the boot image, or the cache test program) and checks
every row against the table of the design (ROWS: id, mask and the on, off and flush method), then the row that
MIDR values select: for every row one value just inside its mask (probe_values), and for every bit of its mask
the same value with that bit flipped, which must land on the row that ROWS gives for it; the examples of the
cache control's design and the processor models that the boot tests run on (CASES). Also checks the placement
rules the cache and HYP code rely on: the 32-byte block of enable_mmu_common's control-register write, the
alignment of the HYP vector tables, and the order of the cache stretch.

The same probe values are run through the real dispatcher by the cache test program in HYP mode (through
VPIDR, which the non-HYP modes read as the MIDR): run_cache_test.py imports probe_values and lookup.

usage: check_method_table.py NM ELF BIN
  NM   the toolchain's nm; ELF the linked file with symbols; BIN the flat binary, linked at 0, so that a
       symbol's address is its offset in BIN.
"""
import struct
import subprocess
import sys

ROW_COUNT = 19
ROW_SIZE = 20
SLOTS = (("on", 8), ("off", 12), ("flush", 16))
RETURN = 0xE1A0F00E  # mov pc, lr

# cache_method_table as the design gives it: (id, mask, on, off, flush), searched in order.
ROWS = [
    (0x41000000, 0xFF00F000, "return", "return", "return"),
    (0x41007000, 0xFFF8FE00, "return", "return", "return"),
    (0x41807200, 0xFFFFFF00, "mmu_v4_on", "mmu_v4_off", "return"),
    (0x41007400, 0xFF00FF00, "mpu_v3_on", "mpu_v3_off", "v3_flush"),
    (0x41009400, 0xFF00FF00, "mpu_v4_on", "mpu_v4_off", "mpu_v4_flush"),
    (0x41069260, 0xFF0FFFF0, "mmu_v4_on", "mmu_v4_off", "v5tej_flush"),
    (0x00007000, 0x0000F000, "return", "return", "return"),
    (0x4401A100, 0xFFFFFFE0, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    (0x6901B110, 0xFFFFFFF0, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    (0x56056900, 0xFFFFFF00, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    (0x56158000, 0xFFFFF000, "mmu_v4_on", "mmu_v4_off", "v5tej_flush"),
    (0x56050000, 0xFF0F0000, "mmu_v4_on", "mmu_v4_off", "v5tej_flush"),
    (0x66015261, 0xFF01FFF1, "mmu_v4_on_invalidating", "mmu_v4_off", "v4_flush_whole"),
    (0x00020000, 0x000F0000, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    (0x00050000, 0x000F0000, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    (0x00060000, 0x000F0000, "mmu_v4_on", "mmu_v4_off", "v5tej_flush"),
    (0x0007B000, 0x000FF000, "mmu_v6_on", "mmu_v4_off", "v6_flush"),
    (0x000F0000, 0x000F0000, "mmu_v7_on", "mmu_v7_off", "v7_flush"),
    (0x00000000, 0x00000000, "return", "return", "return"),
]


def lookup(rows, midr):
    """The number (from 1) of the first row whose (id XOR MIDR) AND mask is 0."""
    return next(i + 1 for i, (ident, mask, *_) in enumerate(rows) if (ident ^ midr) & mask == 0)


def probe_values():
    """(MIDR, row of ROWS it selects, what): for each row a value just inside its mask, which differs from the
    id in every bit outside the mask where no earlier row takes it; then, for each bit of the mask, that value
    with the bit flipped, just outside the row."""
    values = []
    for number, (ident, mask, *_) in enumerate(ROWS, 1):
        inside = next(v for v in (ident ^ ~mask & 0xFFFFFFFF, ident, ident | ~mask & 0xFFFFFFFF, ident & mask)
                      if lookup(ROWS, v) == number)
        values.append((inside, number, "row %d, just inside" % number))
        for bit in range(32):
            if mask >> bit & 1:
                outside = inside ^ (1 << bit)
                values.append((outside, lookup(ROWS, outside), "row %d, bit %d flipped" % (number, bit)))
    return values


# (what, MIDR, row, on, off, flush); "return" is a slot that returns at once.
CASES = [
    # The design's examples.
    ("ARM, architecture 0xF, part 0xC07, revision 5", 0x410FC075, 18, "mmu_v7_on", "mmu_v7_off", "v7_flush"),
    ("ARM, architecture 6, part 0x926: row 6 before row 16", 0x41069260, 6, "mmu_v4_on", "mmu_v4_off", "v5tej_flush"),
    ("0x41807200: its flush slot returns", 0x41807200, 3, "mmu_v4_on", "mmu_v4_off", "return"),
    ("ARM, architecture 2, part 0x920", 0x41029200, 14, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    ("a MIDR only the last row matches", 0x00000000, 19, "return", "return", "return"),
    ("another MIDR only the last row matches", 0x12345678, 19, "return", "return", "return"),
    # QEMU's processor models, with the MIDR each reads.
    ("cortex-a15", 0x414FC0F0, 18, "mmu_v7_on", "mmu_v7_off", "v7_flush"),
    ("cortex-a7", 0x410FC075, 18, "mmu_v7_on", "mmu_v7_off", "v7_flush"),
    ("cortex-a8", 0x410FC080, 18, "mmu_v7_on", "mmu_v7_off", "v7_flush"),
    ("cortex-a9", 0x410FC090, 18, "mmu_v7_on", "mmu_v7_off", "v7_flush"),
    ("arm1176", 0x410FB767, 18, "mmu_v7_on", "mmu_v7_off", "v7_flush"),
    ("arm11mpcore", 0x410FB022, 18, "mmu_v7_on", "mmu_v7_off", "v7_flush"),
    ("arm1136", 0x4117B363, 17, "mmu_v6_on", "mmu_v4_off", "v6_flush"),
    ("arm1136-r2", 0x4107B362, 17, "mmu_v6_on", "mmu_v4_off", "v6_flush"),
    ("arm926", 0x41069265, 6, "mmu_v4_on", "mmu_v4_off", "v5tej_flush"),
    ("arm1026", 0x4106A262, 16, "mmu_v4_on", "mmu_v4_off", "v5tej_flush"),
    ("arm946 (protection unit)", 0x41059461, 5, "mpu_v4_on", "mpu_v4_off", "mpu_v4_flush"),
    ("pxa250", 0x69052100, 15, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    ("pxa255", 0x69052D00, 15, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    ("pxa260", 0x69052903, 15, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    ("pxa270-c5", 0x69054117, 15, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    ("sa1100", 0x4401A11B, 8, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    ("sa1110", 0x6901B119, 9, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
    ("ti925t", 0x54029252, 14, "mmu_v4_on", "mmu_v4_off", "mmu_v4_flush"),
]

STRETCH = ["run_cache_method", "cache_method_table", "disable_caches", "clean_invalidate_caches"]
STRETCH_IMAGE = ["hyp_kernel_entry_vectors", "jump_to_kernel", "jump_to_kernel_from_hyp", "uefi_handover_entry"]


def read_symbols(nm, elf):
    symbols = {}
    out = subprocess.run([nm, "-S", "--defined-only", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4:
            address, size, _, name = fields
            symbols[name] = (int(address, 16), int(size, 16))
        elif len(fields) == 3:
            address, _, name = fields
            symbols.setdefault(name, (int(address, 16), None))
    return symbols


def main(nm, elf, binary):
    symbols = read_symbols(nm, elf)
    by_address = {}
    for name, (address, _) in symbols.items():
        by_address.setdefault(address, name)
    with open(binary, "rb") as f:
        image = f.read()

    def word(address):
        return struct.unpack_from("<I", image, address)[0]

    def slot_method(address):
        insn = word(address)
        if insn == RETURN:
            return "return"
        if insn & 0x0F000000 != 0x0A000000 or insn >> 28 != 0xE:
            return "not a branch: 0x%08x" % insn
        offset = ((insn & 0x00FFFFFF) ^ 0x00800000) - 0x00800000
        target = (address + 8 + offset * 4) & 0xFFFFFFFF
        return by_address.get(target, "0x%x" % target)

    failures = 0
    passed = 0

    def check(ok, what):
        nonlocal failures, passed
        print(("ok   " if ok else "FAIL ") + what)
        if ok:
            passed += 1
        else:
            failures += 1

    table, size = symbols["cache_method_table"]
    check(size == ROW_COUNT * ROW_SIZE, "cache_method_table holds %d rows of %d bytes (%s bytes)" % (ROW_COUNT, ROW_SIZE, size))
    rows = [(word(table + i * ROW_SIZE), word(table + i * ROW_SIZE + 4)) for i in range(ROW_COUNT)]
    check(rows[-1] == (0, 0), "the last row matches every MIDR")

    for number, (ident, mask, *methods) in enumerate(ROWS, 1):
        address = table + (number - 1) * ROW_SIZE
        got = [slot_method(address + offset) for _, offset in SLOTS]
        ok = rows[number - 1] == (ident, mask) and got == methods
        check(ok, "row %d: id 0x%08x, mask 0x%08x, %s" % ((number,) + rows[number - 1] + (" ".join(got),)) +
              ("" if ok else " (expected 0x%08x, 0x%08x, %s)" % (ident, mask, " ".join(methods))))

    wrong = ["%s: MIDR 0x%08x selects row %d, expected %d" % (what, midr, lookup(rows, midr), row)
             for midr, row, what in probe_values() if lookup(rows, midr) != row]
    for line in wrong:
        print("  " + line)
    check(not wrong, "%d values just inside and just outside every row select the design's row" %
          len(probe_values()))

    for what, midr, row, *methods in CASES:
        chosen = lookup(rows, midr)
        address = table + (chosen - 1) * ROW_SIZE
        got = [slot_method(address + offset) for _, offset in SLOTS]
        ok = chosen == row and got == methods
        check(ok, "%s, MIDR 0x%08x: row %d, %s" % (what, midr, chosen, " ".join(got)) +
              ("" if ok else " (expected row %d, %s)" % (row, " ".join(methods))))

    # enable_mmu_common: the SCTLR write, its read-back and the return share one 32-byte block.
    start, _ = symbols["enable_mmu_common"]
    write = next(a for a in range(start, start + 64, 4) if word(a) == 0xEE010F10)  # mcr p15, 0, r0, c1, c0, 0
    check(word(write + 4) == 0xEE110F10 and write // 32 == (write + 8) // 32,
          "enable_mmu_common: write, read-back and return in one 32-byte block (write at 0x%x)" % write)
    for name in ("hyp_call_vectors", "hyp_kernel_entry_vectors"):
        if name in symbols:
            check(symbols[name][0] % 32 == 0, "%s at a multiple of 32 (0x%x)" % (name, symbols[name][0]))

    order = [n for n in STRETCH + STRETCH_IMAGE if n in symbols]
    addresses = [symbols[n][0] for n in order]
    check(addresses == sorted(addresses), "cache stretch in order: " + ", ".join(order))

    print("%d passed, %d failed" % (passed, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
