#!/usr/bin/env bash
# Builds the demo application and starts it on http://127.0.0.1:8080.
# Extra arguments are passed to the demo (see: build/release/demo/quelm-demo --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quelm_need_packages "${QUELM_BUILD_PACKAGES[@]}"

cmake --preset release >/dev/null
cmake --build --preset release -j "$(quelm_jobs)" --target quelm-demo
exec build/release/demo/quelm-demo "$@"
