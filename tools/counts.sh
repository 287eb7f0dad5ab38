# Running totals of "N passed, N failed[, N skipped]" lines, for the scripts
# that add up the counts of several runs. Sourced; the totals are the
# variables passed, failed and skipped.
passed=0
failed=0
skipped=0

# Adds the counts line that FILE holds; a missing or unreadable one counts
# as one failure.
add_counts_of() {
  local p f s
  if read -r p _ f _ s _ 2>/dev/null <"$1" && [[ $p =~ ^[0-9]+$ && $f =~ ^[0-9]+$ ]]; then
    passed=$((passed + p))
    failed=$((failed + f))
    skipped=$((skipped + ${s:-0}))
  else
    failed=$((failed + 1))
  fi
}

counts_line() {
  echo "$passed passed, $failed failed$([ "$skipped" -eq 0 ] || echo ", $skipped skipped")"
}

# Prints the failure lines that the FILEs given hold (those of
# tools/run-tests.R, one a failure), under a heading, where there are any.
print_failures() {
  local lines
  lines=$(cat "$@" 2>/dev/null || true)
  [ -z "$lines" ] || printf '== what failed\n%s\n' "$lines"
}
