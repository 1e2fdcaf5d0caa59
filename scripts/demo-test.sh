#!/usr/bin/env bash
# make demo's verdicts: demo.sh against a stand-in qemu-system-arm (first on PATH) that acts out one outcome per
# road. Every case runs both roads; a failed road makes the demo end with status 1 and one line per failed road
# that names it and the cause. The stand-in ends with status 124 where the real QEMU would be stopped by
# `timeout`, which reports a timeout with that status.
#   demo-test.sh DEMO_SH
set -uo pipefail
demo=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/bin" "$dir/build/target/tests/qemu"
: > "$dir/build/target/tests/qemu/image_large_test_build.bin"

# The stand-in: the UEFI road is the run with a pflash drive; its report goes to the chardev's file, the classic
# road's to standard output. FAKE_CLASSIC and FAKE_UEFI say how each ends: ok, fault, silent (status 0, no
# verdict), status1 (QEMU's own error) or timeout.
cat > "$dir/bin/qemu-system-arm" <<'FAKE'
#!/usr/bin/env bash
road=classic report=
for arg in "$@"; do
  case $arg in
    if=pflash*) road=uefi ;;
    file,id=report,path=*) report=${arg#file,id=report,path=} ;;
  esac
done
echo "$road" >> "$FAKE_RUNS"
[ "$road" = uefi ] && outcome=$FAKE_UEFI || outcome=$FAKE_CLASSIC
say() { if [ -n "$report" ]; then printf "$1" >> "$report"; else printf "$1"; fi; }
case $outcome in
  ok) say 'kernel=tovak-test-kernel\r\nend=ok\r\n'; exit 0 ;;
  fault) say 'kernel=tovak-test-kernel\nchecksum=bad\nend=fault\n'; exit 1 ;;
  silent) exit 0 ;;
  status1) echo "qemu-system-arm: could not load kernel" >&2; exit 1 ;;
  timeout) exit 124 ;;
esac
FAKE
chmod +x "$dir/bin/qemu-system-arm"

failures=0
# classic outcome, UEFI outcome, expected status, expected "demo:" lines on standard error (joined by |)
cases=(
  "ok|ok|0|"
  "timeout|ok|1|demo: the classic road failed: timed out after 60 s"
  "ok|status1|1|demo: the UEFI road failed: QEMU ended with status 1 before the test kernel's verdict"
  "silent|ok|1|demo: the classic road failed: QEMU ended with status 0 before the test kernel's verdict"
  "fault|timeout|1|demo: the classic road failed: the test kernel's verdict is end=fault (QEMU's status 1)|demo: the UEFI road failed: timed out after 60 s"
  "ok|fault|1|demo: the UEFI road failed: the test kernel's verdict is end=fault (QEMU's status 1)"
)
for case in "${cases[@]}"; do
  IFS='|' read -r classic uefi want_status want <<< "$case"
  want=${want//|/$'\n'}
  rm -f "$dir/runs"
  PATH="$dir/bin:$PATH" FAKE_RUNS="$dir/runs" FAKE_CLASSIC=$classic FAKE_UEFI=$uefi \
    bash "$demo" "$dir/build" > "$dir/out" 2> "$dir/err"
  status=$?
  said=$(grep '^demo:' "$dir/err")
  runs=$(tr '\n' ' ' < "$dir/runs" 2>/dev/null)
  shown=$(grep -c '^kernel=tovak-test-kernel' "$dir/out")
  want_shown=$(printf '%s\n' "$classic" "$uefi" | grep -cx 'ok\|fault')
  if [ "$status" -ne "$want_status" ] || [ "$said" != "$want" ] || [ "$runs" != "classic uefi " ] ||
     [ "$shown" -ne "$want_shown" ]; then
    echo "demo-test: classic $classic, UEFI $uefi: status $status, roads run '$runs', $shown reports shown," \
         "errors '$said'; expected $want_status, 'classic uefi ', $want_shown, '$want'" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "demo-test: ok"
exit $((failures > 0))
