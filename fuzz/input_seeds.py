#!/usr/bin/env python3
"""Seed inputs of the outside-input fuzz targets, in the formats their sources describe.
Usage: input_seeds.py DIR TREES_DIR"""
import os
import struct
import sys

out, trees_dir = sys.argv[1], sys.argv[2]
trees = [open(os.path.join(trees_dir, f), "rb").read() for f in sorted(os.listdir(trees_dir))]
counts = {}


def seed(target, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    n = counts.get(target, 0)
    counts[target] = n + 1
    with open(os.path.join(folder, "seed-%03d" % n), "wb") as f:
        f.write(data)


u32 = lambda v: struct.pack("<I", v & 0xFFFFFFFF)
u16 = lambda v: struct.pack("<H", v & 0xFFFF)

# Memory start: the word of the start code's guess, then the tree.
for tree in trees:
    for guess in (0x40000000, 0x78000000, 0x80000000):
        seed("memory_start", u32(guess) + tree)

# Hand-over: flags, the firmware tree's length, the firmware tree, board.dtb.
for tree in trees:
    seed("handover_tree", bytes([0x08]) + u32(len(tree)) + tree)
    seed("handover_tree", bytes([0x0C | 0x20]) + u32(len(tree)) + tree + trees[0])
    seed("handover_tree", bytes([0x04 | 0x10]) + u32(0) + tree)
    seed("handover_tree", bytes([0x0D | 0x02]) + u32(len(tree)) + tree + tree)
    seed("handover_tree", bytes([0x04]) + u32(0) + tree[: len(tree) // 2])
seed("handover_tree", bytes([0x00]) + u32(0))

# Load options: flags, then UTF-16LE text (with its NUL, as boot managers pass it).
lines = [
    "", "console=ttyAMA0 root=/dev/vda", "quiet efi=debug", "efi=debug quiet", "efi=novamap efi=debug",
    "efi=nochunk efi=debug", "efi=disable_early_pci_dma,no_disable_early_pci_dma", 'efi="novamap,debug"',
    'efi="novamap, debug"', "quiet=0 noinitrd=no nokaslr=off", "video=efifb:auto",
    "video=efifb:list video=efifb:mode=2 video=efifb:bogus", "video=efifb:1024x768-rgb,800x600-24,mode=0x10",
    "initrd=\\initrd.img dtb=\\board.dtb console=ttyAMA0 root=/dev/vda", "  noinitrd\tquiet\u00a0efi=novamap ",
    "-- quiet", "--=x quiet", 'root="/dev/my disk" quiet', "a b\u0000c", "text\r\n", "\u00e9\u20ac\U0001F600",
    "a" * 1022 + " b", "a" * 10 + " " + "b" * 889 + " " + "c" * 200, '"' + "x " * 600 + '"',
]
for i, line in enumerate(lines):
    text = (line + "\0").encode("utf-16-le", "surrogatepass")
    seed("load_options", bytes([(i % 3) * 2]) + text)
seed("load_options", bytes([0]) + "ab\ud800".encode("utf-16-le", "surrogatepass"))
seed("load_options", bytes([0]) + "a\udc00b\ud800c".encode("utf-16-le", "surrogatepass") + b"\x41")

# TPM event logs: a crypto-agile log (spec ID header with SHA-1 and SHA-256), a format-1 log, final events.
SHA1, SHA256 = 0x0004, 0x000B


def spec_id_header(banks, signature=b"Spec ID Event03\0"):
    data = signature + u32(0) + bytes([2, 0, 2, 2]) + u32(len(banks))
    for alg, size in banks:
        data += u16(alg) + u16(size)
    data += b"\0"
    return u32(0) + u32(3) + bytes(20) + u32(len(data)) + data


def pcr_event2(pcr, banks, data, event_type=13):
    e = u32(pcr) + u32(event_type) + u32(len(banks))
    for alg, size in banks:
        e += u16(alg) + bytes([alg & 0xFF]) * size
    return e + u32(len(data)) + data


def pcr_event(pcr, data):
    return u32(pcr) + u32(13) + bytes(20) + u32(len(data)) + data


banks = [(SHA1, 20), (SHA256, 32)]
header = spec_id_header(banks)
events = [pcr_event2(0, banks, b"\x5a" * 16), pcr_event2(7, banks, b"abc"), pcr_event2(4, banks, b"")]
log2 = header + b"".join(events)
last2 = len(log2) - len(events[-1])
final = u32(1) + u32(0) + u32(2) + u32(0) + events[0] + events[1]


def tpm(flags, last, log, tail=b""):
    seed("tpm_event_log", bytes([flags]) + u32(last) + u32(len(log)) + log + tail)


tpm(0x01 | 0x04, last2, log2, final)
tpm(0x01, last2, log2)
tpm(0x01 | 0x10 | 0x04, 0, log2, final)
tpm(0x01, 0, header)
tpm(0x01 | 0x04, last2, log2, u32(1) + u32(0) + u32(0) + u32(1) + events[0])
tpm(0x01 | 0x04 | 0x40, last2, log2, final)
tpm(0x01 | 0x20, last2, log2)
log1 = pcr_event(0, b"first") + pcr_event(4, b"second event")
tpm(0x02, len(pcr_event(0, b"first")), log1)
tpm(0x01 | 0x08 | 0x02, len(pcr_event(0, b"first")), log1)
tpm(0x01, last2, spec_id_header(banks, b"Spec ID Event03x") + b"".join(events))
tpm(0x01 | 0x04, last2, log2, u32(1) + u32(0) + u32(3) + u32(0) + events[0] + pcr_event2(0, [(SHA1, 20)], b"") + events[1])

# Graphics modes: flags, per handle (MaxMode, known modes, current, SetMode refuses, the modes), the request.
def mode(width, height, fmt, masks=(0, 0, 0, 0), scan=None):
    return u32(width) + u32(height) + u32(fmt) + b"".join(u32(m) for m in masks) + u32(scan or width)


def handle(modes, current, refuse=0, max_mode=None):
    return bytes([len(modes) if max_mode is None else max_mode, len(modes), current, refuse]) + b"".join(modes)


m24 = (0xFF, 0xFF00, 0xFF0000, 0)
m16 = (0xF800, 0x07E0, 0x001F, 0)
ramfb = [mode(800, 600, 1)]
mixed = [mode(640, 480, 0), mode(1024, 768, 2, m24), mode(1024, 768, 1), mode(1280, 720, 2, m24),
         mode(1920, 1080, 3), mode(800, 600, 2, m16)]
requests = [b"", b"auto", b"list", b"mode=1", b"mode=0x10", b"mode=", b"1024x768", b"1024x768-rgb",
            b"1024x768-bgr", b"1024x768-24", b"800x600-16", b"mode=2,bogus,800x600", b"auto,list", b"list,auto",
            b"1024x768-,x768,mode=3x", b"mode=99"]
for i, request in enumerate(requests):
    seed("graphics_modes", bytes([0x00]) + handle(ramfb, 0) + request)
    seed("graphics_modes", bytes([0x01 | 0x08 | (0x20 if i % 2 else 0)]) + handle(mixed, 1) + handle(mixed, 2, 1)
         + request)
seed("graphics_modes", bytes([0x02 | 0x04]) + handle([mode(1024, 768, 3)], 0) + handle(mixed, 4) +
     handle(ramfb, 0) + b"auto")
seed("graphics_modes", bytes([0x00 | 0x40]) + handle(mixed, 0, 0, 9) + b"list")

# Random seed: flags, more flags, the earlier table's size word, the variable, the earlier table's seed.
def rs(flags, more, word, variable, earlier):
    seed("random_seed", bytes([flags, more]) + u32(word) + u16(len(variable)) + variable + earlier)


var16 = bytes(range(0x60, 0x70))
early64 = bytes(range(0x80, 0xC0))
rs(0x01, 0, 0, b"", b"")
rs(0x01 | 0x10 | 0x80, 0, 64, var16, early64)
rs(0x01 | 0x04 | 0x10, 0, 0, var16, b"")
rs(0x01 | 0x02 | 0x10 | 0x80, 0, 512, var16, bytes(512))
rs(0x01 | 0x80, 0, 513, b"", bytes(40))
rs(0x80, 0, 64, b"", early64)
rs(0x01 | 0x04 | 0x10 | 0x40, 0, 0, var16, b"")
rs(0x01 | 0x10 | 0x80, 1, 64, var16, early64)
rs(0x01 | 0x10 | 0x80, 2, 64, var16, early64)
rs(0x10 | 0x20, 0, 0, var16, b"")
