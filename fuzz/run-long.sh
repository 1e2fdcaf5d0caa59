#!/usr/bin/env bash
# Long fuzz runs of the outside-input targets, all at once, each in libFuzzer's fork mode: FUZZ_WORKERS
# processes per target (default 2; handover_tree, whose every run builds a 2 MiB tree, three times as many) for
# FUZZ_SECONDS (default 1800) on a corpus kept in corpus-long-KIND, seeded from SEEDS/KIND (KIND: the binary's
# name without "_fuzz"). Each target's output goes to long-KIND.log; an input it keeps is KIND-crash-*,
# KIND-timeout-* or KIND-oom-* in the working directory, and a crash fails the run. Prints one line per target:
# its executions and the inputs it kept of each kind.
# Usage: run-long.sh SEEDS BINARY... [-- libFuzzer flags...]
set -uo pipefail
seeds=$1
shift
binaries=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do binaries+=("$1"); shift; done
[ $# -gt 0 ] && shift

stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT
pids=()
for binary in "${binaries[@]}"; do
  kind=$(basename "$binary" _fuzz)
  workers=${FUZZ_WORKERS:-2}
  [ "$kind" = handover_tree ] && workers=$((3 * workers))
  mkdir -p "corpus-long-$kind"
  "$binary" -fork="$workers" -max_total_time="${FUZZ_SECONDS:-1800}" -artifact_prefix="$kind-" "$@" "corpus-long-$kind" \
    "$seeds/$kind" > "long-$kind.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!binaries[@]}"; do
  wait "${pids[$i]}"
  rc=$?
  kind=$(basename "${binaries[$i]}" _fuzz)
  # Fork mode's progress lines read "#EXECUTIONS: cov: ..."; the inputs the run kept are counted from its
  # files (the progress line that would count a crash is not printed once the run stops at it).
  last=$(grep -E '^#[0-9]+: ' "long-$kind.log" | tail -1)
  executions=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  kept() { find . -maxdepth 1 -name "$kind-$1-*" -newer "$stamp" | wc -l; }
  printf '%-16s executions %12s   crashes %d  timeouts %d  out of memory %d   exit %d\n' "$kind" \
    "${executions:-?}" "$(kept crash)" "$(kept timeout)" "$(kept oom)" "$rc"
  [ "$rc" -eq 0 ] || status=1
done
exit $status
