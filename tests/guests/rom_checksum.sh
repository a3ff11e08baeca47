#!/bin/sh
# rom_checksum.sh ROM: sets the last byte of an option ROM so that all its
# bytes add up to 0 (mod 256), as firmware checks before it runs a ROM.
set -e
rom=$1
size=$(wc -c <"$rom")
sum=$(head -c $((size - 1)) "$rom" | od -An -tu1 -v | awk '{for (i = 1; i <= NF; i++) s += $i} END {print (256 - s % 256) % 256}')
printf "$(printf '\\%03o' "$sum")" | dd of="$rom" bs=1 seek=$((size - 1)) conv=notrunc status=none
