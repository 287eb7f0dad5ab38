#!/usr/bin/env bash
# Rehearses a newcomer's first run on a freshly made Debian 12 root holding
# what a new machine of ours has (R with its recommended packages, testthat,
# compilers, make and git, without apt's optional "Recommends") and this
# commit (git archive HEAD), nothing else.
# Inside it, with chroot: `make demo` as a user who is not root (who must be
# told which packages to install), then as root `make demo`, `make test`,
# `make install` and `make site`, and the installed package loaded from
# another folder.
# Prints each command's exit status and time; fails if any step fails.
set -euo pipefail
# shellcheck source=tools/roots.sh
source "$(dirname "$0")/roots.sh"
NEW_MACHINE_PACKAGES=(r-base-dev r-recommended r-cran-testthat make git ca-certificates)

require_root_user fresh-check
base=$(prepare_base_root fresh-bookworm bookworm amd64 machine "${NEW_MACHINE_PACKAGES[@]}")
chroot "$base" id newcomer >/dev/null 2>&1 || chroot "$base" useradd --create-home newcomer

copy_of_root "$base"
run=$ROOT_COPY
copy_project_into "$run" /root/quillmarsh root
copy_project_into "$run" /home/newcomer/quillmarsh newcomer

failures=0
summary=()
# Runs a command in the root as USER from DIR, and records under LABEL its
# exit status and time.
step() {
  local user=$1 dir=$2 label=$3 command=$4 started status=0
  echo
  echo "== fresh-check: ($user) $command"
  started=$(date +%s)
  in_root "$run" "$user" "$dir" "$command" || status=$?
  summary+=("$(printf '%-58s exit %d, %4d s' "$label" "$status" "$(($(date +%s) - started))")")
  [ "$status" -eq 0 ] || failures=$((failures + 1))
}

step newcomer /home/newcomer/quillmarsh "make demo, not as root: told what to install" \
  "! make demo >demo.log 2>&1; cat demo.log; grep -q 'sudo apt-get install' demo.log"
step root /root/quillmarsh "make demo" "make demo"
step root /root/quillmarsh "make test" "make test"
step root /root/quillmarsh "make install" "make install"
step root /root/quillmarsh "make site" "make site"
step root /tmp "library(Quillmarsh) from /tmp" \
  "Rscript -e 'library(Quillmarsh); print(rbf_kernel(1:3, 1:2, 1, 2))'"

echo
echo "== fresh-check summary"
printf '%s\n' "${summary[@]}"
[ "$failures" -eq 0 ]
