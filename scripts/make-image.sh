#!/usr/bin/env bash
# make image KERNEL=<raw kernel binary> IMAGE=<output>: a boot image from any kernel binary, through the target
# build's tovak_add_image (image/CMakeLists.txt). A missing or empty kernel, one larger than 33,533,952 bytes,
# an ELF file or a boot image is refused with a message (image/pack-payload.sh); then no image is written (and
# a stale one at IMAGE is removed).
#   make-image.sh KERNEL IMAGE [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
kernel=${1:-} image=${2:-} build=${3:-build}/target

if [ -z "$image" ]; then
  echo "make image: name the output: make image KERNEL=<raw kernel binary> IMAGE=<output file>" >&2
  exit 1
fi
if ! bash image/pack-payload.sh --check "$kernel"; then
  rm -f "$image"
  exit 1
fi
kernel=$(realpath "$kernel")
image=$(realpath -m "$image")
mkdir -p "$(dirname "$image")"
rm -f "$image"
cmake -S . -B "$build" -DTOVAK_IMAGE_KERNEL="$kernel" -DTOVAK_IMAGE_OUTPUT="$image" >/dev/null
cmake --build "$build" --target user_image
echo "make image: wrote $image"
