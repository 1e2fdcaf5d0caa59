#!/usr/bin/env bash
# make demo: boots the demo image under QEMU (-M virt, cortex-a15, 1 GiB) on both roads, QEMU's own loader
# (classic) and AAVMF32 (UEFI), and shows what happens: the decompressor's messages on the UART (a test build of
# the image writes them there), on the UEFI road the firmware's and the stub's console first, then the report of
# the kernel it entered, through semihosting.
# The image carries the 24 MiB test kernel (tests/kernel/) in a test build. Both roads always run; the demo fails
# (status 1) when either fails, and says which and why: QEMU timed out, QEMU ended before the test kernel's
# verdict (with QEMU's status), or the kernel's verdict was a fault.
#   demo.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}/target
image=$build/tests/qemu/image_large_test_build.bin
[ -f "$image" ] || { echo "demo: $image missing: run make target" >&2; exit 1; }
readonly seconds=60
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=()

# verdict ROAD STATUS REPORT: what a road's run came to, from the status of `timeout QEMU` and the test kernel's
# report (its last line is "end=ok" or "end=fault"); a failure is kept for the end.
verdict() {
  local road=$1 status=$2 report=$3 cause=
  local end
  end=$(tr -d '\r' < "$report" | sed -n 's/^end=//p' | tail -n 1)
  if [ "$status" -eq 124 ]; then
    cause="timed out after $seconds s"
  elif [ -z "$end" ]; then
    cause="QEMU ended with status $status before the test kernel's verdict"
  elif [ "$end" != ok ]; then
    cause="the test kernel's verdict is end=$end (QEMU's status $status)"
  elif [ "$status" -ne 0 ]; then
    cause="QEMU ended with status $status after the test kernel's end=ok"
  fi
  if [ -n "$cause" ]; then
    echo "== ${road^} road failed: $cause"
    failures+=("the $road road failed: $cause")
  else
    echo "== ${road^} road: the test kernel's verdict is end=ok, the kernel was decoded intact"
  fi
}

echo "== Classic road: QEMU's loader puts $(basename "$image") at 0x40010000 and jumps to it"
echo "   (r1 = 0xFFFFFFFF, r2 = the device tree at 0x48000000); the image moves itself above the"
echo "   kernel's end, decodes the kernel to 0x40008000 and enters it."
status=0
timeout $seconds qemu-system-arm -M virt -cpu cortex-a15 -m 1G -kernel "$image" -semihosting -nographic \
  -monitor none -serial stdio -nic none -no-reboot 2>&1 | tee "$work/classic.txt" || status=${PIPESTATUS[0]}
verdict classic "$status" "$work/classic.txt"

echo
echo "== UEFI road: AAVMF32 (EDK2) starts $(basename "$image") as an EFI application with the command line"
echo "   \"console=ttyAMA0 demo\"; the stub reserves the kernel region, builds the device tree, exits boot"
echo "   services and hands over to the decompressor, which decodes the kernel there and enters it."
cp /usr/share/AAVMF/AAVMF32_VARS.fd "$work/vars.fd"
: > "$work/serial.txt"
: > "$work/report.txt"
uefi_status=0
timeout $seconds qemu-system-arm -M virt -cpu cortex-a15 -m 1G -nodefaults -display none -monitor none -nic none \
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
verdict UEFI "$uefi_status" "$work/report.txt"

if [ ${#failures[@]} -gt 0 ]; then
  printf 'demo: %s\n' "${failures[@]}" >&2
  exit 1
fi
