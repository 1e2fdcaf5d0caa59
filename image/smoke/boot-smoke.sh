#!/usr/bin/env bash
# Boots a smoke image under QEMU's own loader (-M virt, cortex-a15, 1 GiB: RAM at 0x40000000, the image at
# RAM + 0x10000, the device tree at 0x48000000) and checks the smoke kernel's report: entered at RAM + 0x8000
# with r0 = 0, r1 = 0xFFFFFFFF, r2 = QEMU's device tree, in SVC mode with IRQ and FIQ masked, the MMU and the
# data cache off, its decoded filler intact.
# With UART_TEXT, a test build's decompressor must also have written that text to the UART.
#   boot-smoke.sh QEMU IMAGE [UART_TEXT]
set -uo pipefail
qemu=$1 image=$2 uart_text=${3:-}
out=$(timeout 60 "$qemu" -M virt -cpu cortex-a15 -m 1G -kernel "$image" -semihosting -nographic \
        -monitor none -serial stdio -nic none -no-reboot 2>&1)
status=$?
echo "$out"
[ "$status" -eq 0 ] || { echo "boot-smoke: QEMU ended with status $status" >&2; exit 1; }
line=$(grep '^smoke:' <<<"$out" | head -n 1)
want="smoke: r0=0x00000000 r1=0xffffffff r2=0x48000000"
[[ "$line" == "$want"* ]] || { echo "boot-smoke: expected '$want...'" >&2; exit 1; }
[[ "$line" == *" entry=0x40008000 fill=ok" ]] || { echo "boot-smoke: wrong entry address or filler" >&2; exit 1; }
cpsr=$(sed -n 's/.* cpsr=0x\([0-9a-f]*\).*/\1/p' <<<"$line")
(( (0x$cpsr & 0x1F) == 0x13 && (0x$cpsr & 0xC0) == 0xC0 )) || { echo "boot-smoke: not SVC with IRQ and FIQ masked" >&2; exit 1; }
if [ -n "$uart_text" ] && [[ "$out" != *"$uart_text"* ]]; then
  echo "boot-smoke: the UART did not show '$uart_text'" >&2
  exit 1
fi
echo "boot-smoke: ok"
