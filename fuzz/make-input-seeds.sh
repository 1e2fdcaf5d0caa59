#!/usr/bin/env bash
# Writes the seed corpora of the outside-input fuzz targets into DIR, one folder per target: device trees dumped
# by QEMU for the boards the tests boot (and the same tree as U-Boot hands it on, with its /chosen filled in),
# the trees of the QEMU boot tests, load options, TPM event logs, graphics mode lists and random seeds.
# Usage: make-input-seeds.sh DIR SOURCE_ROOT
set -euo pipefail
dir=$1
root=$2
rm -rf "$dir"
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trees=$work/trees
mkdir -p "$trees"

n=0
dump() {  # machine options, cpu, memory
  qemu-system-arm -M "$1,dumpdtb=$trees/qemu-$n.dtb" -cpu "$2" -m "$3" -nodefaults -display none -net none \
    >/dev/null 2>&1
  # QEMU leaves 1 MiB of free space in the tree; the fuzzers take it packed.
  dtc -q -I dtb -O dtb -o "$trees/qemu-$n.dtb" "$trees/qemu-$n.dtb"
  n=$((n + 1))
}
dump virt cortex-a15 1G
dump virt cortex-a7 256M
dump virt,highmem=off cortex-a15 3G
dump virt,virtualization=on cortex-a15 512M
dump virt,secure=on cortex-a15 1G
# U-Boot (qemu_arm) hands on the tree QEMU gave it, with /chosen filled in.
cp "$trees/qemu-0.dtb" "$trees/uboot.dtb"
fdtput -p -t s "$trees/uboot.dtb" /chosen bootargs "console=ttyAMA0 root=/dev/vda"
fdtput -t x "$trees/uboot.dtb" /chosen linux,initrd-start 0x48000000
fdtput -t x "$trees/uboot.dtb" /chosen linux,initrd-end 0x48100000
for dts in "$root"/tests/qemu/dts/*.dts; do
  dtc -q -I dts -O dtb -o "$trees/$(basename "$dts" .dts).dtb" "$dts"
done
# A tree with memory reservations, which the hand-over must drop.
printf '/dts-v1/;\n/memreserve/ 0x40000000 0x1000;\n/memreserve/ 0x48000000 0x100000;\n/ {\n#address-cells = <2>;\n#size-cells = <2>;\nmemory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x40000000>; };\nchosen { bootargs = "root=/dev/vda"; };\n};\n' \
  > "$work/reserved.dts"
dtc -q -I dts -O dtb -o "$trees/reserved.dtb" "$work/reserved.dts"

python3 "$root/fuzz/input_seeds.py" "$dir" "$trees"
touch "$dir/.complete"
