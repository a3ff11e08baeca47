#!/bin/bash
# Runs the endless sound ROM (roms/sb16_endless.asm) until a panic or the
# interrupt signal ends the program, then checks that the card's VOC and
# MIDI files were finished on the way out (check_sound_files.cmake).
#   run_ending.sh tamvu config-file voc mid panic|report|signal message cmake check-arguments...
# "signal" sends SIGINT once the guest says it is playing; every way the
# program must end with exit code 1 and the panic message on standard error.
program="$1" rc="$2" voc="$3" mid="$4" ending="$5" message="$6" cmake="$7"
shift 7
out="$rc.stdout" err="$rc.stderr"
rm -f "$voc" "$mid" "$out" "$err"
"$program" -qf "$rc" </dev/null >"$out" 2>"$err" &
pid=$!
fail() {
  echo "run_ending: $*" >&2
  echo "--- stdout" >&2; cat "$out" >&2
  echo "--- stderr" >&2; cat "$err" >&2
  exit 1
}
if [ "$ending" = signal ]; then
  for _ in $(seq 600); do
    grep -q PLAYING "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q PLAYING "$out"; then
    kill "$pid" 2>/dev/null
    wait "$pid"
    fail "the guest did not start playing"
  fi
  # The guest is inside its next block now, half a second of guest time.
  kill -INT "$pid" || fail "the program was gone before the signal"
fi
wait "$pid"
code=$?
[ "$code" -eq 1 ] || fail "exit code $code, not 1"
grep -qF "$message" "$err" || fail "standard error does not say '$message'"
# Under "report" the panic only goes to the log: the guest goes on and
# ends the run through the shutdown port, itself a fatal panic.
if [ "$ending" = report ]; then
  grep -q "still running" "$out" || fail "the guest did not run on after the reported panic"
elif grep -q "still running" "$out"; then
  fail "the guest ran on after the panic"
fi
exec "$cmake" -DWAVE="$voc" -DMIDI="$mid" "$@" -P "$(dirname "$0")/check_sound_files.cmake"
