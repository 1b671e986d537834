#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Orvane and runs its whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
ctest --test-dir "${ORVANE_BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)" --timeout 600
