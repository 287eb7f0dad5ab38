#!/usr/bin/env bash
# R CMD build (with the vignette) and R CMD check --as-cran on the tarball.
# The tests run whole, as NOT_CRAN=true has them; with NOT_CRAN set empty,
# as CRAN runs them, the ones that skip on CRAN skip.
set -euo pipefail
export NOT_CRAN=${NOT_CRAN-true}
cd "$(dirname "$0")/.."
# The pipeline engines, where setup put them in a library of their own.
engines_lib=$(cat scratch/r-engines 2>/dev/null || true)
export R_LIBS="${R_LIBS:+$R_LIBS:}$engines_lib"
work=scratch/check
rm -rf "$work"
mkdir -p "$work"
R CMD build . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
mv Quillmarsh_*.tar.gz "$work/"
cd "$work"
# CRAN's incoming checks on, as a submission meets them, but for those that
# ask CRAN's servers or a time server, which these machines cannot reach.
_R_CHECK_CRAN_INCOMING_=true \
_R_CHECK_CRAN_INCOMING_REMOTE_=false \
_R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
  R CMD check --as-cran --no-manual Quillmarsh_*.tar.gz

# R 4.2's --as-cran switches the file-timestamp check back on whatever the
# variable says, and that check asks a time server these machines cannot
# reach. Its note is the one accepted; anything else fails.
log=Quillmarsh.Rcheck/00check.log
grep -q "^Status: OK" "$log" && exit 0
if grep -q "^Status: 1 NOTE$" "$log" && grep -q "^unable to verify current time$" "$log"; then
  echo "check: the only note is the unverifiable time (no time server reachable)"
  exit 0
fi
exit 1
