# Minimal Debian roots made with debootstrap, and throwaway copies of them in
# which commands run with chroot. Sourced by tools/fresh-check.sh,
# tools/flavours/run.sh, tools/setup.sh and tools/test-in-root.sh; needs root
# (debootstrap, chroot and mount).
#
# A base root is built once per name and kept under $QUILLMARSH_ROOTS; every
# run works on a copy, unmounted and removed when the calling script exits.

QUILLMARSH_ROOTS=${QUILLMARSH_ROOTS:-/var/cache/quillmarsh/roots}
QUILLMARSH_PROJECT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

require_root_user() {
  [ "$(id -u)" -eq 0 ] || { echo "$1: needs root (debootstrap, chroot and mount)" >&2; exit 1; }
}

# The first Debian archive that this machine's own apt sources name.
debian_archive() {
  local sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  local existing=() file
  for file in "${sources[@]}"; do [ -f "$file" ] && existing+=("$file"); done
  cat "${existing[@]}" |
    awk '/^deb / && $0 ~ /\/debian\/? / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }
         /^URIs:/ && $2 ~ /\/debian\/?$/ { print $2; exit }'
}

# Lets a root reach the archive and the registries the way this machine does,
# through its name servers and its CA bundle. The root's hosts file names
# localhost only, as a new Debian system's or a container's does, and not
# this machine's host name.
copy_network_setup() {
  local target=$1
  cp --remove-destination /etc/resolv.conf "$target/etc/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts"
  mkdir -p "$target/etc/ssl/certs"
  cp /etc/ssl/certs/ca-certificates.crt "$target/etc/ssl/certs/ca-certificates.crt"
}

# The apt sources of a root: this machine's own (sources, settings and the
# keys they are signed with, such as those of CRAN's own R builds for
# Debian), for a root of this machine's release.
copy_machine_apt_sources() {
  local target=$1 key
  rm -f "$target/etc/apt/sources.list"
  cp -a /etc/apt/sources.list.d/. "$target/etc/apt/sources.list.d/"
  if [ -f /etc/apt/sources.list ]; then cp /etc/apt/sources.list "$target/etc/apt/"; fi
  cp -a /etc/apt/apt.conf.d/. "$target/etc/apt/apt.conf.d/"
  if [ -f /etc/apt/trusted.gpg ]; then cp /etc/apt/trusted.gpg "$target/etc/apt/"; fi
  if [ -d /etc/apt/trusted.gpg.d ]; then cp -a /etc/apt/trusted.gpg.d/. "$target/etc/apt/trusted.gpg.d/"; fi
  for key in $(cat "$target"/etc/apt/sources.list "$target"/etc/apt/sources.list.d/* 2>/dev/null |
    grep -o -i -E '(signed-by: *|signed-by=)[^] ]+' | sed -E 's/^[^:=]*[:=] *//' | sort -u); do
    if [ -f "$key" ] && [ ! -e "$target$key" ]; then
      mkdir -p "$target$(dirname "$key")"
      cp "$key" "$target$key"
    fi
  done
}

# The apt sources of a root of another release: the suite's main component
# from this machine's archive. The testing suite's Release file is published
# with a validity of a week, and an archive that is not refreshed as often
# serves it past that date; apt still checks its signature.
write_suite_apt_sources() {
  local target=$1 suite=$2 archive=$3
  echo "deb $archive $suite main" >"$target/etc/apt/sources.list"
  if [ "$suite" = testing ]; then
    echo 'Acquire::Check-Valid-Until "false";' >"$target/etc/apt/apt.conf.d/99quillmarsh-testing"
  fi
}

# Runs a shell command in the root as root, with a clean environment.
in_root_as_root() {
  chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive sh -c "$2"
}

# The machine's own Debian architecture, or another one whose binaries the
# kernel hands to qemu's user-mode emulator: binfmt_misc mounted and qemu's
# entry for it registered with the F flag, so that it works inside a chroot.
require_architecture() {
  local arch=$1 entry
  [ "$arch" = "$(dpkg --print-architecture)" ] && return 0
  case $arch in
    arm64) entry=qemu-aarch64 ;;
    *) echo "roots: no emulator known for $arch" >&2; return 1 ;;
  esac
  mountpoint -q /proc/sys/fs/binfmt_misc ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ -f "/proc/sys/fs/binfmt_misc/$entry" ] || update-binfmts --enable "$entry" >/dev/null
  grep -q '^flags: .*F' "/proc/sys/fs/binfmt_misc/$entry" ||
    { echo "roots: $entry is not registered with the F flag; chroot cannot run $arch" >&2; return 1; }
}

# The machine's own debootstrap, or else Debian's package of it (and of the
# wget it downloads with, where the machine has none) unpacked into the
# roots' folder rather than installed, so that a machine that only runs the
# tests keeps the packages it had. Sets DEBOOTSTRAP to the command.
find_debootstrap() {
  local dir="$QUILLMARSH_ROOTS/.debootstrap" work package
  DEBOOTSTRAP=$(command -v debootstrap || true)
  [ -z "$DEBOOTSTRAP" ] || return 0
  if [ ! -x "$dir/usr/sbin/debootstrap" ] || { ! command -v wget >/dev/null && [ ! -x "$dir/usr/bin/wget" ]; }; then
    work=$(mktemp -d)
    for package in debootstrap $(command -v wget >/dev/null || echo wget); do
      (cd "$work" && apt-get download "$package") >"$work/download.log" 2>&1 ||
        { cat "$work/download.log" >&2; rm -rf "$work"; return 1; }
    done
    rm -rf "$dir"
    mkdir -p "$dir"
    for package in "$work"/*.deb; do dpkg -x "$package" "$dir"; done
    rm -rf "$work"
  fi
  export DEBOOTSTRAP_DIR="$dir/usr/share/debootstrap" PATH="$PATH:$dir/usr/bin"
  DEBOOTSTRAP="$dir/usr/sbin/debootstrap"
}

# debootstrap of SUITE for ARCH into BASE; a foreign architecture is unpacked
# first and configured inside the root, under emulation.
bootstrap_root() {
  local base=$1 suite=$2 arch=$3 archive=$4
  find_debootstrap || return 1
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    "$DEBOOTSTRAP" --variant=minbase "$suite" "$base" "$archive"
  else
    "$DEBOOTSTRAP" --variant=minbase --arch="$arch" --foreign "$suite" "$base" "$archive" &&
      chroot "$base" /debootstrap/debootstrap --second-stage
  fi
}

# Builds the base root NAME of Debian SUITE for ARCH once, with the packages
# given (without apt's optional "Recommends"), and installs into it any of
# them it lacks later on. With SOURCES "machine" it uses this machine's apt
# sources, with "suite" the suite's own. Prints the base root's path.
# Two checkouts on one machine share the roots: one builds or installs into a
# base root while the other waits (BASE.lock, taken shared by copy_of_root).
prepare_base_root() {
  local name=$1 suite=$2 arch=$3 sources=$4
  shift 4
  local base="$QUILLMARSH_ROOTS/$name" log="$QUILLMARSH_ROOTS/$name.log" lock status=0
  mkdir -p "$QUILLMARSH_ROOTS"
  require_architecture "$arch" || return 1
  exec {lock}>"$base.lock"
  flock --nonblock "$lock" || {
    echo "roots: waiting for another run to finish with $base" >&2
    flock "$lock"
  }
  build_base_root "$base" "$log" "$suite" "$arch" "$sources" "$@" || status=$?
  exec {lock}>&-
  return "$status"
}

# prepare_base_root's work, under its lock. An install cut short (a run
# killed while dpkg unpacked) leaves dpkg's state half done, and apt refuses
# to go on until dpkg has finished what it started: dpkg --configure -a.
build_base_root() {
  local base=$1 log=$2 suite=$3 arch=$4 sources=$5
  shift 5
  local archive missing
  if [ ! -f "$base/.quillmarsh-ready" ]; then
    archive=$(debian_archive)
    [ -n "$archive" ] || { echo "roots: no Debian archive in this machine's apt sources" >&2; return 1; }
    echo "roots: building the base root $base ($suite, $arch) from $archive, once" >&2
    rm -rf "$base"
    mkdir -p "$base"
    bootstrap_root "$base" "$suite" "$arch" "$archive" >"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; return 1; }
    if [ "$sources" = machine ]; then
      copy_machine_apt_sources "$base"
    else
      write_suite_apt_sources "$base" "$suite" "$archive"
    fi
    touch "$base/.quillmarsh-ready"
  fi
  missing=$({ chroot "$base" dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true; } |
    awk '$NF == "installed" { print $1 }' | sort | comm -13 - <(printf '%s\n' "$@" | sort) | paste -s -d ' ')
  if [ -n "$missing" ]; then
    echo "roots: installing into $base: $missing" >&2
    copy_network_setup "$base"
    in_root_as_root "$base" "dpkg --configure -a && apt-get update &&
      apt-get install -y --no-install-recommends $missing && apt-get clean" \
      >>"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
  fi
  echo "$base"
}

# Throwaway copies made by copy_of_root, removed when the script exits.
ROOT_COPIES=()

# Unmounts what is mounted in each copy and removes it, unless something would
# not unmount: rm -rf through a bind mount of /dev would empty the machine's own.
remove_root_copies() {
  local copy point
  for copy in "${ROOT_COPIES[@]}"; do
    [ -d "$copy" ] || continue
    for point in dev sys proc; do
      if mountpoint -q "$copy/$point" && ! umount --recursive "$copy/$point"; then
        echo "roots: $copy/$point is still mounted; $copy is left in place" >&2
        continue 2
      fi
    done
    rm -rf "$copy"
  done
}
trap remove_root_copies EXIT

# Copies the base root given, mounts proc, sys and dev in the copy, as a
# build root or a minimal container has them (no control groups mounted),
# and sets ROOT_COPY to its path. Not to be called in $(...): the copy must
# be recorded in this shell, for the cleanup at exit.
copy_of_root() {
  local base=$1
  ROOT_COPY=$(mktemp -d /var/tmp/quillmarsh-root.XXXXXX)
  ROOT_COPIES+=("$ROOT_COPY")
  flock --shared "$base.lock" cp -a "$base/." "$ROOT_COPY/"
  copy_network_setup "$ROOT_COPY"
  mount -t proc proc "$ROOT_COPY/proc"
  mount -t sysfs sys "$ROOT_COPY/sys"
  mount --bind /dev "$ROOT_COPY/dev"
}

# Puts this checkout's committed state (git archive HEAD) at DIR in the root,
# owned by USER.
copy_project_into() {
  local copy=$1 dir=$2 user=$3
  mkdir -p "$copy$dir"
  git -C "$QUILLMARSH_PROJECT" archive HEAD | tar -x -C "$copy$dir"
  chroot "$copy" chown -R "$user:" "$dir"
}

# Runs a command in the root as USER from DIR, with a login-like environment.
in_root() {
  local copy=$1 user=$2 dir=$3 command=$4 home=/root
  [ "$user" = root ] || home=/home/$user
  chroot "$copy" /usr/bin/env -i HOME="$home" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    su "$user" -s /bin/bash -c "cd $dir && $command"
}
