#!/usr/bin/env bash
# Builds the logon module's tests (and only what they need) with ThreadSanitizer into
# build-tsan/ and runs them: the module's provider, tiles and recognition thread share state
# between the host's thread and the recognition thread, and no data race may hide there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh
build_dir=${ORVANE_TSAN_BUILD_DIR:-build-tsan}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# -O1 as the sanitizers' own documentation suggests: a third quicker to compile than -O2, and
# the reports keep full line information.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DORVANE_BUILD_BENCH=OFF >/dev/null
tests=(ovp/tests/ovp_unit_tests ovp/tests/ovp_tests host/tests/host_tests)
targets=(ovp orvane-logon)
for t in "${tests[@]}"; do targets+=("$(basename "$t")"); done
cmake --build "$build_dir" --parallel "$(nproc)" --target "${targets[@]}"
# ThreadSanitizer needs the classic address-space layout; newer kernels randomise mmap more
# than it can map around, so the tests run with randomisation switched off for them.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
for t in "${tests[@]}"; do
  echo "== $t (ThreadSanitizer)"
  ORVANE_TEST=1 "${run[@]}" "$build_dir/$t"
done
