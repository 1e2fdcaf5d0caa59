#!/usr/bin/env bash
# The kernels that an image cannot carry are refused with their message, and no payload is written: a missing
# kernel, an empty one, and one a byte larger than 33,533,952 bytes. A kernel of exactly that size is packed.
#   refusals.sh PACK_PAYLOAD_SH
set -uo pipefail
pack=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
: > "$dir/empty"
truncate -s 33533953 "$dir/too-large"
truncate -s 33533952 "$dir/largest"
failures=0

refuse() {  # kernel, expected message
  local msg status
  msg=$(bash "$pack" "$1" "$dir/out" 2>&1)
  status=$?
  if [ "$status" -ne 1 ] || [ "$msg" != "$2" ] || ls "$dir"/out* >/dev/null 2>&1; then
    echo "refusals: $1: status $status, message '$msg', expected '$2' and no output" >&2
    failures=$((failures + 1))
  fi
}
refuse "$dir/missing" "image: kernel '$dir/missing' not found: give the raw kernel binary as KERNEL=<file>"
refuse "$dir/empty" "image: kernel '$dir/empty' is empty"
refuse "$dir/too-large" "image: kernel '$dir/too-large' is 33533953 bytes, more than the 33533952 bytes (32 MiB less 20 KiB) that the decoded kernel may occupy"

if ! bash "$pack" "$dir/largest" "$dir/largest.payload" ||
   [ "$(tail -c 4 "$dir/largest.payload" | od -An -tu4 | tr -d ' ')" != 33533952 ] ||
   ! head -c 6 "$dir/largest.payload" | cmp -s - <(printf '\xfd7zXZ\0'); then
  echo "refusals: a kernel of exactly 33533952 bytes was not packed with its size word" >&2
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "refusals: ok"
exit $((failures > 0))
