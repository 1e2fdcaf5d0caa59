#!/usr/bin/env bash
# The image checker refuses a damaged image and names the damage. Each case patches one little-endian word of a
# copy of a good image (or cuts the file short) and expects the checker to fail with the given text.
#   KERNEL_SIZE_LIMIT=<bytes> checker-catches.sh IMGCHECK IMAGE ELF MAP
# (CTest gives KERNEL_SIZE_LIMIT the value of image/boot_image_format.h.)
set -uo pipefail
imgcheck=$1 image=$2 elf=$3 map=$4
limit=${KERNEL_SIZE_LIMIT:?KERNEL_SIZE_LIMIT is not set}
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
  if out=$("$imgcheck" "$dir/bad.img" --elf "$elf" --map "$map" 2>&1); then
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
patch "$size_word" $((limit + 1))
expect "decoded size" "payload_size_word $((limit + 1)) is not a kernel size from 1 to $limit"

# Gaps of the link (from the map): one between code pieces, the one before the HYP stub, one in the data section.
gap() {  # which: code, hyp or data; prints the gap's start and the input section after it
  python3 - "$map" "$1" "$data_start" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().split("Linker script and memory map", 1)[1].splitlines()
which, data_start = sys.argv[2], int(sys.argv[3])
for i, line in enumerate(lines):
    m = re.match(r" \*fill\*\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)", line)
    if not m:
        continue
    start = int(m.group(1), 16)
    after = next(l.split()[0] for l in lines[i + 1:] if re.match(r" [.A-Z]", l) and not l.startswith(" FILL"))
    if ((which == "code" and 0x1000 <= start < data_start and after.startswith(".text.cache"))
            or (which == "hyp" and after.startswith(".text.hyp_stub"))
            or (which == "data" and start >= data_start)):
        print(hex(start), after)
        break
PY
}
read -r at after <<< "$(gap code)"
patch "$at" 0x0000A0E1
expect "a code gap in the wrong byte order" \
  "before $after holds 0x0000A0E1 at $(printf '0x%08X' "$at"), expected the no-op 0xE1A00000"
read -r at after <<< "$(gap hyp)"
patch "$at" 0xE1A00000
expect "a no-op before the HYP stub" "before $after holds the byte 0xA0 at $(printf '0x%08X' $((at + 2)))"
read -r at after <<< "$(gap data)"
patch "$at" 0x00000001
expect "a byte in a gap of the data" "before $after holds the byte 0x01 at $(printf '0x%08X' "$at"), expected zero bytes"

[ "$failures" -eq 0 ] && echo "checker-catches: ok"
exit $((failures > 0))
