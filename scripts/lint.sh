#!/usr/bin/env bash
# The format and lint checks, run by scripts/test.sh after the -Werror build.
#
#   scripts/lint.sh [BUILD_DIR]   (default build/ci: its compile database)
#
# Format (.clang-format): only the lines a change touches are checked, so the
# older lines keep their layout until somebody edits them. A change is what
# the working tree holds beyond its base: QUELM_LINT_BASE when set; else the
# merge base with main (the landed state) when HEAD is ahead of it; on main
# itself the state before the last landing (the second parent of a merge of
# main into a branch, else HEAD~1); in a clone with no earlier commit the
# check is skipped with a note. Mend a failure with
#   git clang-format "$(git merge-base HEAD main)"
#
# Lint (.clang-tidy): the bugprone and performance checks, each finding an
# error, over the libraries' own sources (not the tests, benchmarks, demo or
# examples), in parallel over the compile database.
#
#   QUELM_LINT_BASE  the commit to check the format against
#   QUELM_JOBS       clang-tidy processes at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quelm_need_packages "${QUELM_LINT_PACKAGES[@]}"
build=${1:-build/ci}

echo "== Format of the changed lines (.clang-format)"
base=${QUELM_LINT_BASE:-}
if [ -z "$base" ] && git rev-parse -q --verify main >/dev/null; then
  base=$(git merge-base HEAD main)
  [ "$base" = "$(git rev-parse HEAD)" ] && base=""
fi
if [ -z "$base" ]; then
  if git rev-parse -q --verify HEAD^2 >/dev/null && git log -1 --format=%s HEAD | grep -q "^Merge branch 'main'"; then
    base=$(git rev-parse HEAD^2)
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=$(git rev-parse HEAD~1)
  fi
fi
if [ -z "$base" ]; then
  echo "No earlier commit to compare with: the format check is skipped."
else
  out=$(git clang-format --diff --extensions c,cc,cpp,h,hpp "$base" -- . 2>&1) || true
  case "$out" in
    "" | "no modified files to format" | "clang-format did not modify any files") echo "Formatted (against ${base:0:12})." ;;
    *)
      echo "$out"
      echo "Lines changed since ${base:0:12} are not formatted: run  git clang-format $base"
      exit 1
      ;;
  esac
fi

echo "== clang-tidy, bugprone-* and performance-* (.clang-tidy), on the libraries"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "No $build/compile_commands.json: configure and build $build first."
  exit 1
fi
# Only the libraries' sources: the layers of the tree, without the sources
# generated into the build folder (embedded resources).
libraries="^$PWD/(platform|core|security|password|policy|design)/"
set +e
run-clang-tidy -p "$build" -j "$(quelm_jobs)" -quiet "$libraries" 2>&1 |
  grep -v -E '^clang-tidy(-[0-9]+)? |^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Running clang-tidy|^$'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "clang-tidy found the faults above."
  exit 1
fi
echo "No findings."
