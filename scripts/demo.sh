#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Orvane and runs its main job against a temporary
# system root: the real system is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ORVANE_SYSROOT="$root"
echo "System root: $root"
./build/tools/orvanectl init
./build/tools/orvanectl settings
