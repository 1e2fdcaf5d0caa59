#!/usr/bin/env bash
# tovak-unxz against the real xz: decodes what xz made, byte-exactly; refuses with the boot's own messages and
# leaves no output file behind.  Usage: unxz_test.sh path/to/tovak-unxz
set -euo pipefail
unxz=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

check_ok() {  # name, xz options, data file
  xz --format=xz -T1 $2 -c "$3" > "$dir/$1.xz"
  if "$unxz" "$dir/$1.xz" "$dir/$1.out" && cmp -s "$3" "$dir/$1.out"; then
    echo "ok: $1"
  else
    echo "FAIL: $1 did not decode to the original"; failures=$((failures + 1))
  fi
}

check_refused() {  # name, input file, expected message
  rm -f "$dir/$1.out"
  local status=0
  "$unxz" "$2" "$dir/$1.out" 2> "$dir/$1.err" || status=$?
  local expected="tovak-unxz: $2: $3"
  if [ "$status" -eq 1 ] && [ "$(cat "$dir/$1.err")" = "$expected" ] && [ ! -e "$dir/$1.out" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: status $status, stderr '$(cat "$dir/$1.err")', expected '$expected'"
    [ -e "$dir/$1.out" ] && echo "FAIL: $1 left $dir/$1.out behind"
    failures=$((failures + 1))
  fi
}

seq 1 300000 > "$dir/text"
head -c 200000 /dev/urandom >> "$dir/text"
: > "$dir/empty"
head -c 40000000 /dev/zero > "$dir/zeros"   # compresses about 7000:1: the output buffer has to grow

check_ok text "--check=crc32 --arm --lzma2=preset=9e,dict=32MiB" "$dir/text"
check_ok empty "--check=crc32" "$dir/empty"
check_ok zeros "--check=none" "$dir/zeros"
# xz in threads writes each block's compressed and uncompressed sizes into its header.
check_ok sized_blocks "-T2 --check=crc32 --arm --lzma2=preset=6 --block-size=300000" "$dir/text"
if ! xz --list -vv "$dir/sized_blocks.xz" | grep -q '^  Sizes in headers: *Yes$'; then
  echo "FAIL: sized_blocks: xz wrote no sizes into the block headers"; failures=$((failures + 1))
fi

printf 'not an xz stream at all\n' > "$dir/not-xz"
check_refused not_xz "$dir/not-xz" "Input is not in the XZ format (wrong magic bytes)"
xz --format=xz --check=sha256 -c "$dir/text" > "$dir/sha256.xz"
check_refused sha256 "$dir/sha256.xz" "Input was encoded with settings that are not supported by this XZ decoder"
cp "$dir/text.xz" "$dir/flipped.xz"
printf '\x55' | dd of="$dir/flipped.xz" bs=1 seek=5000 conv=notrunc status=none
check_refused flipped "$dir/flipped.xz" "XZ-compressed data is corrupt"
head -c 3000 "$dir/text.xz" > "$dir/cut.xz"
check_refused cut "$dir/cut.xz" "XZ-compressed data is corrupt"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
