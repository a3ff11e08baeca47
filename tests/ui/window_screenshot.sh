#!/bin/bash
# Runs the Windows program in its window on SeaBIOS, which boots a floppy
# program that reports the screen SeaBIOS left (cursor registers,
# characters, attributes, font, DAC and palette registers) on port 0xE9 and
# keeps it shown, the cursor blinking as SeaBIOS left it. Once
# the text-snapshot check has passed and the report is out, a picture of
# the virtual screen with the window on it (window.xwd, an X window dump)
# is kept in the working directory and compared cell by cell with the
# report and the snapshot (screen_check, under wine too), then the program
# ends.
#   window_screenshot.sh wine-run tamvu.exe screen_check.exe config-file floppy
run="$1" exe="$2" check="$3" rc="$4" floppy="$5"
rm -f window.log window.xwd report.txt check.txt
"$run" "$exe" -q -f "$rc" "floppya: 1_44=\"$floppy\", status=inserted" "boot: floppy" \
  "port_e9_hack: enabled=1" </dev/null >report.txt 2>stderr.txt &
pid=$!
ready() { grep -q "Test Passed" window.log 2>/dev/null && grep -q READY report.txt; }
for _ in $(seq 600); do
  ready && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
status=1
if ready; then
  # The window paints at a flush after the report, and the cursor blinks:
  # a few tries for a picture with the cursor shown.
  for _ in $(seq 10); do
    sleep 0.5
    # The root window: wine's own X window for the frame holds no pixels.
    xwd -silent -root -out window.xwd
    if "$run" "$check" text window.xwd report.txt --find --adapter-palette --exact \
        --snapshot snapchk.txt --cursor-shown >check.txt 2>&1; then
      status=0
      break
    fi
  done
  cat check.txt
else
  echo "window_screenshot: the text-snapshot check did not pass or no report came" >&2
  tail -c 2000 report.txt >&2
  cat stderr.txt >&2
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
