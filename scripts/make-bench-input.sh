#!/usr/bin/env bash
# Makes the decoder benchmark's input, once: real ARM-state machine code from Debian armel packages (ARMv5TE,
# ARM state), extracted with dpkg-deb, the ELF files concatenated, then compressed the way the boot payload is:
#   xz --format=xz --check=crc32 --arm --lzma2=preset=9e,dict=32MiB
# The .debs come through a private apt configuration, so the machine's own apt sources and architectures stay
# unchanged. Result: $TOVAK_BENCH_DIR/arm-code.bin and arm-code.bin.xz (default /opt/tovak-deps/bench).
set -euo pipefail

TOVAK_DEPS=${TOVAK_DEPS:-/opt/tovak-deps}
out=${TOVAK_BENCH_DIR:-$TOVAK_DEPS/bench}
min_bytes=$((16 * 1024 * 1024))
max_bytes=$((24 * 1024 * 1024))

if [ -f "$out/.complete" ]; then
  exit 0
fi

# Packages whose files are mostly ARM code.
packages=(libc6 libstdc++6 libssl3 coreutils libsqlite3-0 libgnutls30 libxml2 cpp-12 binutils-arm-linux-gnueabi)

echo "make-bench-input: downloading armel packages into $out: ${packages[*]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debs" "$work/root"
# shellcheck source=scripts/private_apt.sh
. "$(dirname "${BASH_SOURCE[0]}")/private_apt.sh"
private_apt_setup "$work" \
  "deb [arch=armel signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  -- -o "APT::Architecture=armel" -o "APT::Architectures::=armel"
apt-get "${apt_opts[@]}" update -qq
for p in "${packages[@]}"; do
  (cd "$work/debs" && apt-get "${apt_opts[@]}" download -qq "$p:armel") || \
    echo "make-bench-input: $p:armel not available, skipped" >&2
done
for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done

# Concatenate the 32-bit little-endian ARM ELF files (ELFCLASS32, ELFDATA2LSB, e_machine 40), largest first,
# up to max_bytes.
is_arm_elf() {
  local h
  h=$(od -An -tx1 -N20 "$1" | tr -d ' \n')
  [ "${h:0:12}" = "7f454c460101" ] && [ "${h:36:4}" = "2800" ]
}
mkdir -p "$out"
: > "$out/arm-code.bin.part"
total=0
while IFS= read -r f; do
  is_arm_elf "$f" || continue
  size=$(stat -c %s "$f")
  [ $((total + size)) -le $max_bytes ] || continue
  cat "$f" >> "$out/arm-code.bin.part"
  total=$((total + size))
done < <(find "$work/root" -type f -size +16k -printf '%s %p\n' | sort -rn | cut -d' ' -f2-)
if [ "$total" -lt "$min_bytes" ]; then
  echo "make-bench-input: only $total bytes of ARM code found (need $min_bytes)" >&2
  exit 1
fi
mv "$out/arm-code.bin.part" "$out/arm-code.bin"
xz --format=xz --check=crc32 --arm --lzma2=preset=9e,dict=32MiB -T1 -k -f "$out/arm-code.bin"
touch "$out/.complete"
echo "make-bench-input: $(stat -c %s "$out/arm-code.bin") bytes of ARM code," \
     "$(stat -c %s "$out/arm-code.bin.xz") compressed, in $out"
