#!/usr/bin/env bash
# Configures and builds Orvane into build/ (or $ORVANE_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh
build_dir=${ORVANE_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# The face-embedding model (downloaded once, checked against its SHA-256 values). Without it the
# build still succeeds; the face-embedding method is then unavailable and its tests skip.
if ! bash scripts/fetch-model.sh "$build_dir/share/orvane/models"; then
  echo "build: the face-embedding model could not be fetched; that recognition method is unavailable" >&2
fi
cmake --build "$build_dir" --parallel "$(nproc)"
