#!/usr/bin/env bash
# make image KERNEL=<raw kernel binary> IMAGE=<output>: a boot image from any kernel binary.
#   make-image.sh KERNEL IMAGE BUILD_DIR [CMAKE_ARGS...]
#
# Refused before anything is written: a kernel that image/pack-payload.sh refuses (missing or empty, larger than
# the kernel size limit, an ELF file, a boot image), an IMAGE that names the kernel's own file (the same path, a
# symbolic or a hard link), an IMAGE that is a folder or ends in '/', and an IMAGE whose folder cannot be made or
# written.
#
# The image is built in BUILD_DIR, a target build of its own (configured with CMAKE_ARGS and
# -DTOVAK_USER_IMAGE=ON) that holds a copy of the kernel, so that no path of the user's reaches CMake or ninja
# and the project's own builds are never touched. Its link map and ELF stay there (image/user_image.img.map,
# image/user_image.elf). One call at a time uses it (a lock). The checked image is copied to a temporary file
# beside IMAGE and renamed over IMAGE: on a failure or an interruption IMAGE and every other file are left as
# they were, and the temporary file and any folder made for IMAGE are removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kernel=${1:-} image=${2:-} build=${3:-}
shift 3 || true

fail() { echo "make image: $1" >&2; exit 1; }
# The reason at the end of a tool's message ("mkdir: cannot create directory '...': Not a directory").
cause() { printf '%s' "${1##*: }"; }

[ -n "$image" ] || fail "name the output: make image KERNEL=<raw kernel binary> IMAGE=<output file>"
[ -n "$build" ] || fail "no build folder given"
if [ "$kernel" -ef "$image" ]; then
  fail "IMAGE '$image' is the kernel '$kernel' itself (the same file): name another file for the image"
fi
bash "$root/image/pack-payload.sh" --check "$kernel" || exit 1
if [ -d "$image" ]; then
  fail "IMAGE '$image' is a folder: name the image file"
fi
case $image in */) fail "IMAGE '$image' ends in '/', so it names a folder: name the image file" ;; esac

case $image in /*) out=$image ;; *) out=$PWD/$image ;; esac
case $kernel in /*) ;; *) kernel=$PWD/$kernel ;; esac
case $build in /*) ;; *) build=$PWD/$build ;; esac
folder=$(dirname -- "$out")

# From here on, what this call made is removed unless the image took IMAGE's place.
tmp= made= done=0
cleanup() {
  [ "$done" -eq 1 ] && return
  [ -n "$tmp" ] && rm -f -- "$tmp"
  if [ -n "$made" ]; then  # the folders made for IMAGE, innermost first, up to the first one made
    local d=$folder
    while :; do
      rmdir -- "$d" 2>/dev/null || true
      [ "$d" = "$made" ] && break
      d=$(dirname -- "$d")
    done
  fi
}
trap cleanup EXIT
trap 'echo "make image: interrupted; $image is as it was" >&2; exit 130' INT
trap 'echo "make image: terminated; $image is as it was" >&2; exit 143' TERM

if [ ! -d "$folder" ]; then
  made=$folder
  while [ ! -e "$(dirname -- "$made")" ]; do made=$(dirname -- "$made"); done
  msg=$(mkdir -p -- "$folder" 2>&1) || fail "cannot make the folder '$folder' for IMAGE '$image': $(cause "$msg")"
fi
tmp=$(mktemp -- "$out.XXXXXX" 2>&1) || {
  msg=$tmp tmp=
  fail "cannot write in the folder '$folder' of IMAGE '$image': $(cause "$msg")"
}

mkdir -p -- "$build"
exec 9>"$build/.make-image.lock"
flock 9
cd "$root"
if ! msg=$(cmake -S . -B "$build" "$@" -DTOVAK_USER_IMAGE=ON 2>&1); then
  echo "$msg" >&2
  fail "configuring the image build $build failed; $image is as it was"
fi
# The build's copy of the kernel (image/CMakeLists.txt), replaced only when the kernel differs from it.
copy=$build/image/user_image.kernel
cmp -s -- "$kernel" "$copy" || cp -- "$kernel" "$copy"
cmake --build "$build" --target user_image || fail "building the image failed; $image is as it was"

cp -- "$build/image/user_image.img" "$tmp"
chmod "$(printf '%o' $((0666 & ~$(umask))))" "$tmp"
mv -f -- "$tmp" "$out"
done=1
echo "make image: wrote $image"
