#!/bin/bash
# The Windows program with its default configuration interface: the start
# menu opens, a helper presses "Start", and SeaBIOS runs in the window until
# the text-snapshot check ends the run (exit code 101).
#   start_menu_run.sh wine-run tamvu.exe dialog_press.exe config-file
run="$1" exe="$2" press="$3" rc="$4"
rm -f window.log
"$run" "$exe" -f "$rc" </dev/null >stdout.txt 2>stderr.txt &
pid=$!
if ! "$run" "$press" "Tamvu Start Menu" 1 30; then
  echo "start_menu_run: the start menu did not open" >&2
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exit 1
fi
wait "$pid"
code=$?
if [ "$code" -ne 101 ] || ! grep -q "Test Passed" stderr.txt; then
  echo "start_menu_run: exit code $code" >&2
  cat stderr.txt >&2
  exit 1
fi
