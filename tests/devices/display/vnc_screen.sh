#!/bin/sh
# The README's default machine (scripts/linux.tamvurc) with the RFB
# front-end, booting a floppy instead of its disk: its screen is watched
# with Debian's xtightvncviewer under Xvfb, the viewer's window is dumped
# and compared with the machine's own screen (screen_check). The screenshot
# stays in WORK (screen.xwd).
# With SNAPSHOT (a text screen's expected text snapshot) the machine's text
# snapshot check must pass with it, and the viewer must show that text.
# usage: vnc_screen.sh PROGRAM CHECK WORK IMAGE text|bands MACHINE_RC [SNAPSHOT]
# Exits 77 (skipped) when Xvfb, the viewer or xwd is missing.
set -u
program=$1 check=$2 work=$3 image=$4 kind=$5 machine=$6 snapshot=${7:-}
for tool in xvfb-run xtightvncviewer xwd; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "vnc_screen: no $tool here (scripts/setup installs it)"
    exit 77
  fi
done
if [ -z "${VNC_SCREEN_INNER:-}" ]; then
  VNC_SCREEN_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" sh "$0" "$@"
fi
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
# The machine's disk stays blank here: the floppy boots first.
TAMVU_GUESTS=$work
export TAMVU_GUESTS
truncate -s 32M linux-disk.img
set -- "floppya: 1_44=\"$image\", status=inserted" "boot: floppy" \
  'display_library: rfb, options="timeout=60"' "port_e9_hack: enabled=1"
# The check compares the machine's snapshot with snapchk.txt in its folder
# each second; a pass is logged and the run goes on.
[ -n "$snapshot" ] && cp "$snapshot" snapchk.txt &&
  set -- "$@" "text_snapshot_check: enabled=1" "pass: action=report"
"$program" -q -f "$machine" "$@" > report.txt 2> program.err < /dev/null &
emulator=$!
viewer=
finish() {
  [ -n "$viewer" ] && kill "$viewer" 2>/dev/null
  kill "$emulator" 2>/dev/null
  wait 2>/dev/null
}
trap finish EXIT
port=
for i in $(seq 200); do
  port=$(sed -n 's/.*RFB server listening on .* port \([0-9]*\).*/\1/p' tamvu.log 2>/dev/null | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "vnc_screen: the RFB server did not start"
  tail -n 20 tamvu.log program.err
  exit 1
fi
xtightvncviewer -bgr233 -encodings raw -geometry +0+0 "127.0.0.1::$port" > viewer.log 2>&1 &
viewer=$!
for i in $(seq 900); do
  grep -q READY report.txt && break
  sleep 0.1
done
if ! grep -q READY report.txt; then
  echo "vnc_screen: the boot program did not finish"
  tail -c 2000 report.txt
  tail -n 20 tamvu.log program.err
  exit 1
fi
if [ -n "$snapshot" ]; then
  for i in $(seq 300); do
    grep -q '>>PASS<< Test Passed\.' tamvu.log && break
    sleep 0.1
  done
  if ! grep -q '>>PASS<< Test Passed\.' tamvu.log; then
    echo "vnc_screen: the machine's text snapshot is not $snapshot"
    tail -n 20 tamvu.log program.err
    exit 1
  fi
fi
args=screen.xwd
[ "$kind" = text ] && args="screen.xwd report.txt"
[ -n "$snapshot" ] && args="$args --snapshot snapchk.txt"
# A report that names the cursor (the screen SeaBIOS left): a picture in
# its shown phase, so that its place and lines are checked too.
[ "$kind" = text ] && tr -d '\000' < report.txt | grep -q '^CRTC ' && args="$args --cursor-shown"
# The viewer shows the last updates a little later, the cursor blinks: a
# few tries.
for i in $(seq 20); do
  sleep 0.5
  xwd -root -silent -out screen.xwd
  if "$check" "$kind" $args > check.txt; then
    cat check.txt
    exit 0
  fi
done
cat check.txt
tail -n 20 tamvu.log viewer.log
exit 1
