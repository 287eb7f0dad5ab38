#!/usr/bin/env bash
# Runs the lines that the README's "Installation" section gives, exactly as
# they stand there, with path/to/quillmarsh standing for the checkout given:
# each ```r block with Rscript, each ```sh block with bash, in their order.
#   tools/readme-install.sh CHECKOUT
set -euo pipefail
checkout=$(cd "$1" && pwd)
readme="$checkout/README.Rmd"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One file per block, numbered in order, named after its language.
awk -v dir="$work" '
  /^## / { inside = ($0 == "## Installation") }
  inside && /^```(r|sh)$/ { block++; file = sprintf("%s/%02d.%s", dir, block, substr($0, 4)); next }
  inside && /^```$/ { file = ""; next }
  file != "" { print > file }
' "$readme"
blocks=("$work"/*)
[ -e "${blocks[0]}" ] || { echo "readme-install: no r or sh block in the Installation section of $readme" >&2; exit 1; }
cd "$work"
for block in "${blocks[@]}"; do
  sed -i "s|path/to/quillmarsh|$checkout|g" "$block"
  echo "== readme-install: ${block##*.} block"
  cat "$block"
  case $block in
    *.r) Rscript "$block" ;;
    *.sh) bash -e "$block" ;;
  esac
done
