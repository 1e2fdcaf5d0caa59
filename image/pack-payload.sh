#!/usr/bin/env bash
# Makes kernel_payload from a raw kernel binary: one XZ stream (ARM branch filter, then LZMA2, CRC-32 check)
# followed by payload_size_word, the decoded size as a little-endian 32-bit word.
#
#   pack-payload.sh KERNEL OUTPUT     write the payload (through a temporary file: no partial output)
#   pack-payload.sh --check KERNEL    only check that KERNEL can be packed
#
# A missing or empty kernel, or one larger than 33,533,952 bytes (the room the UEFI road keeps for the
# decoded kernel: 32 MiB less 20 KiB, which nothing checks at boot), is refused with a message and status 1.
set -euo pipefail

readonly limit=33533952
check_only=0
if [ "${1:-}" = "--check" ]; then
  check_only=1
  shift
fi
if [ $# -lt $((2 - check_only)) ]; then
  echo "usage: $0 KERNEL OUTPUT | --check KERNEL" >&2
  exit 2
fi
kernel=$1

if [ -z "$kernel" ] || [ ! -f "$kernel" ]; then
  echo "image: kernel '$kernel' not found: give the raw kernel binary as KERNEL=<file>" >&2
  exit 1
fi
size=$(stat -L -c %s "$kernel")
if [ "$size" -eq 0 ]; then
  echo "image: kernel '$kernel' is empty" >&2
  exit 1
fi
if [ "$size" -gt "$limit" ]; then
  echo "image: kernel '$kernel' is $size bytes, more than the $limit bytes (32 MiB less 20 KiB) that the" \
       "decoded kernel may occupy" >&2
  exit 1
fi
[ "$check_only" -eq 1 ] && exit 0

out=$2
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
xz --format=xz --check=crc32 --arm --lzma2=preset=9e,dict=32MiB --threads=1 --stdout -- "$kernel" > "$tmp"
printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((size & 0xFF)) $(((size >> 8) & 0xFF)) \
  $(((size >> 16) & 0xFF)) $(((size >> 24) & 0xFF)))" >> "$tmp"
mv -f "$tmp" "$out"
trap - EXIT
