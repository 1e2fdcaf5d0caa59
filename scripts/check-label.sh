#!/usr/bin/env bash
# make check LABEL=<name>: the name must label at least one test of the three builds (host, native, target); one
# that labels none is refused, with the labels there are, so that a typo does not run nothing and pass.
#   check-label.sh BUILD_DIR LABEL
set -euo pipefail
build=$1 label=$2
labels=()
for kind in host native target; do
  if ! out=$(ctest --test-dir "$build/$kind" --print-labels 2>&1); then
    echo "check: cannot list the test labels of $build/$kind: $out" >&2
    exit 1
  fi
  # The labels follow the line "All Labels:", indented.
  mapfile -t -O "${#labels[@]}" labels < <(sed -n '/^All Labels:/,$s/^  \(.\)/\1/p' <<< "$out")
done
mapfile -t labels < <(printf '%s\n' "${labels[@]}" | sed '/^$/d' | sort -u)
for known in "${labels[@]}"; do
  [ "$known" = "$label" ] && exit 0
done
printf -v list '%s, ' "${labels[@]}"
echo "check: no test has the label '$label'; the labels are: ${list%, }" >&2
exit 1
