#!/usr/bin/env bash
# The kernels that an image cannot carry are refused with their message, and no payload is written: a missing
# kernel, an empty one, one a byte larger than KERNEL_SIZE_LIMIT, a linked kernel (ELF) and a boot image. `make
# image` (make-image.sh) refuses them the same way, and refuses an IMAGE that is the kernel's own file, a
# folder, or in a folder that cannot be made or written; every file stays as it was. A kernel of exactly that
# size is packed, and so is every raw binary that only begins like an ELF file or a boot image.
#   KERNEL_SIZE_LIMIT=<bytes> refusals.sh PACK_PAYLOAD_SH KERNEL_ELF BOOT_IMAGE RAW_KERNEL MAKE_IMAGE_SH
# (CTest gives KERNEL_SIZE_LIMIT the value of image/boot_image_format.h.)
set -uo pipefail
pack=$1 kernel_elf=$2 boot_image=$3 raw_kernel=$4 make_image=$5
limit=${KERNEL_SIZE_LIMIT:?KERNEL_SIZE_LIMIT is not set}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
: > "$dir/empty"
truncate -s $((limit + 1)) "$dir/too-large"
truncate -s "$limit" "$dir/largest"
failures=0

refuse() {  # kernel, expected message
  local msg status
  msg=$(bash "$pack" "$1" "$dir/out" 2>&1)
  status=$?
  if [ "$status" -ne 1 ] || [ "$msg" != "$2" ] || ls "$dir"/out* >/dev/null 2>&1; then
    echo "refusals: $1: status $status, message '$msg', expected '$2' and no output" >&2
    failures=$((failures + 1))
  fi
}
refuse "$dir/missing" "image: kernel '$dir/missing' not found: give the raw kernel binary as KERNEL=<file>"
refuse "$dir/empty" "image: kernel '$dir/empty' is empty"
refuse "$dir/too-large" "image: kernel '$dir/too-large' is $((limit + 1)) bytes, more than the $limit bytes (32 MiB less 20 KiB) that the decoded kernel may occupy"
elf_refusal="image: kernel '$kernel_elf' is an ELF file, not a raw kernel binary: give the raw binary made from it (objcopy -O binary)"
image_refusal="image: kernel '$boot_image' is already a boot image, not a raw kernel binary: give the raw binary of the kernel it was made from (objcopy -O binary)"
refuse "$kernel_elf" "$elf_refusal"
refuse "$boot_image" "$image_refusal"

# make image: the kernel refusals in the same words, and the outputs refused before anything is built. Each
# leaves every file as it was (the user's file at IMAGE, the kernel) and makes no build folder.
user_file="$dir/user's ;\$*é.img"
cp "$raw_kernel" "$dir/kernel.bin"
ln -s kernel.bin "$dir/kernel-link"
ln "$dir/kernel.bin" "$dir/kernel-hard"
mkdir "$dir/a-folder"
: > "$dir/plain"
same="is the kernel '$dir/kernel.bin' itself (the same file): name another file for the image"
# A message "=" is the words of pack-payload.sh's own refusal of that kernel, checked above.
make_image_cases=(
  "$dir/missing|$user_file|="
  "$dir/no such;\$*'\"é.bin|$user_file|="
  "$dir/empty|$user_file|="
  "$dir/too-large|$user_file|="
  "$kernel_elf|$user_file|="
  "$boot_image|$user_file|="
  "$dir/kernel.bin|$dir/kernel.bin|make image: IMAGE '$dir/kernel.bin' $same"
  "$dir/kernel.bin|$dir/kernel-link|make image: IMAGE '$dir/kernel-link' $same"
  "$dir/kernel.bin|$dir/kernel-hard|make image: IMAGE '$dir/kernel-hard' $same"
  "$dir/kernel.bin|$dir/a-folder|make image: IMAGE '$dir/a-folder' is a folder: name the image file"
  "$dir/kernel.bin|$dir/new-folder/|make image: IMAGE '$dir/new-folder/' ends in '/', so it names a folder: name the image file"
  "$dir/kernel.bin|$dir/plain/sub/out.img|make image: cannot make the folder '$dir/plain/sub' for IMAGE '$dir/plain/sub/out.img': Not a directory"
  # procfs takes no new file, not even from root.
  "$dir/kernel.bin|/proc/tovak-user.img|make image: cannot write in the folder '/proc' of IMAGE '/proc/tovak-user.img': No such file or directory"
)
listing() { find "$dir" -printf '%p|%y|%s|%T@|%i|%l\n' | sort; }
for case in "${make_image_cases[@]}"; do
  IFS='|' read -r kernel image want <<< "$case"
  [ "$want" = "=" ] && want=$(bash "$pack" --check "$kernel" 2>&1)
  echo keep > "$user_file"
  before=$(listing)
  msg=$(LC_ALL=C bash "$make_image" "$kernel" "$image" "$dir/no-build" 2>&1)
  status=$?
  if [ "$status" -ne 1 ] || [ "$msg" != "$want" ] || [ "$(listing)" != "$before" ] ||
     [ "$(cat "$user_file")" != keep ] || ! cmp -s "$dir/kernel.bin" "$raw_kernel"; then
    echo "refusals: make image KERNEL='$kernel' IMAGE='$image': status $status, message '$msg', expected" \
         "'$want' and every file as it was" >&2
    diff <(echo "$before") <(listing) >&2
    failures=$((failures + 1))
  fi
done

# Raw binaries that begin like an ELF file or a boot image, but not with all of what identifies one, are packed.
accept() {  # name, file
  if ! bash "$pack" "$2" "$dir/accepted.payload" 2>"$dir/msg" || [ ! -s "$dir/accepted.payload" ]; then
    echo "refusals: $1 was not packed: $(cat "$dir/msg")" >&2
    failures=$((failures + 1))
  fi
  rm -f "$dir/accepted.payload"
}
elf_like() {  # class, byte order, version: the kernel ELF's first 64 bytes with these identification bytes
  head -c 64 "$kernel_elf" > "$dir/elf-like"
  printf "\\x$1\\x$2\\x$3" | dd of="$dir/elf-like" bs=1 seek=4 conv=notrunc status=none
}
accept "the raw kernel" "$raw_kernel"
printf '\x7fEL' > "$dir/short"; accept "three bytes of the ELF magic" "$dir/short"
elf_like 00 01 01; accept "the ELF magic with class 0" "$dir/elf-like"
elf_like 01 03 01; accept "the ELF magic with byte order 3" "$dir/elf-like"
elf_like 01 01 00; accept "the ELF magic with version 0" "$dir/elf-like"
for cut in 0x24 0x30 0x34 0x40; do  # the boot image's first 4 KiB with one identifying word changed
  head -c 4096 "$boot_image" > "$dir/image-like"
  printf '\x00' | dd of="$dir/image-like" bs=1 seek=$((cut)) conv=notrunc status=none
  accept "a boot image header without its word at $cut" "$dir/image-like"
done

if ! bash "$pack" "$dir/largest" "$dir/largest.payload" ||
   [ "$(tail -c 4 "$dir/largest.payload" | od -An -tu4 | tr -d ' ')" != "$limit" ] ||
   ! head -c 6 "$dir/largest.payload" | cmp -s - <(printf '\xfd7zXZ\0'); then
  echo "refusals: a kernel of exactly $limit bytes was not packed with its size word" >&2
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "refusals: ok"
exit $((failures > 0))
