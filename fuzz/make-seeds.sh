#!/usr/bin/env bash
# Writes the decoder fuzzer's seed corpus into DIR: small .xz streams made by xz.  Usage: make-seeds.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
rm -f "$dir"/seed-*.xz "$dir/.complete"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seq 1 3000 > "$work/text"
head -c 3000 /dev/urandom > "$work/random"
cat "$work/text" "$work/random" "$work/text" > "$work/mixed"
# A little ARM code: BL instructions (top byte 0xEB, offsets 1 to 500) between no-ops (mov r0, r0), little-endian.
# The bytes are first spelt as printf escapes, then written by one printf.
for i in $(seq 1 500); do printf '\\x%02x\\x%02x\\x00\\xeb\\x00\\x00\\xa0\\xe1' $((i % 256)) $((i / 256)); done > "$work/arm.escapes"
printf "$(cat "$work/arm.escapes")" > "$work/arm"
: > "$work/empty"

n=0
seed() {  # data file, xz options; the seed's name ends in the data's kind (tests find the ARM seeds by it)
  xz --format=xz -T1 $2 -c "$1" > "$dir/seed-$n-$(basename "$1").xz"
  n=$((n + 1))
}
seed "$work/empty" "--check=crc32"
seed "$work/text" "--check=crc32"
seed "$work/text" "--check=none -0"
seed "$work/random" "--check=crc32"
seed "$work/mixed" "--check=crc32 --block-size=2000"
seed "$work/mixed" "-T2 --check=crc32 --block-size=8000"  # both sizes in every block header
seed "$work/arm" "--check=crc32 --arm --lzma2=preset=9e,dict=32MiB"
seed "$work/arm" "--check=none --arm=start=64 --lzma2=preset=6,lc=0,lp=2,pb=2"
seed "$work/mixed" "--check=crc32 --lzma2=preset=6,lc=4,lp=0,pb=0"
seed "$work/text" "--check=crc64"
seed "$work/text" "--x86 --lzma2"
touch "$dir/.complete"
