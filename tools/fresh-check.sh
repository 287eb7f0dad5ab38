#!/usr/bin/env bash
# Rehearses a newcomer's first run on freshly made Debian 12 roots, each
# with this commit (git archive HEAD):
# - one holding what a new machine of ours has (R with its recommended
#   packages, testthat, compilers, make and git, without apt's optional
#   "Recommends"), where, with chroot, root runs `make demo`, `make test`
#   (and then finds that it installed no Debian package, that no Slurm,
#   munge, SSH or nftables service is enabled or running, and that CRAN's
#   parallelly prints nothing in availableCores()), `make install`, `make
#   site`, then opens both articles and runs both demos of that install,
#   and loads the installed package from another folder;
# - one holding only R (with its headers and recommended packages), cmake,
#   make and git (and the CA certificates through which CRAN is reached),
#   where a user who is not root runs `make demo` and `make test`, and then
#   root does with apt-get gone, as on a system that is not Debian: both get
#   their R packages from CRAN into their own library;
# - a fresh copy of that one, with the pandoc and libuv that the README asks
#   for, where root runs the README's installation lines as they stand, then
#   opens both articles and runs both demos of the package installed.
# Prints each command's exit status and time; fails if any step fails.
set -euo pipefail
# shellcheck source=tools/roots.sh
source "$(dirname "$0")/roots.sh"
NEW_MACHINE_PACKAGES=(r-base-dev r-recommended r-cran-testthat make git ca-certificates)
# R as any installation of it comes, with its recommended packages; cmake,
# with which testthat's dependency fs builds libuv where the system has none.
BARE_PACKAGES=(r-base-dev r-recommended cmake make git ca-certificates)

require_root_user fresh-check
base=$(prepare_base_root fresh-bookworm bookworm amd64 machine "${NEW_MACHINE_PACKAGES[@]}")
bare=$(prepare_base_root fresh-bookworm-bare bookworm amd64 machine "${BARE_PACKAGES[@]}")
chroot "$bare" id newcomer >/dev/null 2>&1 || chroot "$bare" useradd --create-home newcomer

failures=0
summary=()
# The Slurm, munge, SSH and nftables services enabled in the root copy
# given, and the daemons running in it (a process whose root folder is the
# copy).
services_left_in() {
  local copy=$1 comm pid
  ls "$copy"/etc/systemd/system/*.wants "$copy"/etc/rc[2-5].d 2>/dev/null | grep -E '^(S[0-9]+)?(munge|slurm|ssh|nftables)' || true
  for comm in /proc/[0-9]*/comm; do
    pid=${comm#/proc/}
    pid=${pid%/comm}
    if grep -qx -E 'munged|slurmctld|slurmd|sshd' "$comm" 2>/dev/null &&
      [ "$(stat -L -c %d:%i "/proc/$pid/root" 2>/dev/null)" = "$(stat -c %d:%i "$copy")" ]; then
      echo "$(cat "$comm") running (pid $pid)"
    fi
  done
}
# The Debian packages installed in the root copy given, one a line, sorted.
debian_packages_in() {
  chroot "$1" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort
}
# Records under LABEL a finding that fails the check unless it is "none".
finding() {
  summary+=("$(printf '%-58s %s' "$1" "$2")")
  [ "$2" = none ] || failures=$((failures + 1))
}
# Runs a command in the root copy $run as USER from DIR, and records under
# LABEL its exit status and time.
step() {
  local user=$1 dir=$2 label=$3 command=$4 started status=0
  echo
  echo "== fresh-check: ($user) $command"
  started=$(date +%s)
  in_root "$run" "$user" "$dir" "$command" || status=$?
  summary+=("$(printf '%-58s exit %d, %4d s' "$label" "$status" "$(($(date +%s) - started))")")
  [ "$status" -eq 0 ] || failures=$((failures + 1))
}

copy_of_root "$bare"
run=$ROOT_COPY
copy_project_into "$run" /home/newcomer/quillmarsh newcomer
copy_project_into "$run" /root/quillmarsh root
step newcomer /home/newcomer/quillmarsh "make demo, not as root, R packages from CRAN" "make demo"
step newcomer /home/newcomer/quillmarsh "make test, not as root" "make test"
rm "$run/usr/bin/apt-get"
step root /root/quillmarsh "make demo, without apt-get" "make demo"
step root /root/quillmarsh "make test, without apt-get" "make test"
remove_root_copies

copy_of_root "$bare"
run=$ROOT_COPY
copy_project_into "$run" /root/quillmarsh root
step root /root "pandoc and libuv, as the README asks" \
  "apt-get update >/dev/null && apt-get install -y --no-install-recommends pandoc libuv1-dev >/dev/null"
step root /root "the README's installation lines" "bash quillmarsh/tools/readme-install.sh quillmarsh"
step root /tmp "the articles and demos of that install" "Rscript /root/quillmarsh/tools/articles-and-demos.R"
remove_root_copies

copy_of_root "$base"
run=$ROOT_COPY
copy_project_into "$run" /root/quillmarsh root
step root /root/quillmarsh "make demo" "make demo"
before_test=$(debian_packages_in "$run")
step root /root/quillmarsh "make test" "make test"
# The tests run in a root of their own, with the daemons they start: the
# machine gets no Debian package, no service enabled and no daemon left
# running; and so CRAN's parallelly finds no unconfigured Slurm client,
# which would print its errors at every availableCores().
new_packages=$(comm -13 <(echo "$before_test") <(debian_packages_in "$run") | paste -s -d ' ')
finding "Debian packages that make test installed" "${new_packages:-none}"
left=$(services_left_in "$run" | paste -s -d ' ')
finding "services enabled or running after make test" "${left:-none}"
step root /tmp "CRAN's parallelly, into a library of its own" \
  "mkdir -p /tmp/parallelly && Rscript -e 'install.packages(\"parallelly\", lib = \"/tmp/parallelly\", repos = \"${QUILLMARSH_CRAN:-https://cloud.r-project.org}\", quiet = TRUE)'"
printed=$(in_root "$run" root /tmp "R_LIBS=/tmp/parallelly Rscript -e 'invisible(parallelly::availableCores())' 2>&1" |
  paste -s -d ' ')
finding "what parallelly::availableCores() printed" "${printed:-none}"
step root /root/quillmarsh "make install" "make install"
step root /root/quillmarsh "make site" "make site"
step root /tmp "the articles and demos of make install" "Rscript /root/quillmarsh/tools/articles-and-demos.R"
step root /tmp "library(Quillmarsh) from /tmp" \
  "Rscript -e 'library(Quillmarsh); print(rbf_kernel(1:3, 1:2, 1, 2))'"

echo
echo "== fresh-check summary"
printf '%s\n' "${summary[@]}"
[ "$failures" -eq 0 ]
