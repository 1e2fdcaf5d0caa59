#!/usr/bin/env bash
# `make image` as a user runs it, in a build folder of this test's own (ROOT, kept between runs as a user's
# build/ is), whose target/ is this target build:
#   - kernels and outputs with spaces, quotes, `$`, `;`, `*` and non-ASCII letters in their paths give the image
#     that this build makes from the same kernel; only IMAGE changes in its folder (the kernel, and the map of
#     the kernel's own build at IMAGE.map, stay as they were; a kernel named IMAGE.map too);
#   - a failed build step and an interruption (INT, TERM) leave every file as it was, IMAGE included, with no
#     temporary file and no folder made for IMAGE; the next call builds from that state; the link map and the
#     ELF are in the build folder;
#   - two calls at once for different outputs each give their own image;
#   - nothing outside the build folder and IMAGE's folder is written, and the target build is untouched: the
#     same CMakeCache.txt and build.ninja, and every file it has built as it was.
#   user-image.sh SOURCE_DIR ROOT TARGET_BUILD IMGCHECK SMALL_KERNEL SMALL_IMAGE LARGE_KERNEL LARGE_IMAGE
set -uo pipefail
src=$1 root=$2 target=$3 imgcheck=$4 small_kernel=$5 small_image=$6 large_kernel=$7 large_image=$8
export LC_ALL=C
unset MAKEFLAGS MFLAGS MAKELEVEL  # a make of its own, not a part of the make that runs the tests
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$root"
ln -sfn "$target" "$root/target"
failures=0
failed() { echo "user-image: $1" >&2; failures=$((failures + 1)); }
make_image() { make -s -C "$src" image BUILD="$root" KERNEL="$1" IMAGE="$2"; }

touch "$dir/stamp"
cp "$target/CMakeCache.txt" "$dir/CMakeCache.before"
cp "$target/build.ninja" "$dir/build.ninja.before"
# What the target build has built: every output ninja knows there, with its size and time.
built() {
  ninja -C "$target" -t targets all | sed 's/: [^:]*$//' |
    (cd "$target" && xargs -d '\n' stat -c '%n %s %y' 2>/dev/null) | sort
}
built > "$dir/built.before"

# Special paths: the kernel and IMAGE in a folder with such a name, each row a kernel name and an image name.
d="$dir/k é;'\"\$*  x"
mkdir "$d"
echo "the kernel build's own map" > "$d/kernel ;\$*.map"
echo "the user's old image" > "$d/kernel ;\$*"
for row in "kernel ;\$*.bin|kernel ;\$*" "vmlinux 'é\".map|vmlinux 'é\""; do
  IFS='|' read -r kernel image <<< "$row"
  cp "$small_kernel" "$d/$kernel"
  rm -rf "$dir/expected" && cp -a "$d" "$dir/expected" && cp "$small_image" "$dir/expected/$image"
  if ! make_image "$d/$kernel" "$d/$image" > "$dir/out" 2>&1 || ! diff -r "$d" "$dir/expected" >> "$dir/out"; then
    failed "KERNEL='$d/$kernel' IMAGE='$d/$image': not this build's image beside untouched files: $(cat "$dir/out")"
  fi
done

# A failed build step and interruptions, made by an xz that fails, or that first sends the signal to
# make-image.sh (as ^C or kill would); the kernel differs from the last one built, so that xz runs each time.
mkdir "$dir/fake-bin"
cat > "$dir/fake-bin/xz" <<'EOF'
#!/usr/bin/env bash
if [ "$FAKE_XZ" != fail ]; then
  p=$PPID
  until [ "$p" -le 1 ] || tr '\0' ' ' < "/proc/$p/cmdline" | grep -q 'scripts/make-image\.sh'; do
    p=$(sed 's/.*) //' "/proc/$p/stat" | cut -d' ' -f2)
  done
  kill -"$FAKE_XZ" "$p"
fi
echo "xz: failing as the test asks" >&2
exit 1
EOF
chmod +x "$dir/fake-bin/xz"
{ cat "$small_kernel"; printf 'tail'; } > "$dir/other-kernel"
f="$dir/faults"
mkdir "$f"
echo "the user's old image" > "$f/user ;\$*.img"
for row in "fail|$f/user ;\$*.img|building the image failed" "fail|$f/new é/new/user.img|building the image failed" \
           "INT|$f/user ;\$*.img|interrupted" "TERM|$f/user ;\$*.img|terminated"; do
  IFS='|' read -r fault image want <<< "$row"
  want="make image: $want; $image is as it was"
  rm -rf "$dir/expected" && cp -a "$f" "$dir/expected"
  PATH="$dir/fake-bin:$PATH" FAKE_XZ=$fault make_image "$dir/other-kernel" "$image" > "$dir/out" 2>&1
  status=$?
  if [ $status -eq 0 ] || ! grep -qFx -- "$want" "$dir/out" || ! diff -r "$f" "$dir/expected" >> "$dir/out"; then
    failed "$fault in the build step, IMAGE='$image': status $status, expected '$want' and every file as it" \
           "was: $(cat "$dir/out")"
  fi
done
if ! make_image "$dir/other-kernel" "$f/user ;\$*.img" > "$dir/out" 2>&1 ||
   ! "$imgcheck" "$f/user ;\$*.img" >> "$dir/out" 2>&1; then
  failed "the call after the faults made no sound image: $(cat "$dir/out")"
fi
# Its link map and ELF are in the build folder, where the README says.
for side in user_image.img.map user_image.elf; do
  [ "$root/image/image/$side" -nt "$dir/stamp" ] || failed "no new $side in $root/image/image"
done

# Two calls at once, each with a kernel other than the last one built.
mkdir "$dir/two"
make_image "$small_kernel" "$dir/two/small.img" > "$dir/two-small.out" 2>&1 & small=$!
make_image "$large_kernel" "$dir/two/large.img" > "$dir/two-large.out" 2>&1 & large=$!
wait $small; s1=$?
wait $large; s2=$?
if [ $s1 -ne 0 ] || [ $s2 -ne 0 ] || ! cmp -s "$dir/two/small.img" "$small_image" ||
   ! cmp -s "$dir/two/large.img" "$large_image"; then
  failed "two calls at once: status $s1 and $s2: $(cat "$dir/two-small.out" "$dir/two-large.out")"
fi

# Nothing written outside the build folders and the folders above; the target build as it was.
written=$(find "$src" \( -path "$src/.git" -o -path "$src/build" -o -path "$target" -o -path "$root" \) -prune -o \
  -newer "$dir/stamp" -print)
[ -z "$written" ] || failed "make image wrote outside its build folder and IMAGE: $written"
built > "$dir/built.after"
if ! cmp -s "$target/CMakeCache.txt" "$dir/CMakeCache.before" ||
   ! cmp -s "$target/build.ninja" "$dir/build.ninja.before" || ! cmp -s "$dir/built.before" "$dir/built.after"; then
  failed "the target build changed: $(diff "$dir/CMakeCache.before" "$target/CMakeCache.txt"
                                      diff "$dir/built.before" "$dir/built.after")"
fi
[ "$failures" -eq 0 ] && echo "user-image: ok"
exit $((failures > 0))
