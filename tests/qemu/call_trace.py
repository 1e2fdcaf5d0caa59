"""The image's cache entries and its join point, as a boot ran them: which of them, in what order, and with what
registers, read from QEMU's log. QEMU logs the processor state at the start of every translation block whose
address the filter names (-d exec,cpu,nochain: every execution, no chaining that would skip the log); each
entry below is only ever reached by a branch, so it starts a block, and the registers logged there are those
it was entered with. The log is read up to the kernel's entry: the decoded kernel may overwrite the image, and
its code must not count as the image's.

A wanted call is (name, r0, r1, caches deferred), with None where a value is not checked:
    ("clean_invalidate_caches", start, end, deferred)   the range cleaned, and bit 0 of r4
    ("enable_caches", None, None, None)                 and so on for disable_caches and fixup_link_table
"""
import re

ENTRIES = ("enable_caches", "clean_invalidate_caches", "disable_caches", "fixup_link_table")


def qemu_arguments(addresses, log):
    """QEMU options that log the state at each of the addresses (a list) to the file log."""
    return ["-d", "exec,cpu,nochain", "-dfilter", ",".join("0x%x+4" % a for a in sorted(set(addresses))),
            "-D", log]


def read_calls(log, names, stop):
    """[(name, r0, r1, r4 bit 0)] in the order the log shows them; names maps a run-time address to its entry's
    name; the log is read up to the first block at stop (the kernel entry) after a call of disable_caches (the
    image itself may run code at that address before)."""
    calls = []
    registers = {}
    try:
        lines = open(log, errors="replace").read().splitlines()
    except FileNotFoundError:
        return calls
    for line in lines:
        for name, value in re.findall(r"(R\d\d)=([0-9a-f]{8})", line):
            registers[name] = int(value, 16)
        if line.startswith("PSR=") and "R15" in registers:
            pc = registers["R15"]
            if pc == stop and calls and calls[-1][0] == "disable_caches":
                break
            if pc in names:
                calls.append((names[pc], registers["R00"], registers["R01"], registers["R04"] & 1))
            registers = {}
    return calls


def describe(call):
    name, r0, r1, deferred = call
    if name != "clean_invalidate_caches":
        return name
    text = "clean [%s, %s)" % tuple("?" if v is None else "0x%08x" % v for v in (r0, r1))
    return text + ("" if deferred is None else " deferred" if deferred else "")


def problems(calls, wanted):
    """What differs between the calls a boot made and the wanted ones: an empty list when they agree."""
    def matches(got, want):
        return got[0] == want[0] and all(w is None or g == w for g, w in zip(got[1:], want[1:]))

    if len(calls) == len(wanted) and all(matches(g, w) for g, w in zip(calls, wanted)):
        return []
    return ["cache calls: %s, expected %s" % (", ".join(describe(c) for c in calls) or "none",
                                              ", ".join(describe(w) for w in wanted))]
