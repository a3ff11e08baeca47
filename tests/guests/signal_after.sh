#!/bin/sh
# signal_after.sh ARGUMENTS...: runs $TAMVU_PROGRAM with ARGUMENTS in this
# very process and sends it $TAMVU_SIGNAL once the file $TAMVU_WATCH holds
# the text $TAMVU_WATCH_TEXT: an emulator that crashes (ABRT) or is killed
# (KILL) while its guest runs, for the runner's own tests. The settings
# come from the environment because the runner puts its own options right
# after the program's name.
: "${TAMVU_PROGRAM:?}" "${TAMVU_SIGNAL:?}" "${TAMVU_WATCH:?}" "${TAMVU_WATCH_TEXT:?}"
# $$ is this shell's process, which exec turns into the emulator. The
# watcher gives up after a minute so that it never outlives a failed run.
(
  n=0
  until grep -qF "$TAMVU_WATCH_TEXT" "$TAMVU_WATCH" 2>/dev/null; do
    [ $n -lt 1200 ] || exit 1
    n=$((n + 1))
    sleep 0.05
  done
  kill -s "$TAMVU_SIGNAL" $$
) </dev/null >/dev/null 2>&1 &
exec "$TAMVU_PROGRAM" "$@"
