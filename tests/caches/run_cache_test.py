#!/usr/bin/env python3
"""Boots the cache test program on one machine and processor and checks, besides the program's own checks,
what the cache methods do. QEMU keeps no caches and gives barriers no effect, so the script watches the
operations themselves: QEMU runs one instruction per translation block and logs the processor state at a few
instructions only: every coprocessor operation of the on, off and flush methods (cache and TLB maintenance,
barriers, the control and translation registers), the reads with which mmu_v4_flush replaces the cache's
lines, and trace_marker, whose r0 numbers the probe that follows (0 ends it). The program announces each probe
as "probe=<number> <method> <start> <end> <caches deferred> <SCTLR bit 5> <r9>", its row as
"row=<n> on=<method> off=<method> flush=<method>", and the identification registers it read.

For each probe the method must perform exactly the operations SEQUENCES gives, in that order (runs of the
same line operation counted as one), and a flush method also:
  - with caches deferred: touch no data-cache line; invalidate the instruction cache only in v6_flush and
    v7_flush, which do not return at once;
  - otherwise: v7_flush by address (ID_MMFR1 offers no whole-cache operation) cleans exactly the lines that
    hold a byte of [start, end); every other method does its whole-cache work whatever the range:
    mpu_v4_flush 512 operations by index, mmu_v4_flush one read a line over twice the data cache (from the
    cache type register, 64 KiB in 32-byte steps when it reads as the MIDR in r9), from its own address
    rounded down to 64, and one invalidation, v6_flush two whole-cache operations, v3_flush, v4_flush_whole,
    v5tej_flush and v7_flush's whole form one; then the instruction cache is invalidated once (not by
    v3_flush, whose cache is unified).

In HYP mode the program also runs the dispatcher for the MIDR values of check_method_table.probe_values (one
just inside and the ones just outside every row), which this script writes into the program file at
probe_inputs together with the kernel addresses at which the program builds a page table (TABLES, a comma
list, or "-"), and checks the row each value selected against the design's table.

usage: run_cache_test.py QEMU NM OBJDUMP ELF BIN WORKDIR LOAD TABLES QEMU-ARGS...
  LOAD is the address at which QEMU's loader puts the program (RAM start + 0x10000).
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_method_table  # noqa: E402

FLUSH_METHODS = ["v3_flush", "mpu_v4_flush", "v4_flush_whole", "v6_flush", "v7_flush", "v5tej_flush",
                 "mmu_v4_flush"]
OFF_METHODS = ["mpu_v4_off", "mpu_v3_off", "mmu_v4_off", "mmu_v7_off"]
ON_METHODS = ["mmu_v4_on", "mmu_v6_on", "mmu_v4_on_invalidating", "mmu_v7_on", "mpu_v4_on", "mpu_v3_on",
              "enable_mmu_common"]
WHOLE_CACHE_OPERATIONS = {"v3_flush": 1, "mpu_v4_flush": 512, "v4_flush_whole": 1, "v6_flush": 2,
                          "v7_flush": 1, "v5tej_flush": 1}
COPROCESSOR = re.compile(r"(mcr|mrc)\w*\s+15, 0, (r\d+|APSR_nzcv|\w+), cr(\d+), cr(\d+), \{(\d)\}")
CACHE_READ = re.compile(r"ldr\s+\w+, \[\w+\], \w+")
# CP15 writes (CRn, CRm, opc2) by name. On protection-unit cores c2, c3 and c5 hold the cacheable, bufferable
# and access-permission bits, c6 the regions.
OPERATIONS = {
    (1, 0, 0): "sctlr", (2, 0, 0): "ttbr0", (2, 0, 1): "ttbr1", (2, 0, 2): "ttbcr", (3, 0, 0): "dacr",
    (5, 0, 0): "access-d", (5, 0, 1): "access-i", (6, 7, 0): "region7-d", (6, 7, 1): "region7-i",
    (7, 0, 0): "inv-u", (7, 5, 0): "iciallu", (7, 5, 4): "isb", (7, 5, 6): "bpiall", (7, 6, 0): "inv-d",
    (7, 7, 0): "inv-id", (7, 10, 4): "dsb", (7, 14, 0): "clean-d", (7, 14, 1): "clean-line",
    (7, 14, 2): "clean-index", (7, 15, 0): "clean-u", (8, 7, 0): "tlbiall",
}
DATA_CACHE = {"inv-u", "inv-d", "inv-id", "clean-d", "clean-line", "clean-index", "clean-u", "test-clean", "read"}
REPEATED = {"clean-line", "clean-index", "test-clean", "read"}  # a run of these is one step of a sequence
CP15BEN_SET = ["sctlr", "isb"]  # enable_cp15_barriers, when SCTLR bit 5 was clear


def sequence(method, deferred, cp15ben, vmsa, by_address, lines):
    """What the method must do, in order."""
    v7_prefix = [] if cp15ben else CP15BEN_SET
    v7_tail = ["dsb", "iciallu", "dsb", "isb"]
    if method == "v7_flush":
        work = [] if deferred else ["clean-line"] if by_address and lines else [] if by_address else ["clean-d"]
        return v7_prefix + work + v7_tail
    if method == "v6_flush":
        return ["iciallu", "dsb"] if deferred else ["clean-d", "iciallu", "clean-u", "dsb"]
    if method == "mmu_v7_on":
        mmu = ["tlbiall", "ttbr0", "dacr", "ttbcr"] if vmsa else []
        return v7_prefix + ["dsb"] + mmu + ["isb", "sctlr", "isb"]
    mmu_v4_on = ["dsb", "tlbiall", "ttbr0", "dacr", "sctlr", "tlbiall"]
    table = {
        "v3_flush": ["inv-u"],
        "mpu_v4_flush": ["clean-index", "iciallu", "dsb"],
        "v4_flush_whole": ["clean-d", "iciallu", "dsb"],
        "v5tej_flush": ["test-clean", "iciallu", "dsb"],
        "mmu_v4_flush": ["read", "iciallu", "inv-d", "dsb"],
        "mmu_v7_off": ["sctlr", "tlbiall", "bpiall", "dsb", "isb"],
        "mmu_v4_off": ["sctlr", "inv-id", "tlbiall"],
        "mpu_v4_off": ["sctlr", "dsb", "inv-d", "iciallu"],
        "mpu_v3_off": ["sctlr", "inv-u"],
        "mmu_v4_on": mmu_v4_on,
        "mmu_v6_on": ["sctlr"] + mmu_v4_on,
        "mmu_v4_on_invalidating": ["inv-id", "dsb", "tlbiall", "ttbr0", "dacr", "sctlr", "tlbiall"],
        "mpu_v4_on": ["region7-d", "region7-i", "ttbr0", "ttbr1", "dacr", "access-i", "access-d", "dsb", "iciallu",
                      "inv-d", "sctlr", "iciallu", "inv-d"],
        "mpu_v3_on": ["region7-d", "ttbr0", "dacr", "access-d", "inv-u", "sctlr", "inv-u"],
        "return": [],
    }
    if method in FLUSH_METHODS and deferred:
        return []
    return table[method]


def symbols(nm, elf):
    table = {}
    for line in subprocess.run([nm, "-S", elf], check=True, capture_output=True, text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 4:
            table[fields[3]] = (int(fields[0], 16), int(fields[1], 16))
        elif len(fields) == 3:
            table[fields[2]] = (int(fields[0], 16), 4)
    return table


def condition_passed(condition, psr):
    """Whether an instruction with this condition field executes under these flags (QEMU runs and logs a
    conditional instruction whose condition fails too)."""
    n, z, c, v = (psr >> 31) & 1, (psr >> 30) & 1, (psr >> 29) & 1, (psr >> 28) & 1
    base = [z, c, n, v, c and not z, n == v, not z and n == v, True][condition >> 1]
    return bool(base) != bool(condition & 1 and condition != 15)


def watched_instructions(objdump, elf, table):
    """Link address -> (operation name, condition field)."""
    watched = {table["trace_marker"][0]: ("marker", 14)}
    for method in FLUSH_METHODS + OFF_METHODS + ON_METHODS:
        start, size = table[method]
        out = subprocess.run([objdump, "-d", "--start-address=0x%x" % start, "--stop-address=0x%x" % (start + size),
                              elf], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*)", line)
            if not m:
                continue
            address, condition, text = int(m.group(1), 16), int(m.group(2), 16) >> 28, m.group(3)
            op = COPROCESSOR.search(text)
            if op and op.group(1) == "mrc" and op.group(2) == "APSR_nzcv":
                watched[address] = ("test-clean", condition)
            elif op and op.group(1) == "mcr":
                key = (int(op.group(3)), int(op.group(4)), int(op.group(5)))
                watched[address] = (OPERATIONS.get(key, "cp15 c%d, c%d, %d" % key), condition)
            elif method == "mmu_v4_flush" and CACHE_READ.search(text):
                watched[address] = ("read", condition)
    return watched


def patch_inputs(binary, table, tables, out):
    """The program file with probe_inputs filled in (layout: probe_inputs.h)."""
    header = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe_inputs.h")).read()
    limits = {name: int(value) for name, value in re.findall(r"#define (PROBE_\w+_MAX) (\d+)", header)}
    values = [midr for midr, _, _ in check_method_table.probe_values()]
    if len(values) > limits["PROBE_MIDR_MAX"] or len(tables) > limits["PROBE_TABLE_MAX"]:
        raise SystemExit("more probe inputs than probe_inputs.h leaves room for")
    words = [len(values)] + values + [0] * (limits["PROBE_MIDR_MAX"] - len(values))
    words += [len(tables)] + tables + [0] * (limits["PROBE_TABLE_MAX"] - len(tables))
    address, size = table["probe_inputs"]
    if size != 4 * len(words):
        raise SystemExit("probe_inputs is %d bytes, the script fills %d" % (size, 4 * len(words)))
    data = bytearray(open(binary, "rb").read())
    struct.pack_into("<%dI" % len(words), data, address, *words)
    open(out, "wb").write(data)


def lines_of(start, end, line):
    if end == 0:  # the end of a range that runs to the top of the address space
        end = 1 << 32
    if end <= start:
        return []
    return list(range(start & ~(line - 1), ((end - 1) & ~(line - 1)) + 1, line))


def mmu_v4_flush_reads(ctr, midr):
    size, line = 64 * 1024, 32
    if ctr != midr:
        size = 1024 << ((ctr >> 18) & 7)
        if ctr & (1 << 14):
            size += size // 2
        line = 8 << ((ctr >> 12) & 3)
    return (size + line - 1) // line


def main(qemu, nm, objdump, elf, binary, work, load, tables, *qemu_args):
    load = int(load, 0)
    os.makedirs(work, exist_ok=True)
    table = symbols(nm, elf)
    watched = {load + address: kind for address, kind in watched_instructions(objdump, elf, table).items()}
    trace = os.path.join(work, "trace.log")
    report = os.path.join(work, "report.txt")
    program = os.path.join(work, "program.bin")
    for path in (trace, report, program):
        if os.path.exists(path):
            os.remove(path)
    patch_inputs(binary, table, [int(a, 0) for a in tables.split(",")] if tables != "-" else [], program)
    command = [qemu, *qemu_args, "-nographic", "-monitor", "none", "-serial", "null", "-net", "none",
               "-chardev", "file,id=report,path=" + report,
               "-semihosting-config", "enable=on,target=native,chardev=report",
               "-singlestep", "-d", "cpu,exec,nochain",
               "-dfilter", ",".join("0x%x+4" % address for address in sorted(watched)),
               "-D", trace, "-kernel", program]
    print(" ".join(command))
    status = subprocess.run(command, stdin=subprocess.DEVNULL, timeout=120).returncode
    text = open(report).read() if os.path.exists(report) else ""
    print(text, end="")
    passed = failed = 0

    def check(ok, what):
        nonlocal passed, failed
        print(("ok   " if ok else "FAIL ") + what)
        passed += bool(ok)
        failed += not ok

    check(status == 0 and "cache test passed" in text, "the test program's own checks (exit status %d)" % status)
    fields = dict(re.findall(r"(midr|ctr|id_mmfr0|id_mmfr1|entry cpsr)=(0x[0-9a-f]{8})", text))
    if not re.search(r"^row=\d+ on=\S+ off=\S+ flush=\S+$", text, re.M) or "midr" not in fields or "ctr" not in fields:
        check(False, "the program reported its row and identification registers")
        print("%d passed, %d failed" % (passed, failed))
        return 1
    ctr = int(fields["ctr"], 16)
    vmsa = int(fields.get("id_mmfr0", "0"), 16) & 0xF != 0
    by_address = (int(fields.get("id_mmfr1", "0"), 16) >> 16) & 0xF == 0
    line = 4 << ((ctr >> 16) & 0xF)

    probes = {}
    for m in re.finditer(r"^probe=(\d+) (\S+) (0x[0-9a-f]+) (0x[0-9a-f]+) (\d) (\d) (0x[0-9a-f]+)$", text, re.M):
        probes[int(m.group(1))] = (m.group(2), int(m.group(3), 16), int(m.group(4), 16), m.group(5) == "1",
                                   m.group(6) == "1", int(m.group(7), 16))

    # The log: a "Trace" line and the registers, for each execution of a watched instruction.
    events = {}
    current = None
    registers = {}
    for log_line in open(trace) if os.path.exists(trace) else []:
        for name, value in re.findall(r"(R\d\d)=([0-9a-f]{8})", log_line):
            registers[name] = int(value, 16)
        if log_line.startswith("PSR=") and "R15" in registers:
            kind, condition = watched.get(registers["R15"], (None, 14))
            if not condition_passed(condition, int(log_line[4:12], 16)):
                kind = None
            if kind == "marker":
                current = registers["R00"] or None
                if current is not None:
                    events[current] = []
            elif kind and current is not None:
                events[current].append((kind, registers["R00"], registers["R01"]))
            registers = {}

    for number, (method, start, end, deferred, cp15ben, r9) in sorted(probes.items()):
        got = events.get(number)
        what = "probe %d, %s over [0x%08x, 0x%08x)%s" % (number, method, start, end,
                                                          " with caches deferred" if deferred else "")
        if got is None:
            check(False, what + ": no trace")
            continue
        steps = []
        for kind, _, _ in got:
            if not (steps and kind == steps[-1] and kind in REPEATED):
                steps.append(kind)
        wanted = sequence(method, deferred, cp15ben, vmsa, by_address, lines_of(start, end, line))
        check(steps == wanted, what + ": operations in order: %s" % (" ".join(steps) or "none") +
              ("" if steps == wanted else " (expected %s)" % (" ".join(wanted) or "none")))
        if method not in FLUSH_METHODS:
            continue
        data = [r0 for kind, r0, _ in got if kind in DATA_CACHE]
        cleaned = [r0 for kind, r0, _ in got if kind == "clean-line"]
        icache = sum(1 for kind, _, _ in got if kind == "iciallu")
        if deferred:
            want_data, want_icache = 0, 1 if method in ("v6_flush", "v7_flush") else 0
        elif method == "v7_flush" and by_address:
            want_data, want_icache = len(lines_of(start, end, line)), 1
        elif method == "mmu_v4_flush":
            want_data, want_icache = mmu_v4_flush_reads(ctr, r9) + 1, 1
            base = (load + table["mmu_v4_flush"][0]) & ~63
            step = 32 if ctr == r9 else 8 << ((ctr >> 12) & 3)
            reads = [r1 for kind, _, r1 in got if kind == "read"]
            check(reads == [base + i * step for i in range(mmu_v4_flush_reads(ctr, r9))],
                  what + ": %d reads from 0x%08x in %d-byte steps" % (len(reads), base, step))
        else:
            want_data, want_icache = WHOLE_CACHE_OPERATIONS[method], 0 if method == "v3_flush" else 1
        ok = len(data) == want_data and icache == want_icache
        if method == "v7_flush" and by_address and not deferred:
            ok = ok and cleaned == lines_of(start, end, line)
            what += ", %d-byte lines: cleaned %s" % (line, " ".join("0x%08x" % a for a in cleaned) or "nothing")
        else:
            what += ": %d data-cache operations (expected %d)" % (len(data), want_data)
        check(ok, what + ", %d instruction-cache invalidations (expected %d)" % (icache, want_icache))
    check(all(n in probes for n in [*range(1, 8), 9]) and 10 in probes and 11 in probes,
          "the program announced its flush probes 1 to 7 and 9, its on and its off probe")

    if int(fields.get("entry cpsr", "0"), 16) & 0x1F == 0x1A:
        rows = {int(v, 16): int(r) for v, r in re.findall(r"^midr_probe=(0x[0-9a-f]{8}) row=(\d+)", text, re.M)}
        values = check_method_table.probe_values()
        wrong = ["%s: MIDR 0x%08x selected row %s, expected %d" % (what, midr, rows.get(midr), row)
                 for midr, row, what in values if rows.get(midr) != row]
        for problem in wrong:
            print("  " + problem)
        check(not wrong, "the dispatcher, given %d MIDR values through VPIDR, chose the design's rows" % len(values))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 10:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
