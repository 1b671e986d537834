#!/usr/bin/env bash
# Builds the core libraries and their tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/) and runs those tests. The logon module and its host have their own
# ThreadSanitizer stage (scripts/ci-tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
tests=(platform_tests platform_com_tests platform_security_tests xml_tests config_tests
       credentials_tests capture_tests recognition_tests)
# -O1 as the sanitizers' own documentation suggests: a third quicker to compile than -O2, and
# the reports keep full line information.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
  -DORVANE_SANITIZE=address,undefined -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan --parallel "$(nproc)" --target "${tests[@]}"
# The face-embedding model, so that its loader's tests run under the sanitizers too.
bash scripts/fetch-model.sh build-asan/share/orvane/models ||
  echo "ci-sanitizers: no face-embedding model; its tests skip" >&2
labels=$(IFS='|'; echo "^(${tests[*]})\$")
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 900 -L "$labels"
