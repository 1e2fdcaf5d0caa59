#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian bookworm machine, as root.
# Idempotent and non-interactive: installs only what is missing and says what it installs.
#
#   - Debian packages: the ARM cross toolchain, the 32-bit host compilers, GoogleTest, Google Benchmark,
#     liblzma, clang (libFuzzer), QEMU, the 32-bit ARM UEFI firmware, U-Boot, dtc, swtpm, sbsigntool, ...
#   - libfdt sources, taken from Debian's u-boot source package (scripts/dtc/libfdt) through a private apt
#     configuration, so the machine's own apt sources stay unchanged. They land in $TOVAK_DEPS/libfdt.
set -euo pipefail

TOVAK_DEPS=${TOVAK_DEPS:-/opt/tovak-deps}
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build make git xz-utils dpkg-dev
  gcc-arm-none-eabi binutils-arm-none-eabi
  g++-multilib gcc-multilib
  libgtest-dev libbenchmark-dev liblzma-dev
  clang llvm libclang-rt-14-dev
  qemu-system-arm qemu-efi-arm u-boot-qemu u-boot-tools
  device-tree-compiler swtpm swtpm-tools sbsigntool efitools openssl mtools dosfstools gdb-multiarch
  python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing Debian packages: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: these packages are missing and installing them needs root" >&2
    exit 1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libfdt from Debian's u-boot source package.
if [ ! -f "$TOVAK_DEPS/libfdt/.complete" ]; then
  echo "install-deps: fetching libfdt sources (Debian source package u-boot) into $TOVAK_DEPS/libfdt"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/src"
  # shellcheck source=scripts/private_apt.sh
  . "$(dirname "${BASH_SOURCE[0]}")/private_apt.sh"
  private_apt_setup "$work" \
    "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main"
  apt-get "${apt_opts[@]}" update -qq
  (cd "$work/src" && apt-get "${apt_opts[@]}" source -qq --download-only u-boot)
  dsc=$(ls "$work/src"/u-boot_*.dsc | head -n 1)
  orig=$(ls "$work/src"/u-boot_*.orig.tar.* | head -n 1)
  mkdir -p "$work/extract"
  tar -xf "$orig" -C "$work/extract" --wildcards '*/scripts/dtc/libfdt/*' '*/Licenses/*' 2>/dev/null || \
    tar -xf "$orig" -C "$work/extract" --wildcards '*/scripts/dtc/libfdt/*'
  src=$(find "$work/extract" -type d -path '*/scripts/dtc/libfdt' | head -n 1)
  [ -n "$src" ] || { echo "install-deps: libfdt not found in $orig" >&2; exit 1; }
  rm -rf "$TOVAK_DEPS/libfdt"
  mkdir -p "$TOVAK_DEPS/libfdt"
  cp -r "$src"/. "$TOVAK_DEPS/libfdt/"
  # The project supplies its own freestanding environment header; the loader's copy must not shadow it.
  rm -f "$TOVAK_DEPS/libfdt/libfdt_env.h" "$TOVAK_DEPS/libfdt/Makefile.libfdt"
  basename "$dsc" > "$TOVAK_DEPS/libfdt/.source"
  touch "$TOVAK_DEPS/libfdt/.complete"
  echo "install-deps: libfdt from $(cat "$TOVAK_DEPS/libfdt/.source")"
fi
