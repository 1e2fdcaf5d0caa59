#!/usr/bin/env bash
# pack-payload.sh refuses at KERNEL_SIZE_LIMIT of the boot_image_format.h beside it, and at no number of its own:
# a copy of the script run beside copies of the header with the limit a byte lower, a byte higher and missing.
#   KERNEL_SIZE_LIMIT=<bytes> size-limit.sh IMAGE_DIR   (CTest gives it the value of image/boot_image_format.h)
set -uo pipefail
image_dir=$1
limit=${KERNEL_SIZE_LIMIT:?KERNEL_SIZE_LIMIT is not set}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$image_dir/pack-payload.sh" "$dir/"
failures=0

# header line ("" drops it), kernel size, expected status, expected message
cases=(
  "#define KERNEL_SIZE_LIMIT $((limit - 1))|$limit|1|image: kernel '$dir/kernel' is $limit bytes, more than the $((limit - 1)) bytes (32 MiB less 20 KiB) that the decoded kernel may occupy"
  "#define KERNEL_SIZE_LIMIT $((limit + 1))|$((limit + 1))|0|"
  "|1|2|image: no KERNEL_SIZE_LIMIT in $dir/boot_image_format.h"
)
for case in "${cases[@]}"; do
  IFS='|' read -r line size want_status want_msg <<< "$case"
  sed "s/^#define KERNEL_SIZE_LIMIT .*/$line/" "$image_dir/boot_image_format.h" > "$dir/boot_image_format.h"
  rm -f "$dir/kernel"
  truncate -s "$size" "$dir/kernel"
  msg=$(bash "$dir/pack-payload.sh" --check "$dir/kernel" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || [ "$msg" != "$want_msg" ]; then
    echo "size-limit: header '$line', kernel of $size bytes: status $status, message '$msg';" \
         "expected $want_status, '$want_msg'" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "size-limit: ok"
exit $((failures > 0))
