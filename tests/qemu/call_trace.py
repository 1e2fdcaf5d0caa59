"""The image's cache entries and its join point, as a boot ran them: which of them, in what order, and with what
registers, read from QEMU's log; and the status register the payload decoder was entered with. QEMU logs the
processor state at the start of every translation block whose address the filter names (-d exec,cpu,nochain:
every execution, no chaining that would skip the log); each entry below is only ever reached by a branch, so it
starts a block, and the registers logged there are those it was entered with. The log is read up to the kernel's
entry: the decoded kernel may overwrite the image, and its code must not count as the image's.

A wanted call is (name, r0, r1, caches deferred), with None where a value is not checked:
    ("clean_invalidate_caches", start, end, deferred)   the range cleaned, and bit 0 of r4
    ("enable_caches", None, None, None)                 and so on for disable_caches and fixup_link_table
"""
import re

ENTRIES = ("enable_caches", "clean_invalidate_caches", "disable_caches", "fixup_link_table")
# The payload decoder's entry: the mode and masks logged there are those the decoding runs with.
DECODER = "unpack_payload"


def qemu_arguments(addresses, log):
    """QEMU options that log the state at each of the addresses (a list) to the file log."""
    return ["-d", "exec,cpu,nochain", "-dfilter", ",".join("0x%x+4" % a for a in sorted(set(addresses))),
            "-D", log]


def read_blocks(log, names, stop):
    """[(name, registers, status register)] of the logged blocks at the addresses of names (a map from run-time
    address to name), in the order the log shows them, up to the first block at stop (the kernel entry) after a
    call of disable_caches (the image itself may run code at that address before)."""
    blocks = []
    registers = {}
    try:
        lines = open(log, errors="replace").read().splitlines()
    except FileNotFoundError:
        return blocks
    for line in lines:
        for name, value in re.findall(r"(R\d\d)=([0-9a-f]{8})", line):
            registers[name] = int(value, 16)
        if line.startswith("PSR=") and "R15" in registers:
            pc = registers["R15"]
            if pc == stop and blocks and blocks[-1][0] == "disable_caches":
                break
            if pc in names:
                blocks.append((names[pc], registers, int(line[4:12], 16)))
            registers = {}
    return blocks


def read_calls(log, names, stop):
    """[(name, r0, r1, r4 bit 0)] of the cache entries and the join point, as read_blocks finds them."""
    return [(name, r["R00"], r["R01"], r["R04"] & 1) for name, r, _ in read_blocks(log, names, stop)
            if name in ENTRIES]


def decoding_statuses(log, names, stop):
    """The status register at each entry of the decoder (DECODER in names), as read_blocks finds them."""
    return [status for name, _, status in read_blocks(log, names, stop) if name == DECODER]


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
