#!/usr/bin/env bash
# Makes kernel_payload from a raw kernel binary: one XZ stream (ARM branch filter, then LZMA2, CRC-32 check)
# followed by payload_size_word, the decoded size as a little-endian 32-bit word.
#
#   pack-payload.sh KERNEL OUTPUT     write the payload (through a temporary file: no partial output)
#   pack-payload.sh --check KERNEL    only check that KERNEL can be packed
#
# A missing or empty kernel, one larger than KERNEL_SIZE_LIMIT of boot_image_format.h (the room the UEFI road
# keeps for the decoded kernel: 32 MiB less 20 KiB, which nothing checks at boot), an ELF file (the linked kernel
# rather than its raw binary) and a boot image made by this build are refused with a message and status 1. A raw
# binary may begin with any bytes: only a whole ELF identification (magic, class, byte order, version) or the
# whole set of a boot image's header words ("MZ" words, boot_header magic, byte-order word, marker and PE
# signature) refuses it.
set -euo pipefail

# A value that image/boot_image_format.h defines (a hexadecimal or decimal number).
readonly format_header=$(dirname "$0")/boot_image_format.h
format_value() { sed -n "s/^#define $1 \(0x[0-9A-Fa-f]*\|[0-9]*\)\( .*\)\{0,1\}$/\1/p" "$format_header"; }
limit=$(format_value KERNEL_SIZE_LIMIT)
if [[ ! "$limit" =~ ^[0-9]+$ ]]; then
  echo "image: no KERNEL_SIZE_LIMIT in $format_header" >&2
  exit 2
fi
readonly limit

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

# The little-endian word at byte OFFSET of the kernel (empty past its end), and the byte at OFFSET.
word_at() { od -An -tu4 -j "$1" -N 4 -- "$kernel" | tr -d ' '; }
byte_at() { od -An -tu1 -j "$1" -N 1 -- "$kernel" | tr -d ' '; }

if [ "$(word_at 0)" = $((0x464C457F)) ] && [[ "$(byte_at 4)" = [12] && "$(byte_at 5)" = [12] ]] &&
   [ "$(byte_at 6)" = 1 ]; then
  echo "image: kernel '$kernel' is an ELF file, not a raw kernel binary: give the raw binary made from it" \
       "(objcopy -O binary)" >&2
  exit 1
fi
header=$(format_value BOOT_HEADER_OFFSET)
if [ "$(word_at 0)" = $(($(format_value IMAGE_MZ_WORD))) ] && [ "$(word_at 4)" = $(($(format_value IMAGE_MZ_WORD))) ] &&
   [ "$(word_at $((header)))" = $(($(format_value BOOT_HEADER_MAGIC))) ] &&
   [ "$(word_at $((header + 12)))" = $(($(format_value BOOT_HEADER_BYTE_ORDER))) ] &&
   [ "$(word_at $((header + 16)))" = $(($(format_value BOOT_HEADER_LAYOUT_MARKER))) ] &&
   [ "$(word_at $(($(format_value PE_HEADER_OFFSET))))" = $((0x00004550)) ]; then
  echo "image: kernel '$kernel' is already a boot image, not a raw kernel binary: give the raw binary of the" \
       "kernel it was made from (objcopy -O binary)" >&2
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
