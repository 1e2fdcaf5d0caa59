#!/usr/bin/env bash
# Checks a linked boot image: tovak-imgcheck (header words, PE/COFF fields, layout table, link_address_table
# against the ELF's symbols, no run-time relocations, the contents of every gap of the link map) and
# sbverify --list (sbsigntool reads it as a PE image).
#
#   check-image.sh IMGCHECK IMAGE ELF MAP [--remove-on-failure]
set -uo pipefail
imgcheck=$1 image=$2 elf=$3 map=$4 remove=${5:-}

fail() {
  echo "check-image: $image: $1" >&2
  [ "$remove" = "--remove-on-failure" ] && rm -f "$image"
  exit 1
}

"$imgcheck" "$image" --elf "$elf" --map "$map" || fail "tovak-imgcheck refused the image"
if ! out=$(sbverify --list "$image" 2>&1); then
  echo "$out" >&2
  fail "sbverify --list refused the image"
fi
exit 0
