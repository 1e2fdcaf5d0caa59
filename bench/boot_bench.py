#!/usr/bin/env python3
"""Boots the benchmark image in QEMU with instruction counting and prints what the boot costs, in guest
instructions, next to the host decoder's figures against liblzma; then each goal with its figure.

    boot_bench.py --image BENCH.img --shipped-elf IMAGE.elf --nm NM --host-figures FILE [--qemu QEMU]

BENCH.img carries the benchmark's test kernel (real ARM code) and wraps the decode with marks (decode_marks.h);
IMAGE.elf is a shipped image of the same code, whose payload offset is the size of everything before the
payload. FILE holds the host benchmark's figures as key=value lines (xz_bench writes it).

With -icount shift=0 every guest instruction takes 1 ns of virtual time, and the generic timer, at 62.5 MHz,
counts one tick per 16 instructions; a tick count times 16 is the instructions run, to within 16.
"""
import argparse
import os
import subprocess
import sys
import tempfile

INSTRUCTIONS_PER_TICK = 16
CPUS = ("cortex-a7", "cortex-a15")
# The goals: instructions per decoded byte from reset to the kernel's entry, bytes before the payload, the
# decoder's state in the 64 KiB heap, and the host decoder's speed against liblzma's.
MAX_INSTRUCTIONS_PER_BYTE = 85
MAX_BYTES_BEFORE_PAYLOAD = 58072
MAX_DECODER_STATE = 29720
MIN_HOST_RATIO = 1.1
TIMEOUT = 600


def read_pairs(text):
    pairs = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            pairs[key.strip()] = value.strip()
    return pairs


def boot(qemu, image, cpu):
    """One boot; the kernel's report as a dict."""
    with tempfile.TemporaryDirectory() as work:
        report = os.path.join(work, "report.txt")
        cmd = [qemu, "-M", "virt", "-cpu", cpu, "-m", "1G", "-nodefaults", "-display", "none",
               "-monitor", "none", "-net", "none", "-no-reboot", "-serial", "null",
               "-icount", "shift=0,sleep=off", "-kernel", image,
               "-chardev", "file,id=report,path=" + report,
               "-semihosting-config", "enable=on,target=native,chardev=report"]
        run = subprocess.run(cmd, timeout=TIMEOUT, capture_output=True, text=True)
        pairs = read_pairs(open(report).read()) if os.path.exists(report) else {}
    if run.returncode != 0 or pairs.get("end") != "ok" or "decode_end_count" not in pairs:
        sys.exit("boot_bench: the boot on %s failed (QEMU status %d): %s\n%s" %
                 (cpu, run.returncode, " ".join(cmd), run.stderr))
    return pairs


def payload_offset(nm, elf):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == "kernel_payload":
            return int(fields[0], 16)
    sys.exit("boot_bench: no kernel_payload in %s" % elf)


def goal(text, figure, met):
    print("  %-64s %-10s %s" % (text, figure, "met" if met else "MISSED"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True)
    parser.add_argument("--shipped-elf", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--host-figures", required=True)
    parser.add_argument("--qemu", default="qemu-system-arm")
    args = parser.parse_args()

    if not os.path.exists(args.host_figures):
        sys.exit("boot_bench: no host figures in %s (the host benchmark writes them)" % args.host_figures)
    host = read_pairs(open(args.host_figures).read())

    print("\nboot of %s in QEMU virt, -icount shift=0 (guest instructions, to within %d)" %
          (os.path.basename(args.image), INSTRUCTIONS_PER_TICK))
    print("  %-11s %14s %14s %14s %14s %9s" % ("cpu", "start+reloc", "decode", "rest", "total", "per byte"))
    per_byte = {}
    for cpu in CPUS:
        r = boot(args.qemu, args.image, cpu)
        size = int(r["size"], 16)
        start, end, entry = (int(r[k], 16) * INSTRUCTIONS_PER_TICK
                             for k in ("decode_start_count", "decode_end_count", "entry_count"))
        phases = (start, end - start, entry - end)
        per_byte[cpu] = entry / size
        print("  %-11s %14d %14d %14d %14d %9.2f" % (cpu, *phases, entry, per_byte[cpu]))
        print("  %-11s %14.2f %14.2f %14.2f %14s   per decoded byte (%d bytes)" %
              ("", *(p / size for p in phases), "", size))

    print("\nhost decoder against liblzma, same corpus: ours %s MB/s, liblzma %s MB/s, ratio %sx (best of the "
          "repetitions; median ratio %sx)" % (host.get("ours_mb_per_s"), host.get("liblzma_mb_per_s"),
                                              host.get("ratio"), host.get("median_ratio")))

    before = payload_offset(args.nm, args.shipped_elf)
    state = int(host.get("decoder_state_bytes", "0"))
    ratio = float(host.get("ratio", "0"))
    print("\ngoals")
    for cpu in CPUS:
        goal("guest instructions per decoded byte on %s, at most %d" % (cpu, MAX_INSTRUCTIONS_PER_BYTE),
             "%.2f" % per_byte[cpu], per_byte[cpu] <= MAX_INSTRUCTIONS_PER_BYTE)
    goal("bytes before the payload, at most %d" % MAX_BYTES_BEFORE_PAYLOAD, "%d" % before,
         before <= MAX_BYTES_BEFORE_PAYLOAD)
    goal("decoder state in the 64 KiB heap, at most %d bytes" % MAX_DECODER_STATE, "%d" % state,
         0 < state <= MAX_DECODER_STATE)
    goal("host speed against liblzma, at least %.1fx" % MIN_HOST_RATIO, "%.2fx" % ratio, ratio >= MIN_HOST_RATIO)


if __name__ == "__main__":
    main()
