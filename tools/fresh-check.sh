#!/usr/bin/env bash
# Rehearses a newcomer's first run on a freshly made Debian 12 root holding
# what a new machine of ours has (R with its recommended packages, testthat,
# compilers, make and git, without apt's optional "Recommends") and this
# commit (git archive HEAD), nothing else.
# Inside it, with chroot: `make demo` as a user who is not root (who must be
# told which packages to install), then as root `make demo`, `make test` and
# `make install`, and the installed package loaded from another folder.
# Prints each command's exit status and time; fails if any step fails.
#
# The base root is built once with debootstrap and kept in
# $QUILLMARSH_FRESH_BASE; every run works on a copy that is removed afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${QUILLMARSH_FRESH_BASE:-/var/cache/quillmarsh/fresh-base}
NEW_MACHINE_PACKAGES=(r-base-dev r-recommended r-cran-testthat make git ca-certificates)

[ "$(id -u)" -eq 0 ] || { echo "fresh-check: needs root (debootstrap, chroot and mount)" >&2; exit 1; }

# The first Debian archive that this machine's own apt sources name.
debian_archive() {
  local sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  local existing=() file
  for file in "${sources[@]}"; do [ -f "$file" ] && existing+=("$file"); done
  cat "${existing[@]}" |
    awk '/^deb / && $0 ~ /\/debian\/? / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }
         /^URIs:/ && $2 ~ /\/debian\/?$/ { print $2; exit }'
}

# Lets the root reach the archives and registries the way this machine does:
# its apt sources and settings, its name servers and its CA bundle.
copy_network_setup() {
  local target=$1
  rm -f "$target/etc/apt/sources.list"
  cp -a /etc/apt/sources.list.d/. "$target/etc/apt/sources.list.d/"
  if [ -f /etc/apt/sources.list ]; then cp /etc/apt/sources.list "$target/etc/apt/"; fi
  cp -a /etc/apt/apt.conf.d/. "$target/etc/apt/apt.conf.d/"
  cp --remove-destination /etc/resolv.conf "$target/etc/resolv.conf"
  mkdir -p "$target/etc/ssl/certs"
  cp /etc/ssl/certs/ca-certificates.crt "$target/etc/ssl/certs/ca-certificates.crt"
}

prepare_base() {
  [ -f "$base/.quillmarsh-ready" ] && return 0
  local archive
  archive=$(debian_archive)
  [ -n "$archive" ] || { echo "fresh-check: no Debian archive in this machine's apt sources" >&2; exit 1; }
  echo "fresh-check: building the base root in $base from $archive (once)"
  rm -rf "$base"
  mkdir -p "$base"
  debootstrap --variant=minbase bookworm "$base" "$archive" >"$base.log" 2>&1 ||
    { tail -n 30 "$base.log" >&2; exit 1; }
  copy_network_setup "$base"
  chroot "$base" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c "apt-get update && apt-get install -y --no-install-recommends ${NEW_MACHINE_PACKAGES[*]} && apt-get clean" >>"$base.log" 2>&1 ||
    { tail -n 30 "$base.log" >&2; exit 1; }
  chroot "$base" useradd --create-home newcomer
  touch "$base/.quillmarsh-ready"
}

prepare_base

run=$(mktemp -d /var/tmp/quillmarsh-fresh.XXXXXX)
# Unmounts what is mounted and removes the copy, unless something would not
# unmount: rm -rf through a bind mount of /dev would empty the machine's own.
cleanup() {
  local point
  for point in dev sys proc; do
    if mountpoint -q "$run/$point" && ! umount "$run/$point"; then
      echo "fresh-check: $run/$point is still mounted; $run is left in place" >&2
      return
    fi
  done
  rm -rf "$run"
}
trap cleanup EXIT

cp -a "$base/." "$run/"
copy_network_setup "$run"
for home in root home/newcomer; do
  mkdir -p "$run/$home/quillmarsh"
  git -C "$root" archive HEAD | tar -x -C "$run/$home/quillmarsh"
done
chroot "$run" chown -R newcomer: /home/newcomer/quillmarsh
mount -t proc proc "$run/proc"
mount -t sysfs sys "$run/sys"
mount --bind /dev "$run/dev"

failures=0
summary=()
# Runs a command in the root as USER from DIR, and records under LABEL its
# exit status and time.
step() {
  local user=$1 dir=$2 label=$3 command=$4 home=/root started status=0
  [ "$user" = root ] || home=/home/$user
  echo
  echo "== fresh-check: ($user) $command"
  started=$(date +%s)
  chroot "$run" /usr/bin/env -i HOME="$home" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    su "$user" -s /bin/bash -c "cd $dir && $command" || status=$?
  summary+=("$(printf '%-58s exit %d, %4d s' "$label" "$status" "$(($(date +%s) - started))")")
  [ "$status" -eq 0 ] || failures=$((failures + 1))
}

step newcomer /home/newcomer/quillmarsh "make demo, not as root: told what to install" \
  "! make demo >demo.log 2>&1; cat demo.log; grep -q 'sudo apt-get install' demo.log"
step root /root/quillmarsh "make demo" "make demo"
step root /root/quillmarsh "make test" "make test"
step root /root/quillmarsh "make install" "make install"
step root /tmp "library(Quillmarsh) from /tmp" \
  "Rscript -e 'library(Quillmarsh); print(rbf_kernel(1:3, 1:2, 1, 2))'"

echo
echo "== fresh-check summary"
printf '%s\n' "${summary[@]}"
[ "$failures" -eq 0 ]
