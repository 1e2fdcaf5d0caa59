#!/usr/bin/env bash
# make demo: boots the demo image under QEMU's own loader (-M virt, cortex-a15, 1 GiB) on the classic road and
# shows what happens: the decompressor's messages on the UART (a test build of the image writes them there),
# then the report of the kernel it entered, through semihosting.
# The image carries the 24 MiB test kernel (tests/kernel/) in a test build.
#   demo.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}/target
image=$build/tests/qemu/image_large_test_build.bin
[ -f "$image" ] || { echo "demo: $image missing: run make target" >&2; exit 1; }

echo "== Classic road: QEMU's loader puts $(basename "$image") at 0x40010000 and jumps to it"
echo "   (r1 = 0xFFFFFFFF, r2 = the device tree at 0x48000000); the image moves itself above the"
echo "   kernel's end, decodes the kernel to 0x40008000 and enters it."
status=0
timeout 60 qemu-system-arm -M virt -cpu cortex-a15 -m 1G -kernel "$image" -semihosting -nographic \
  -monitor none -serial stdio -nic none -no-reboot || status=$?
echo "== QEMU ended with status $status (the test kernel's verdict: 0 = decoded intact)"
