#!/usr/bin/env bash
# make check LABEL=<name>: check-label.sh against three small CTest trees (host, native, target) whose tests
# carry labels; a label of any one build passes without a word, a name no build has (also a part of a label,
# which CTest's pattern would match) fails with the labels of all three. The Makefile runs the check before
# its first ctest, with the label given.
#   check-label-test.sh SOURCE_DIR
set -uo pipefail
src=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for build in "host:classic decoder" "native:decoder fuzz" "target:uefi classic"; do
  kind=${build%%:*}
  mkdir -p "$dir/build/$kind"
  n=0
  for label in ${build#*:}; do
    n=$((n + 1))
    printf 'add_test(t%s true)\nset_tests_properties(t%s PROPERTIES LABELS "%s")\n' "$n" "$n" "$label" \
      >> "$dir/build/$kind/CTestTestfile.cmake"
  done
done
failures=0
labels="classic, decoder, fuzz, uefi"
# label, expected status, expected message
cases=(
  "fuzz|0|"
  "classic|0|"
  "decodr|1|check: no test has the label 'decodr'; the labels are: $labels"
  "decod|1|check: no test has the label 'decod'; the labels are: $labels"
)
for case in "${cases[@]}"; do
  IFS='|' read -r label want_status want <<< "$case"
  msg=$(bash "$src/scripts/check-label.sh" "$dir/build" "$label" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || [ "$msg" != "$want" ]; then
    echo "check-label-test: label '$label': status $status, message '$msg'; expected $want_status, '$want'" >&2
    failures=$((failures + 1))
  fi
done

# The Makefile's check: the label check with the given name, as one shell word whatever it holds, comes before
# the first ctest, and each ctest runs that whole label only (make -n only prints; run from make check, it must
# not take the outer make's flags and variables).
for label in "decodr|'decodr'" "it's \$x|'it'\\''s \$x'"; do
  IFS='|' read -r name word <<< "$label"
  plan=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n -C "$src" --no-print-directory check BUILD="$dir/build" \
    LABEL="$name" 2>&1)
  check_line=$(grep -n -x -F "bash scripts/check-label.sh $dir/build $word" <<< "$plan" | head -1 | cut -d: -f1)
  ctest_line=$(grep -n '^ctest ' <<< "$plan" | head -1 | cut -d: -f1)
  anchored=$(grep '^ctest ' <<< "$plan" | grep -c -F -- "-L '^${word:1:-1}\$'")
  if [ -z "$check_line" ] || [ -z "$ctest_line" ] || [ "$check_line" -gt "$ctest_line" ] || [ "$anchored" -ne 3 ]; then
    echo "check-label-test: make check LABEL=\"$name\" does not run the label check with $word before ctest," \
         "and then the three ctest runs on that whole label:" >&2
    echo "$plan" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "check-label-test: ok"
exit $((failures > 0))
