# Shared by the guest builders (sourced, not run): the cache folder, Debian
# packages fetched once with apt-get download and unpacked there, and the
# up-to-date test that makes a second run cost nothing.
#
# TAMVU_GUESTS overrides the cache folder (default build/guests of the tree).

set -e
TAMVU_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
GUESTS_SCRIPTS=$TAMVU_ROOT/scripts/guests
GUESTS=${TAMVU_GUESTS:-$TAMVU_ROOT/build/guests}
DEBS=$GUESTS/debs
PKGS=$GUESTS/pkgs
mkdir -p "$GUESTS" "$DEBS" "$PKGS"

say() { echo "guests: $*" >&2; }
die() { echo "guests: $*" >&2; exit 1; }
# What a guest needs cannot be had here (no package source, no shared
# image): the guest tests skip with this exit code.
SKIP=77
unavailable() { echo "guests: skipped: $*" >&2; exit $SKIP; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# True when $1 exists and none of the other files is newer.
# (Helpers here name their variables with a leading underscore: sh has
# one scope.)
up_to_date() {
  _target=$1; shift
  [ -e "$_target" ] || return 1
  for _f in "$@"; do
    [ "$_f" -nt "$_target" ] && return 1
  done
  return 0
}

# Packages of another architecture need that architecture in dpkg and its
# package lists.
ensure_arch() {
  _arch=$1
  [ "$_arch" = "$(dpkg --print-architecture)" ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx "$_arch"; then
    say "enabling the $_arch architecture"
    as_root dpkg --add-architecture "$_arch"
    as_root apt-get update -qq || say "the package lists could not be refreshed"
  fi
}

apt_download() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$DEBS" && apt-get -qq -o APT::Sandbox::User=root download "$@")
  else
    (cd "$DEBS" && apt-get -qq download "$@")
  fi
}

# deb_file NAME[:ARCH]: the cached .deb of the package, downloaded once
# (the lists are refreshed once when the download fails).
deb_file() {
  _spec=$1
  _name=${_spec%%:*}
  _arch=$(dpkg --print-architecture)
  case $_spec in *:*) _arch=${_spec#*:} ;; esac
  for _f in "$DEBS/${_name}"_*_"$_arch".deb "$DEBS/${_name}"_*_all.deb; do
    [ -e "$_f" ] && { echo "$_f"; return 0; }
  done
  ensure_arch "$_arch"
  say "downloading $_spec"
  if ! apt_download "$_spec" >&2; then
    as_root apt-get update -qq || say "the package lists could not be refreshed"
    apt_download "$_spec" >&2 ||
      unavailable "cannot download the Debian package $_spec (no reachable package source)"
  fi
  for _f in "$DEBS/${_name}"_*_"$_arch".deb "$DEBS/${_name}"_*_all.deb; do
    [ -e "$_f" ] && { echo "$_f"; return 0; }
  done
  die "the download of $_spec left no package file"
}

# deb_root NAME[:ARCH]: the folder where the package is unpacked (once).
deb_root() {
  _deb=$(deb_file "$1")
  _dir=$PKGS/$(basename "$_deb" .deb)
  if [ ! -e "$_dir/.unpacked" ]; then
    rm -rf "$_dir"
    mkdir -p "$_dir"
    dpkg-deb -x "$_deb" "$_dir"
    touch "$_dir/.unpacked"
  fi
  echo "$_dir"
}

# The newest Debian i386 686 kernel package (the dependency of the
# linux-image-686 metapackage), as NAME:i386; a cached one is kept.
kernel_package() {
  for _f in "$DEBS"/linux-image-*-686_*_i386.deb; do
    [ -e "$_f" ] && { basename "$_f" | sed 's/_.*//; s/$/:i386/'; return 0; }
  done
  ensure_arch i386
  _dep=$(apt-cache depends linux-image-686:i386 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*-686\)\(:i386\)*$/\1/p' | head -n 1)
  [ -n "$_dep" ] || unavailable "apt knows no linux-image-686:i386 (no reachable package source?)"
  echo "$_dep:i386"
}

# Builds into a temporary name and renames at the end, so that a run cut
# short never leaves a product that looks finished.
tmp_for() { echo "$1.tmp.$$"; }

# One builder at a time per cache folder (ctest may start several); the
# builders that a builder runs share its lock.
lock_guests() {
  [ -n "$TAMVU_GUESTS_LOCKED" ] && return 0
  exec 9>"$GUESTS/.lock"
  flock 9
  export TAMVU_GUESTS_LOCKED=1
  # What a builder cut short left behind.
  rm -rf "$GUESTS"/*.tmp.* "$GUESTS"/*/*.tmp.*
}

# The kernel command line of the boot loaders' configurations: the kernel's
# console on COM1, then the words the caller gives (TAMVU_APPEND).
kernel_cmdline() {
  echo "console=ttyS0,115200 ${TAMVU_APPEND:-}"
}
