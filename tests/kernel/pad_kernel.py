#!/usr/bin/env python3
"""Makes a test kernel of a chosen size from the linked kernel code.

The code is followed by deterministic pseudo-random padding, partly compressible so that the decoder meets
literals, short and long matches and ARM branch instructions. The header words at offsets 8 (size) and 12
(checksum) are filled in; the checksum is the one tests/kernel/main.cpp computes (kernel_header.h).

    pad_kernel.py CODE.bin OUT.bin SIZE [--seed N] [--fill FILE]

SIZE may be given in bytes or with a K/M suffix (KiB, MiB), and may be any length that leaves room for the code.
With --fill the padding is FILE's bytes instead (cut, or repeated, to the length), e.g. real ARM code for the
benchmark's kernel.
"""
import argparse
import random
import struct
import sys

MAGIC = 0x4B545654
SIZE_OFFSET = 8
CHECKSUM_OFFSET = 12
CHECKSUM_SEED = 0x811C9DC5
CHECKSUM_MULTIPLIER = 0x9E3779B1
CHUNK = 0x10000
KINDS = (0, 1, 2, 3, 2, 1)


def parse_size(text):
    scale = {"K": 1 << 10, "M": 1 << 20}.get(text[-1:].upper(), 1)
    digits = text[:-1] if scale != 1 else text
    return int(digits, 0) * scale


def checksum(data, zeroed_offset=CHECKSUM_OFFSET):
    """Over the words of the data, a last partial word read as if zero-padded, the word at zeroed_offset (the
    kernel's own checksum word; None: no word) counted as zero."""
    h = CHECKSUM_SEED
    data = data + b"\0" * (-len(data) % 4)
    words = struct.unpack("<%dI" % (len(data) // 4), data)
    for i, w in enumerate(words):
        if i * 4 == zeroed_offset:
            w = 0
        h ^= w
        h = ((h << 5) | (h >> 27)) & 0xFFFFFFFF
        h = (h * CHECKSUM_MULTIPLIER) & 0xFFFFFFFF
    return h


def padding(length, seed):
    """64 KiB chunks of four kinds, in the order of KINDS: random bytes (0), text over a small alphabet (1), a
    lightly changed copy of earlier data (2), and words that look like ARM BL instructions (3)."""
    rng = random.Random(seed)
    out = bytearray()
    alphabet = bytes(b"etaoin shrdlu\n{}();=").ljust(256, b" ")
    text_table = bytes(alphabet[i % 21] for i in range(256))
    turn = 0
    while len(out) < length:
        n = min(CHUNK, length - len(out))
        kind = KINDS[turn % len(KINDS)]
        if kind == 0 or (kind == 2 and len(out) < CHUNK):
            chunk = bytearray(rng.randbytes(n))
        elif kind == 1:
            chunk = bytearray(rng.randbytes(n).translate(text_table))
        elif kind == 2:
            start = rng.randrange(0, len(out) - n + 1)
            chunk = bytearray(out[start:start + n])
            for _ in range(n // 512):
                chunk[rng.randrange(n)] = rng.randrange(256)
        else:
            chunk = bytearray(rng.randbytes(n))
            chunk[3::8] = b"\xeb" * len(chunk[3::8])
        out += chunk
        turn += 1
    return bytes(out[:length])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("code")
    parser.add_argument("output")
    parser.add_argument("size")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fill")
    args = parser.parse_args()

    code = open(args.code, "rb").read()
    if len(code) < 16 or struct.unpack_from("<I", code, 4)[0] != MAGIC:
        sys.exit("pad_kernel: %s is not the linked test kernel (no header)" % args.code)
    code += b"\0" * (-len(code) % 4)
    size = parse_size(args.size)
    if size < len(code):
        sys.exit("pad_kernel: size %d is smaller than the kernel code (%d bytes)" % (size, len(code)))

    length = size - len(code)
    if args.fill:
        fill = open(args.fill, "rb").read()
        if not fill:
            sys.exit("pad_kernel: %s is empty" % args.fill)
        pad = (fill * (length // len(fill) + 1))[:length]
    else:
        pad = padding(length, args.seed)
    image = bytearray(code + pad)
    struct.pack_into("<I", image, SIZE_OFFSET, size)
    struct.pack_into("<I", image, CHECKSUM_OFFSET, checksum(bytes(image)))
    with open(args.output, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
