#!/usr/bin/env python3
"""Boots the cache test program on one machine and processor and checks, besides the program's own checks,
what the flush methods do to the caches. QEMU keeps no caches, so the script watches the operations
themselves: QEMU runs one instruction per translation block and logs the processor state at a few
instructions only: every data-cache operation of the flush methods (the clean-by-address in v7_flush, whose
r0 is the line cleaned, and the reads with which mmu_v4_flush replaces the cache's lines), their
instruction-cache invalidations, and trace_marker, whose r0 numbers the probe that follows. The program
announces each probe as "flush_probe=<number> <start> <end> <caches deferred>", its row as
"row=<n> on=<method> off=<method> flush=<method>", and the identification registers it read.

For each probe the flush method must:
  - with caches deferred: touch no data-cache line; invalidate the instruction cache only in v6_flush and
    v7_flush, which do not return at once;
  - otherwise: v7_flush by address (ID_MMFR1 offers no whole-cache operation) cleans exactly the lines that
    hold a byte of [start, end); every other method does its whole-cache work whatever the range:
    mpu_v4_flush 512 operations by index, mmu_v4_flush one read a line over twice the data cache (from the
    cache type register, 64 KiB in 32-byte steps when it reads as the MIDR) and one invalidation, v6_flush
    two whole-cache operations, v3_flush, v4_flush_whole, v5tej_flush and v7_flush's whole form one; then
    the instruction cache is invalidated once (not by v3_flush, whose cache is unified).

usage: run_cache_test.py QEMU NM OBJDUMP ELF BIN WORKDIR LOAD QEMU-ARGS...
  LOAD is the address at which QEMU's loader puts the program (RAM start + 0x10000).
"""
import os
import re
import subprocess
import sys

FLUSH_METHODS = ["v3_flush", "mpu_v4_flush", "v4_flush_whole", "v6_flush", "v7_flush", "v5tej_flush",
                 "mmu_v4_flush"]
WHOLE_CACHE_OPERATIONS = {"v3_flush": 1, "mpu_v4_flush": 512, "v4_flush_whole": 1, "v6_flush": 2,
                          "v7_flush": 1, "v5tej_flush": 1}
DATA_CACHE_OPERATION = re.compile(r"(mcr|mrc)\w*\s+15, 0, (r\d+|APSR_nzcv), cr7, cr(14|15|6|7|0), \{\d\}")
CLEAN_BY_ADDRESS = re.compile(r"mcr\w*\s+15, 0, r0, cr7, cr14, \{1\}")
INSTRUCTION_CACHE_INVALIDATE = re.compile(r"mcr\w*\s+15, 0, r\d+, cr7, cr5, \{0\}")
CACHE_READ = re.compile(r"ldr\s+\w+, \[\w+\], \w+")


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
    """Link address -> (what it is: "data", "by-address", "icache" or "marker"; its condition field)."""
    watched = {table["trace_marker"][0]: ("marker", 14)}
    for method in FLUSH_METHODS:
        start, size = table[method]
        out = subprocess.run([objdump, "-d", "--start-address=0x%x" % start, "--stop-address=0x%x" % (start + size),
                              elf], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*)", line)
            if not m:
                continue
            address, condition, text = int(m.group(1), 16), int(m.group(2), 16) >> 28, m.group(3)
            if CLEAN_BY_ADDRESS.search(text):
                watched[address] = ("by-address", condition)
            elif DATA_CACHE_OPERATION.search(text) or (method == "mmu_v4_flush" and CACHE_READ.search(text)):
                watched[address] = ("data", condition)
            elif INSTRUCTION_CACHE_INVALIDATE.search(text):
                watched[address] = ("icache", condition)
    return watched


def lines_of(start, end, line):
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


def main(qemu, nm, objdump, elf, binary, work, load, *qemu_args):
    load = int(load, 0)
    os.makedirs(work, exist_ok=True)
    table = symbols(nm, elf)
    watched = {load + address: kind for address, kind in watched_instructions(objdump, elf, table).items()}
    trace = os.path.join(work, "trace.log")
    report = os.path.join(work, "report.txt")
    for path in (trace, report):
        if os.path.exists(path):
            os.remove(path)
    command = [qemu, *qemu_args, "-nographic", "-monitor", "none", "-serial", "null", "-net", "none",
               "-chardev", "file,id=report,path=" + report,
               "-semihosting-config", "enable=on,target=native,chardev=report",
               "-singlestep", "-d", "cpu,exec,nochain",
               "-dfilter", ",".join("0x%x+4" % address for address in sorted(watched)),
               "-D", trace, "-kernel", binary]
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
    fields = dict(re.findall(r"(midr|ctr|id_mmfr1)=(0x[0-9a-f]{8})", text))
    method = re.search(r"^row=\d+ on=\S+ off=\S+ flush=(\S+)$", text, re.M)
    if not method or "midr" not in fields or "ctr" not in fields:
        check(False, "the program reported its row and identification registers")
        print("%d passed, %d failed" % (passed, failed))
        return 1
    method = method.group(1)
    midr, ctr = int(fields["midr"], 16), int(fields["ctr"], 16)
    by_address = method == "v7_flush" and (int(fields.get("id_mmfr1", "0"), 16) >> 16) & 0xF == 0
    line = 4 << ((ctr >> 16) & 0xF)

    probes = {}
    for m in re.finditer(r"^flush_probe=(\d+) (0x[0-9a-f]+) (0x[0-9a-f]+) (\d)$", text, re.M):
        probes[int(m.group(1))] = (int(m.group(2), 16), int(m.group(3), 16), m.group(4) == "1")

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
                current = registers["R00"]
                events[current] = []
            elif kind and current is not None:
                events[current].append((kind, registers["R00"]))
            registers = {}

    for number, (start, end, deferred) in sorted(probes.items()):
        got = events.get(number)
        what = "probe %d, %s over [0x%08x, 0x%08x)%s" % (number, method, start, end,
                                                          " with caches deferred" if deferred else "")
        if got is None:
            check(False, what + ": no trace")
            continue
        data = [r0 for kind, r0 in got if kind in ("data", "by-address")]
        cleaned = [r0 for kind, r0 in got if kind == "by-address"]
        icache = sum(1 for kind, _ in got if kind == "icache")
        if method == "return":
            want_data, want_icache = 0, 0
        elif deferred:
            want_data, want_icache = 0, 1 if method in ("v6_flush", "v7_flush") else 0
        elif by_address:
            want_data, want_icache = len(lines_of(start, end, line)), 1
        elif method == "mmu_v4_flush":
            want_data, want_icache = mmu_v4_flush_reads(ctr, midr) + 1, 1
        else:
            want_data, want_icache = WHOLE_CACHE_OPERATIONS[method], 0 if method == "v3_flush" else 1
        ok = len(data) == want_data and icache == want_icache
        if by_address and not deferred:
            ok = ok and cleaned == lines_of(start, end, line)
            what += ", %d-byte lines: cleaned %s" % (line, " ".join("0x%08x" % a for a in cleaned) or "nothing")
        else:
            what += ": %d data-cache operations (expected %d)" % (len(data), want_data)
        check(ok, what + ", %d instruction-cache invalidations (expected %d)" % (icache, want_icache))
    check(len(probes) == 7, "the program announced its 7 probes")
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 9:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
