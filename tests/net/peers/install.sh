#!/usr/bin/env bash
# Installs the peers' npm packages, as package-lock.json pins them, into the
# build tree's copy of this folder; does nothing when that lock is installed
# there already.
#   install.sh DIR NPM
set -euo pipefail
cd "$1"
if cmp -s package-lock.json node_modules/.quelm-installed-lock 2>/dev/null; then
  exit 0
fi
"$2" ci --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.quelm-installed-lock
