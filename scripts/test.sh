#!/usr/bin/env bash
# Builds everything and runs every test: the unit and HTTP tests (CTest), the
# same suite under AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz
# targets for about a minute each, and the browser tests in Debian's chromium.
#   QUELM_SKIP_ASAN=1     skip the sanitizer build
#   QUELM_SKIP_BROWSER=1  skip the browser tests
#   QUELM_SKIP_FUZZ=1     skip the fuzz targets (scripts/fuzz.sh)
#   QUELM_SKIP_LINT=1     skip the format and lint checks (scripts/lint.sh)
#   QUELM_TEST_PG=...     use this PostgreSQL server (a libpq connection string
#                         of a user who may create schemas) instead of starting one
#   QUELM_REQUIRE_PG=1    fail, rather than skip, the PostgreSQL tests when no
#                         server can be had (CI sets it)
# The tests of the identity and mail clients run their peers (node with the
# npm package oidc-provider, Debian's aiosmtpd) on loopback; having made sure
# of them here, a missing peer fails those tests (QUELM_REQUIRE_PEERS=1).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/pg_server.sh
quelm_need_packages "${QUELM_BUILD_PACKAGES[@]}" "${QUELM_TEST_PACKAGES[@]}"
quelm_need_node
export QUELM_REQUIRE_PEERS=${QUELM_REQUIRE_PEERS:-1}
jobs=$(quelm_jobs)

# A throw-away PostgreSQL server on loopback for the tests, stopped on exit.
if [ -z "${QUELM_TEST_PG:-}" ]; then
  if [ "$(id -u)" -eq 0 ] || [ "${QUELM_REQUIRE_PG:-0}" = 1 ]; then
    quelm_need_packages "${QUELM_PG_PACKAGES[@]}"
  fi
  if quelm_pg_bindir >/dev/null; then
    trap quelm_pg_stop EXIT
    quelm_pg_start
  else
    echo "No PostgreSQL server installed: its tests are skipped (sudo apt-get install -y ${QUELM_PG_PACKAGES[*]})"
  fi
fi

echo "== Build and test (-Wall -Wextra -Werror)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

if [ "${QUELM_SKIP_LINT:-0}" != 1 ]; then
  bash scripts/lint.sh build/ci
fi

echo "== The installed package, the examples against it, add_subdirectory"
bash tests/package/check.sh build/ci

if [ "${QUELM_SKIP_ASAN:-0}" != 1 ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset asan -j "$jobs"
fi

if [ "${QUELM_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== Fuzzing (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
  bash scripts/fuzz.sh ci
fi

if [ "${QUELM_SKIP_BROWSER:-0}" != 1 ] && [ -f tests/e2e/run.sh ]; then
  echo "== Browser tests"
  bash tests/e2e/run.sh build/ci
fi
echo "All tests passed."
