#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time from its seed corpus.
# Any crash, leak or timeout fails the run. The seed is fixed so that a run can be repeated
# (ORVANE_FUZZ_SEED=0 lets libFuzzer choose one); inputs that once failed stay in the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh
seconds=${ORVANE_FUZZ_SECONDS:-60}
seed=${ORVANE_FUZZ_SEED:-1}
if [ ! -f fuzz/CMakeLists.txt ]; then
  echo "no fuzz targets"
  exit 0
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF --fresh >/dev/null
# Only the fuzzers and the libraries they need are built.
cmake --build build-fuzz --parallel "$(nproc)" --target fuzzers
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp -r "fuzz/corpus/${name#fuzz_}/." "$corpus/" 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 "$corpus"
  rm -rf "$corpus"
done
