#!/bin/bash
# Runs the Windows program on SeaBIOS in its window until the text-snapshot
# check has passed, then keeps a picture of the virtual screen with the
# window on it (window.xwd, an X window dump) in the working directory and
# ends the program.
#   window_screenshot.sh wine-run tamvu.exe config-file
run="$1" exe="$2" rc="$3"
rm -f window.log window.xwd
"$run" "$exe" -q -f "$rc" </dev/null >stdout.txt 2>stderr.txt &
pid=$!
for _ in $(seq 600); do
  grep -q "Test Passed" window.log 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
status=1
if grep -q "Test Passed" window.log 2>/dev/null; then
  # The window paints at the next flush after the check.
  sleep 1
  # The root window: wine's own X window for the frame holds no pixels.
  xwd -silent -root -out window.xwd
  size=$(stat -c %s window.xwd 2>/dev/null || echo 0)
  # 720 x 400 pixels of text at least three bytes each.
  if [ "$size" -gt 864000 ]; then
    status=0
  else
    echo "window_screenshot: no picture of the window ($size bytes)" >&2
  fi
else
  echo "window_screenshot: the text-snapshot check did not pass" >&2
  cat stderr.txt >&2
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
