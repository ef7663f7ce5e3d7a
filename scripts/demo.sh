#!/usr/bin/env bash
# Builds the demo application and starts it on http://127.0.0.1:8080.
# Extra arguments are passed to the demo (see: build/release/demo/quelm-demo --help).
# The demo runs in the directory this script was started from, so that its
# default database and any relative --db path are where the caller expects.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
quelm_need_packages "${QUELM_BUILD_PACKAGES[@]}"

cmake --preset release >/dev/null
cmake --build --preset release -j "$(quelm_jobs)" --target quelm-demo
cd "$here"
exec "$root/build/release/demo/quelm-demo" "$@"
