#!/usr/bin/env bash
# The image checker refuses a damaged image and names the damage. Each case patches one little-endian word of a
# copy of a good image (or cuts the file short) and expects the checker to fail with the given text.
#   checker-catches.sh IMGCHECK IMAGE ELF
set -uo pipefail
imgcheck=$1 image=$2 elf=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

word() { od -An -tu4 -j "$1" -N 4 "$image" | tr -d ' '; }
layout=$(word $((0x38)))
data_start=$(( $(word $((0x70))) ))

# patch OFFSET VALUE: a copy with the 32-bit word at OFFSET set to VALUE.
patch() {
  cp "$image" "$dir/bad.img"
  python3 -c 'import struct,sys; f=open(sys.argv[1],"r+b"); f.seek(int(sys.argv[2], 0)); f.write(struct.pack("<I", int(sys.argv[3], 0) & 0xFFFFFFFF))' \
    "$dir/bad.img" "$1" "$2"
}
expect() {  # description, expected text
  local out
  if out=$("$imgcheck" "$dir/bad.img" --elf "$elf" 2>&1); then
    echo "checker-catches: $1: the checker accepted the image" >&2
    failures=$((failures + 1))
  elif [[ "$out" != *"$2"* ]]; then
    echo "checker-catches: $1: expected '$2' in:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
}

patch $((0x2C)) $(( $(word $((0x2C))) + 0x200 ))
expect "end address" "boot_header end address (word 0x02C) against the file length is"
head -c $(( $(stat -c %s "$image") - 0x200 )) "$image" > "$dir/bad.img"
expect "a cut file" "against the file length"
patch $((0x20)) 0xEA0003F7
expect "branch" "branch to boot_start at 0x020 is 0xEA0003F7, expected 0xEA0003F6"
patch $((0xB8 + 5 * 8)) 0x1000
expect "base relocations" "data directory 5 is not empty"
patch $((0x90)) $(( $(word $((0x90))) + 0x200 ))
expect "SizeOfImage" "SizeOfImage is"
patch $((0x68)) $(( $(word $((0x68))) + 4 ))
expect "entry point" "AddressOfEntryPoint against uefi_image_entry"
patch $((layout + 4)) 0x58504F52
expect "layout tag" "layout record tag is 0x58504F52, expected 0x58504F51"
patch $((layout + 24)) 1
expect "layout end" "word after the layout record is 0x00000001"
patch $((data_start + 6 * 4)) 0
expect "link_address_table" "link_address_table word 6 is 0x00000000"
size_word=$(word $((layout + 8)))
patch "$size_word" 33533953
expect "decoded size" "payload_size_word 33533953 is not a kernel size"

[ "$failures" -eq 0 ] && echo "checker-catches: ok"
exit $((failures > 0))
