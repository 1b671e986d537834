#!/usr/bin/env bash
# Builds the core libraries and their tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/) and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ORVANE_BUILD_DIR=build-asan bash scripts/build.sh -DORVANE_SANITIZE=address,undefined -DORVANE_BUILD_BENCH=OFF
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 900
