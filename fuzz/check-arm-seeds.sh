#!/usr/bin/env bash
# The decoder fuzzer's ARM seeds hold ARM code, as make-seeds.sh says: each decodes (with xz) to 500 pairs of
# little-endian words, a BL instruction (top byte 0xEB) and the no-op 0xE1A00000.
#   check-arm-seeds.sh SEED_DIR
set -uo pipefail
seeds=("$1"/seed-*-arm.xz)
if [ ! -f "${seeds[0]}" ]; then
  echo "check-arm-seeds: no ARM seed (seed-*-arm.xz) in $1" >&2
  exit 1
fi
failures=0
for seed in "${seeds[@]}"; do
  words=$(xz -dc -- "$seed" | od -An -v -tx4 | tr -s ' ' '\n' | sed '/^$/d')
  count=$(wc -l <<< "$words")
  bl=$(sed -n '1~2p' <<< "$words" | grep -c '^eb')
  nop=$(sed -n '2~2p' <<< "$words" | grep -c '^e1a00000$')
  if [ "$count" -ne 1000 ] || [ "$bl" -ne 500 ] || [ "$nop" -ne 500 ]; then
    echo "check-arm-seeds: $seed decodes to $count words, $bl BL words and $nop no-ops where 1000, 500 and 500" \
         "were expected; its first words: $(head -4 <<< "$words" | tr '\n' ' ')" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "check-arm-seeds: ${#seeds[@]} ARM seeds, each 500 BL words between no-ops"
exit $((failures > 0))
