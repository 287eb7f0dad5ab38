#!/usr/bin/env bash
# Runs make test in a throwaway copy of the test root that setup made
# (tools/setup.sh test, scratch/test-root): this checkout's files as they are
# now (tracked, and untracked but not ignored), setup run again inside for
# what the root's Debian packages do not hold (the current stack, the
# engines, OpenBLAS), then the suite (tools/test.sh). What that setup builds
# and downloads outside CI is kept in the base root for the next run, as
# setup keeps it on a machine of its own. Exits with the suite's status.
#   tools/test-in-root.sh BASE_ROOT
set -euo pipefail
# shellcheck source=tools/roots.sh
source "$(dirname "$0")/roots.sh"
cd "$(dirname "$0")/.."
base=$1
dir=/root/quillmarsh
cache=/var/cache/quillmarsh

# Two runs at once (two checkouts) share the base root: copy_of_root copies
# it under the base root's lock, and a run replaces its cache, below, under
# the same lock.
exec 9>"$base.lock"
copy_of_root "$base"
mkdir -p "$ROOT_COPY$dir"
if [ -d .git ]; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -c | tar -x -C "$ROOT_COPY$dir"
else
  tar --exclude=./scratch -c . | tar -x -C "$ROOT_COPY$dir"
fi

echo "== make test in a throwaway copy of $base"
status=0
in_root "$ROOT_COPY" root "$dir" "QUILLMARSH_IN_TEST_ROOT=true CI=${CI:-} \
  ${QUILLMARSH_CRAN:+QUILLMARSH_CRAN=$QUILLMARSH_CRAN} bash tools/setup.sh test && bash tools/test.sh" || status=$?
mkdir -p scratch/test
cp "$ROOT_COPY$dir"/scratch/test/counts-* scratch/test/ 2>/dev/null || true

if [ "${CI:-}" != true ] && [ -d "$ROOT_COPY$cache" ]; then
  new_cache=$(mktemp -d "$base$cache.new.XXXXXX")
  cp -a "$ROOT_COPY$cache/." "$new_cache"
  chmod 755 "$new_cache"
  flock 9
  rm -rf "${base:?}$cache"
  mv "$new_cache" "$base$cache"
  flock --unlock 9
fi
exit "$status"
