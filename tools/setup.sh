#!/usr/bin/env bash
# Installs what one make target needs, and nothing more. Idempotent, and
# quick when everything is present.
#
#   tools/setup.sh demo|install|readme|test|fuzz|memory|bench|check|flavour|docs|site|fresh-check|flavours
#   tools/setup.sh --packages TARGET   lists the Debian packages TARGET needs
#                                      (test-root: those of the test root)
#
#   stable stack:  Debian's packages, through apt-get as root; without root
#                  or apt-get, the R packages among them from CRAN into the
#                  user's own library (install_without_apt);
#   test root:     for `test`, as root on Debian, a minimal root of this
#                  machine's own release (tools/roots.sh), built once and
#                  kept, with what the tests need: the suite runs in a
#                  throwaway copy of it (tools/test-in-root.sh), where setup
#                  runs again for the rest, so that the machine gets no
#                  Debian package for the tests, and neither the batch
#                  scheduler nor the SSH server the tests start;
#   current stack: for `test` only, the newest Rcpp and RcppArmadillo from
#                  CRAN in a library of their own, refreshed whenever CRAN has
#                  newer versions; with CI=true built afresh into an empty
#                  library on every run, so that a broken install step fails;
#   OpenBLAS:      for `test` and `bench`, Debian's libopenblas0-pthread
#                  unpacked into the cache, for runs of their own with it;
#   bench peers:   for `bench` only, the newest hetGP, GauPro and mvnfast from
#                  CRAN in a library of their own;
#   future on mirai: for `bench` only, the newest future, future.apply and
#                  future.mirai from CRAN in a library of their own
#                  (scratch/r-future-mirai names it), with the newer
#                  parallelly and globals that future needs, for
#                  future_lapply() on mirai's daemons: future.mirai needs a
#                  newer future than Debian 12's, and the other
#                  future_lapply() runs keep the release's own;
#   site check:    for `site`, Node.js and npm (from Debian unless the machine
#                  has them) and the browser check's one npm package, as
#                  tools/site-check/package-lock.json pins it.
#
# For `test`, writes the test root's path to scratch/test-root (nothing there
# where the tests run on this machine itself), and, where they do, the
# current stack's library path to scratch/r-current (or
# nothing there when CRAN's index cannot be read outside CI), the engines'
# library to scratch/r-engines (nothing where they are Debian's), the folder of
# an OpenBLAS for a run of its own to scratch/openblas (or nothing, without
# apt-get), and to scratch/allowed-skips the skip reasons the tests' runs allow
# (tools/run-tests.R): the Slurm test's, for a user who is not root or where
# no scheduler could be installed, and the read-only store's and the tests'
# on hosts in network namespaces, for a user who is not root.
set -euo pipefail

cd "$(dirname "$0")/.."
list_only=false
if [ "${1:-}" = --packages ]; then
  list_only=true
  shift
fi
target=${1:?usage: tools/setup.sh [--packages] TARGET}
CRAN=${QUILLMARSH_CRAN:-https://cloud.r-project.org}

STABLE=(r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-mass)
TESTS=(r-cran-testthat r-cran-callr r-cran-mvtnorm r-cran-future r-cran-future.apply r-cran-knitr
  r-cran-batchtools r-cran-future.batchtools)
# The daemons and system tools that the tests of Slurm, SSH and hosts in
# network namespaces start, for the test root and the flavours' roots only.
DAEMONS=(slurm-wlm munge openssh-server openssh-client iproute2 nftables)
# The pipeline engines of quillmarshtargets, for `test`, `install`, `bench`,
# `check` (R CMD check wants every suggested package) and `site`
# (the site links each package the articles name to its installed
# DESCRIPTION's URL, and asks CRAN for the others): targets,
# with crew, crew.cluster and mirai. Where the release has them all, Debian's;
# otherwise CRAN's, into a library of the cache (scratch/r-engines names it),
# igraph and data.table first, since targets needs newer ones than Debian 12
# has, and crew.cluster last, on its own: quillmarshtargets suggests it, for
# its Slurm workers alone. filelock is the lock that the pipeline takes
# before targets starts; RhpcBLASctl puts its BLAS on one thread.
ENGINES=(targets crew crew.cluster mirai filelock rhpcblasctl)
ENGINES_FROM_CRAN=(igraph data.table targets nanonext mirai crew filelock RhpcBLASctl)
# Debian's builds of what the CRAN ones need and cannot build without the
# system's headers (xml2, for crew.cluster, needs libxml2's).
ENGINES_HELPERS_FROM_DEBIAN=(r-cran-xml2)
# A batch scheduler for the prediction benchmark, which runs a Slurm
# cluster (its services are left disabled: see install_without_services).
SCHEDULER=(slurm-wlm munge)
# What a new machine of ours has beside the packages above, for the test
# root.
TEST_ROOT_BASE=(r-recommended make git ca-certificates)
# What building the articles takes, beside what their code runs.
ARTICLES=(r-cran-knitr r-cran-rmarkdown pandoc r-cran-mvtnorm r-cran-future.apply)
case $target in
  demo) packages=("${STABLE[@]}") ;;
  install) packages=("${STABLE[@]}" "${ARTICLES[@]}") ;;
  readme) packages=("${STABLE[@]}" r-cran-knitr) ;;
  # In the test root, what its setup installs there too, and the daemons.
  test-root) packages=("${TEST_ROOT_BASE[@]}" "${STABLE[@]}" "${TESTS[@]}" "${DAEMONS[@]}"
    "${ENGINES_HELPERS_FROM_DEBIAN[@]}") ;;
  test)
    if [ "${QUILLMARSH_IN_TEST_ROOT:-}" = true ]; then
      packages=("${STABLE[@]}" "${TESTS[@]}" "${DAEMONS[@]}")
    else
      packages=("${STABLE[@]}" "${TESTS[@]}")
    fi
    ;;
  fuzz) packages=("${STABLE[@]}" "${TESTS[@]}") ;;
  memory) packages=("${STABLE[@]}" "${TESTS[@]}" "${DAEMONS[@]}" valgrind) ;;
  bench) packages=("${STABLE[@]}" r-cran-bench r-cran-kernlab r-cran-mvtnorm r-cran-future r-cran-future.apply
    r-cran-processx r-cran-batchtools r-cran-future.batchtools r-cran-callr r-cran-knitr r-cran-testthat
    "${SCHEDULER[@]}") ;;
  # A flavour's root (tools/flavours/in-root.sh) has check's Debian packages;
  # only its check steps add the engines, which take minutes to build there.
  check | flavour) packages=("${STABLE[@]}" "${TESTS[@]}" "${DAEMONS[@]}" r-cran-rmarkdown pandoc qpdf) ;;
  site) packages=("${STABLE[@]}" "${TESTS[@]}" r-cran-rmarkdown r-cran-pkgdown pandoc libjs-katex chromium) ;;
  docs) packages=(r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-roxygen2 r-cran-pkgbuild) ;;
  fresh-check) packages=(debootstrap) ;;
  flavours) packages=(debootstrap qemu-user-static binfmt-support) ;;
  *) echo "setup: unknown target '$target'" >&2; exit 2 ;;
esac
if [ "$list_only" = true ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
[ "$target" != test-root ] || { echo "setup: test-root is a list of packages only (--packages)" >&2; exit 2; }
mkdir -p scratch
# The reasons for which a test may skip in this machine's runs (see
# tools/run-tests.R): what setup leaves out. The pipeline's engines are
# installed for `test` only, and the tests of the pipeline run there: on a
# flavour, they skip.
: >scratch/allowed-skips
[ "$target" = test ] || echo "^the pipeline engines are not installed" >>scratch/allowed-skips

missing_debian_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null |
      grep -q '^install ok installed$' || echo "$package"
  done
}

# Runs a command with its output in a log, and shows the log's tail if it fails.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || {
    echo "setup: '$*' failed; the end of its output:" >&2
    tail -n 30 "$log" >&2
    return 1
  }
}

can_install_debian_packages() {
  [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null
}

install_debian_packages() {
  local missing
  missing=$(missing_debian_packages "$@" | paste -s -d ' ')
  [ -n "$missing" ] || return 0
  if ! can_install_debian_packages; then
    # shellcheck disable=SC2086 # one word per package
    install_without_apt $missing
    return
  fi
  echo "setup: installing Debian packages: $missing"
  apt_get update
  # shellcheck disable=SC2086 # one word per package
  install_without_services $missing
}

# Debian's packages enable the services they ship as they are installed, and
# where an init system runs they start them: munged and Slurm's daemons among
# ours. Nothing here needs them (the tests start daemons of their own), so
# the packages go in with service starts refused, through a policy-rc.d
# where the machine has none of its own, and whatever the newly installed
# packages enabled is disabled again. The services of packages the machine
# already had are left as they are.
install_without_services() {
  local before status=0 policy=/usr/sbin/policy-rc.d written=false
  before=$(installed_debian_packages)
  if [ ! -e "$policy" ]; then
    # shellcheck disable=SC2064 # the path, fixed now
    trap "rm -f $policy" EXIT
    printf '#!/bin/sh\n# Quillmarsh setup: no service starts while it installs packages.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    written=true
  fi
  apt_get install -y --no-install-recommends "$@" || status=$?
  if [ "$written" = true ]; then
    rm -f "$policy"
    trap - EXIT
  fi
  comm -13 <(echo "$before") <(installed_debian_packages) | disable_services_of_packages
  return "$status"
}

installed_debian_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort
}

# Disables the services that the packages named on standard input ship: an
# init script through update-rc.d, which disables the systemd unit of the
# same name too, and a unit without one through systemctl.
disable_services_of_packages() {
  local files service disabled=()
  files=$(xargs -r dpkg-query -L 2>/dev/null || true)
  for service in $(sed -n 's|^/etc/init\.d/||p' <<<"$files"); do
    update-rc.d "$service" disable >/dev/null 2>&1 && disabled+=("$service")
  done
  for service in $(sed -n 's|^\(/usr\)\{0,1\}/lib/systemd/system/\([^@/]*\.\(service\|socket\|timer\)\)$|\2|p' <<<"$files"); do
    [ ! -e "/etc/init.d/${service%.service}" ] && command -v systemctl >/dev/null &&
      systemctl --quiet disable "$service" 2>/dev/null && disabled+=("$service")
  done
  [ "${#disabled[@]}" -eq 0 ] || echo "setup: the new packages' services are left disabled: ${disabled[*]}"
}

# Where Debian's packages cannot be installed (not root, or no apt-get, as on
# a cluster's login node or another system), the R packages among those
# missing come from CRAN into the user's own R library (R_LIBS_USER, made if
# missing), built by R's own compiler. Of the others, the batch scheduler
# and the SSH server are left out (the tests that use them then skip, saying
# why); any other one stops setup.
install_without_apt() {
  local r_packages=() others=() left_out=() package compiler user_lib
  command -v Rscript >/dev/null ||
    { echo "setup: R is not installed; install R with its headers and a C++ compiler, then run make again" >&2; exit 1; }
  for package in "$@"; do
    case $package in
      r-base-dev) ;;
      # Only the Slurm tests use them, and they need root and the daemons.
      slurm-wlm | munge | r-cran-batchtools | r-cran-future.batchtools)
        left_out+=("$package")
        echo "^Slurm or munge is not installed" >>scratch/allowed-skips
        ;;
      # Only the SSH test uses them, with an sshd of its own (Debian testing's
      # openssh-server no longer brings the client).
      openssh-server | openssh-client)
        left_out+=("$package")
        echo "^no sshd" >>scratch/allowed-skips
        ;;
      # Only the tests on hosts in network namespaces use them, as root.
      iproute2)
        left_out+=("$package")
        echo "^no ip( |$)" >>scratch/allowed-skips
        ;;
      nftables)
        left_out+=("$package")
        echo "^no nft," >>scratch/allowed-skips
        ;;
      r-cran-*) r_packages+=("${package#r-cran-}") ;;
      *) others+=("$package") ;;
    esac
  done
  if [ "${#others[@]}" -gt 0 ]; then
    echo "setup: these are missing and cannot be installed without root and apt-get: ${others[*]}" >&2
    echo "setup: as root on Debian or Ubuntu: apt-get install ${others[*]}" >&2
    exit 1
  fi
  compiler=$(R CMD config CXX | awk '{ print $1 }')
  command -v "$compiler" >/dev/null ||
    { echo "setup: R's C++ compiler ($compiler) is not installed; install it, then run make again" >&2; exit 1; }
  if [ "${#left_out[@]}" -gt 0 ]; then
    echo "setup: without root and apt-get, left out: ${left_out[*]}; the tests that need them will skip"
  fi
  [ "${#r_packages[@]}" -gt 0 ] || return 0
  user_lib=$(Rscript --vanilla -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
  mkdir -p "$user_lib" scratch/cran-logs
  # fs (testthat needs it) builds the libuv it bundles, with cmake, where
  # the system has none.
  USE_BUNDLED_LIBUV=1 Rscript --vanilla tools/install-from-cran.R --missing-only "$user_lib" "$CRAN" \
    "$PWD/scratch/cran-logs" "${r_packages[@]}" || exit 1
}

# apt-get with its output in scratch/apt-get.log, shown if it fails. Another
# apt or dpkg process (unattended upgrades on a fresh machine, say) may hold
# apt's locks: then setup says which and waits for it, up to ten minutes,
# rather than failing at once.
apt_get() {
  local deadline=$((SECONDS + 600)) lock waited=""
  until env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" >scratch/apt-get.log 2>&1; do
    lock=$(grep -o -m 1 'Could not get lock .*' scratch/apt-get.log || true)
    if [ -z "$lock" ] || [ "$SECONDS" -ge "$deadline" ]; then
      echo "setup: 'apt-get $*' failed; the end of its output:" >&2
      tail -n 30 scratch/apt-get.log >&2
      return 1
    fi
    if [ "$lock" != "$waited" ]; then
      echo "setup: waiting up to 10 minutes for another apt or dpkg process to finish (${lock#Could not get lock })" >&2
      waited=$lock
    fi
    sleep 5
  done
}

# Where builds and downloads are kept between runs. In CI a folder of the
# clone, emptied on every run, so that a broken install step fails there.
cache_dir() {
  if [ "${CI:-}" = true ]; then
    echo "$PWD/scratch/cache"
  elif [ "$(id -u)" -eq 0 ]; then
    echo /var/cache/quillmarsh
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/quillmarsh"
  fi
}

# Installs or refreshes packages from CRAN in a library of the cache and
# writes its path to scratch/LIBRARY; exit status 2 when CRAN's index cannot be
# read, 1 when an install fails. Each package compiles on every core.
install_from_cran() {
  local library=$1 lib
  shift
  lib="$(cache_dir)/$library"
  mkdir -p "$lib" scratch/cran-logs
  MAKEFLAGS="-j$(nproc)" Rscript --vanilla tools/install-from-cran.R "$lib" "$CRAN" "$PWD/scratch/cran-logs" "$@" &&
    echo "$lib" >"scratch/$library"
}

# Whether apt knows every one of the packages named: apt-cache show of them
# all succeeds when it knows any one.
all_known_to_apt() {
  local package
  for package in "$@"; do
    apt-cache show "$package" >/dev/null 2>&1 || return 1
  done
}

# The engines: Debian's packages where apt-get can install every one of
# them (scratch/r-engines then names no library), CRAN's otherwise.
install_engines() {
  local package debian=()
  : >scratch/r-engines
  if can_install_debian_packages; then
    for package in "${ENGINES[@]}"; do debian+=("r-cran-$package"); done
    if all_known_to_apt "${debian[@]}"; then
      install_debian_packages "${debian[@]}"
      return
    fi
    install_debian_packages "${ENGINES_HELPERS_FROM_DEBIAN[@]}"
  fi
  install_from_cran r-engines "${ENGINES_FROM_CRAN[@]}" || return
  install_from_cran r-engines crew.cluster && return
  # Without apt-get, crew.cluster's xml2 builds only where libxml2's headers
  # are installed; without it, quillmarshtargets and its tests run, those of
  # Slurm workers aside. Where apt-get gave xml2, and in CI, its failure is
  # the setup's.
  if [ "${CI:-}" = true ] || can_install_debian_packages; then return 1; fi
  echo "setup: crew.cluster could not be installed (its xml2 needs libxml2's headers, in Debian's libxml2-dev):" \
    "the tests of Slurm workers will skip" >&2
  echo "^the pipeline engines are not installed: crew.cluster$" >>scratch/allowed-skips
}

# Debian's OpenBLAS, unpacked into the cache rather than installed, so that a
# test run can choose it for itself while the machine keeps its own BLAS.
# Writes the folder holding its libblas.so.3 to scratch/openblas; without
# apt-get, nothing there.
fetch_openblas() {
  local dir blas work
  : >scratch/openblas
  if ! command -v apt-get >/dev/null; then
    echo "setup: no apt-get to fetch Debian's OpenBLAS with: the run under OpenBLAS will be left out"
    echo "^OpenBLAS is not at hand" >>scratch/allowed-skips
    return 0
  fi
  dir="$(cache_dir)/openblas"
  blas=$(find "$dir" -path '*openblas-pthread/libblas.so.3' 2>/dev/null | head -n 1 || true)
  if [ -z "$blas" ]; then
    work=$(mktemp -d)
    if ! download_openblas "$work" >/dev/null 2>&1; then
      # apt's package lists may be missing or old; as root they are refreshed.
      if [ "$(id -u)" -eq 0 ]; then apt_get update; fi
      logged scratch/apt-get.log download_openblas "$work" || { rm -rf "$work"; return 1; }
    fi
    mkdir -p "$dir"
    dpkg -x "$work"/libopenblas0-pthread_*.deb "$dir"
    rm -rf "$work"
    blas=$(find "$dir" -path '*openblas-pthread/libblas.so.3' | head -n 1)
  fi
  dirname "$blas" >scratch/openblas
}

download_openblas() {
  (cd "$1" && apt-get download libopenblas0-pthread)
}

# The test root can be made as root on Debian, from this machine's own apt
# sources (tools/roots.sh, sourced first); not inside the test root itself.
can_make_test_root() {
  [ "${QUILLMARSH_IN_TEST_ROOT:-}" != true ] && can_install_debian_packages &&
    [ -n "$(debian_release)" ] && [ -n "$(debian_archive)" ]
}

# This machine's Debian release by its code name (bookworm, trixie, ...), or
# nothing on a system that is not Debian.
debian_release() {
  # shellcheck disable=SC1091 # the machine's own
  (. /etc/os-release 2>/dev/null && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}")
}

# Builds the test root once (tools/roots.sh), adds what it lacks later on,
# and writes its path to scratch/test-root. debootstrap, where the machine
# has none, comes from apt's package lists, refreshed first.
make_test_root() {
  local release base root_packages
  release=$(debian_release)
  command -v debootstrap >/dev/null || [ -f "$QUILLMARSH_ROOTS/test-$release/.quillmarsh-ready" ] || apt_get update
  mapfile -t root_packages < <(bash tools/setup.sh --packages test-root)
  base=$(prepare_base_root "test-$release" "$release" "$(dpkg --print-architecture)" machine "${root_packages[@]}")
  echo "$base" >scratch/test-root
}

# npm reaches its registry through this machine's own CA bundle.
install_site_check() {
  local dir=tools/site-check
  command -v npm >/dev/null || install_debian_packages nodejs npm
  [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ] && return 0
  logged scratch/npm.log env NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
    npm ci --prefix "$dir" --no-audit --no-fund
}

if [ "$target" = test ]; then
  : >scratch/test-root
  # shellcheck source=tools/roots.sh
  source tools/roots.sh
  if can_make_test_root; then
    make_test_root
    exit 0
  fi
fi

install_debian_packages "${packages[@]}"

case $target in
  test)
    [ "$(id -u)" -eq 0 ] || printf '%s\n' "^the Slurm daemons need root$" "^mounting a file system needs root$" \
      "^hosts in network namespaces need root$" >>scratch/allowed-skips
    # Outside the test root, the daemons are only there if the machine has
    # them already.
    [ "${QUILLMARSH_IN_TEST_ROOT:-}" = true ] ||
      printf '%s\n' "^Slurm or munge is not installed" "^no sshd" "^no ip( |$)" "^no nft," >>scratch/allowed-skips
    # The SSH test's workers connect back through the name localhost, which
    # a minimal system without /etc/hosts does not know.
    timeout 10 getent hosts localhost >/dev/null || echo "^this machine does not know localhost" >>scratch/allowed-skips
    [ "${CI:-}" = true ] && rm -rf "$(cache_dir)"
    fetch_openblas
    install_from_cran r-current Rcpp RcppArmadillo || {
      status=$?
      if [ "$status" -eq 2 ] && [ "${CI:-}" != true ]; then
        echo "setup: only the stable (Debian) stack will be tested" >&2
        : >scratch/r-current
      else
        exit 1
      fi
    }
    # CRAN out of reach, or, for a user who cannot install Debian's packages,
    # a build that wants the system's headers: the engines' tests skip.
    install_engines || {
      status=$?
      if [ "${CI:-}" != true ] && { [ "$status" -eq 2 ] || ! can_install_debian_packages; }; then
        echo "setup: the pipeline engines could not be installed: their tests will skip" >&2
        echo "^the pipeline engines are not installed" >>scratch/allowed-skips
      else
        exit 1
      fi
    }
    ;;
  bench)
    fetch_openblas
    install_from_cran r-bench hetGP GauPro mvnfast
    install_from_cran r-future-mirai parallelly globals listenv future future.apply nanonext mirai future.mirai
    install_engines
    ;;
  check | install)
    install_engines
    ;;
  site)
    install_site_check
    install_engines
    ;;
esac
