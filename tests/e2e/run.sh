#!/usr/bin/env bash
# Runs the browser tests: playwright-core drives Debian's chromium (never a
# downloaded browser) against demo servers that the tests start themselves.
#   tests/e2e/run.sh [build-dir]     (default build/ci)
# CHROMIUM_PATH overrides the browser found on PATH.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build/ci}" && pwd)
. scripts/deps.sh
quelm_need_node
quelm_need_packages "${QUELM_FONT_PACKAGES[@]}"
if [ -z "${CHROMIUM_PATH:-}" ] && ! command -v chromium >/dev/null 2>&1; then
  quelm_need_packages chromium
fi
export CHROMIUM_PATH=${CHROMIUM_PATH:-$(command -v chromium)}
# The two-instance tests put nginx in front of the demos (QUELM_TEST_PG).
if [ -n "${QUELM_TEST_PG:-}" ] || [ "${QUELM_REQUIRE_PG:-0}" = 1 ]; then
  command -v nginx >/dev/null 2>&1 || quelm_need_packages nginx
fi
export QUELM_E2E_DEMO="$build/demo/quelm-demo"
# Seeds a company-sized database for the tests at scale.
export QUELM_E2E_SEED="$build/bench/bench_security_page"
export QUELM_E2E_SCREENSHOTS="$build/e2e-screenshots"
mkdir -p "$QUELM_E2E_SCREENSHOTS"
cd tests/e2e
# The lock file pins playwright-core; PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD keeps
# any install step from fetching a browser of its own.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
node --test --test-concurrency=1
