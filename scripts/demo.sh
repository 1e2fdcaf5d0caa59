#!/usr/bin/env bash
# make demo: boots the demo image under QEMU (-M virt, cortex-a15, 1 GiB) on both roads, QEMU's own loader
# (classic) and AAVMF32 (UEFI), and shows what happens: the decompressor's messages on the UART (a test build of
# the image writes them there), on the UEFI road the firmware's and the stub's console first, then the report of
# the kernel it entered, through semihosting.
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

echo
echo "== UEFI road: AAVMF32 (EDK2) starts $(basename "$image") as an EFI application with the command line"
echo "   \"console=ttyAMA0 demo\"; the stub reserves the kernel region, builds the device tree, exits boot"
echo "   services and hands over to the decompressor, which decodes the kernel there and enters it."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp /usr/share/AAVMF/AAVMF32_VARS.fd "$work/vars.fd"
uefi_status=0
timeout 60 qemu-system-arm -M virt -cpu cortex-a15 -m 1G -nodefaults -display none -monitor none -nic none \
  -no-reboot -serial file:"$work/serial.txt" -chardev file,id=report,path="$work/report.txt" \
  -semihosting-config enable=on,target=native,chardev=report \
  -drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF32_CODE.fd \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -kernel "$image" -append "console=ttyAMA0 demo" || uefi_status=$?
# The firmware's console, without its terminal control sequences.
tr -d '\r' < "$work/serial.txt" | sed -e 's/\x1b\[[0-9;=?]*[A-Za-z]//g' -e '/^$/d'
echo "-- the test kernel's report (its dump of the device tree left out):"
grep -v '^dtb_bytes=' "$work/report.txt" || true
grep '^dtb_bytes=' "$work/report.txt" | cut -d= -f2 | tr -d '\n' | xxd -r -p > "$work/tree.dtb" || true
if [ -s "$work/tree.dtb" ]; then
  echo "-- /chosen of the tree the kernel received:"
  printf '   bootargs = "%s"\n' "$(fdtget -t s "$work/tree.dtb" /chosen bootargs)"
  for p in tovak,uefi-system-table tovak,uefi-mmap-start tovak,uefi-mmap-size tovak,uefi-mmap-desc-size \
           tovak,uefi-mmap-desc-ver; do
    printf '   %s = %s\n' "$p" "$(fdtget -t x "$work/tree.dtb" /chosen "$p")"
  done
fi
echo "== QEMU ended with status $uefi_status (the test kernel's verdict: 0 = decoded intact)"
