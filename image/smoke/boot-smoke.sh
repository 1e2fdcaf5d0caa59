#!/usr/bin/env bash
# Boots a smoke image under QEMU's own loader and checks the smoke kernel's report. The loader puts the image at
# RAM + 0x10000 (RAM at 0x40000000) with r1 = 0xFFFFFFFF and r2 = its device tree at RAM + min(RAM / 2, 128 MiB);
# the kernel must be entered at RAM + 0x8000 with r0 = 0 and those r1 and r2, the MMU and the data cache off, its
# decoded filler intact, in SVC mode with IRQ and FIQ masked, or in HYP mode when the machine starts in HYP mode.
# With UART_TEXT, a test build's decompressor must also have written that text to the UART.
#   boot-smoke.sh QEMU IMAGE MACHINE CPU MEMORY_MIB svc|hyp [UART_TEXT]
set -uo pipefail
qemu=$1 image=$2 machine=$3 cpu=$4 mem_mib=$5 mode=$6 uart_text=${7:-}
out=$(timeout 60 "$qemu" -M "$machine" -cpu "$cpu" -m "$mem_mib" -kernel "$image" -semihosting -nographic \
        -monitor none -serial stdio -nic none -no-reboot 2>&1)
status=$?
echo "$out"
fail() { echo "boot-smoke: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "QEMU ended with status $status"

half=$((mem_mib / 2))
dtb=$((0x40000000 + (half < 128 ? half : 128) * 0x100000))
line=$(grep '^smoke:' <<<"$out" | head -n 1)
want=$(printf 'smoke: r0=0x00000000 r1=0xffffffff r2=0x%08x' "$dtb")
[[ "$line" == "$want "* ]] || fail "expected '$want ...'"
[[ "$line" == *" entry=0x40008000 fill=ok" ]] || fail "wrong entry address or filler"
cpsr=$((0x$(sed -n 's/.* cpsr=0x\([0-9a-f]*\).*/\1/p' <<<"$line")))
case $mode in
  svc) (( (cpsr & 0x1F) == 0x13 && (cpsr & 0xC0) == 0xC0 )) || fail "not SVC mode with IRQ and FIQ masked" ;;
  hyp) (( (cpsr & 0x1F) == 0x1A )) || fail "not HYP mode" ;;
esac
if [ -n "$uart_text" ] && [[ "$out" != *"$uart_text"* ]]; then
  fail "the UART did not show '$uart_text'"
fi
echo "boot-smoke: ok"
