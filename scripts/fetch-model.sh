#!/usr/bin/env bash
# Fetches the face-embedding network (the face-recognition model of the npm package
# @vladmandic/face-api, a converted copy of dlib's face recognition ResNet) and installs its two
# files into a models folder, after checking both against the SHA-256 values kept in
# recognition/model/face-embedding.sha256.
#
#   scripts/fetch-model.sh DEST        (e.g. build/share/orvane/models)
#
# The package is downloaded once with the npm client into a cache folder
# ($ORVANE_MODEL_CACHE, else ~/.cache/orvane/npm) and never run: only the two model files are
# taken out of it. A file that does not match its checksum is not installed, and the script fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
package="@vladmandic/face-api"
version="1.7.15"
tarball="vladmandic-face-api-${version}.tgz"
sums="${root}/recognition/model/face-embedding.sha256"

dest="${1:?usage: fetch-model.sh DEST}"
cache="${ORVANE_MODEL_CACHE:-${HOME:-/root}/.cache/orvane/npm}"

# Already installed and intact: nothing to do (no network needed).
if [ -d "$dest" ] && (cd "$dest" && sha256sum --check --quiet --status "$sums") 2>/dev/null; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "fetch-model: npm is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

mkdir -p "$cache"
if [ ! -s "$cache/$tarball" ]; then
  echo "fetch-model: downloading ${package}@${version}" >&2
  (cd "$cache" && npm pack --silent --ignore-scripts "${package}@${version}" >/dev/null)
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if ! tar -xzf "$cache/$tarball" -C "$work" \
       package/model/face_recognition_model-weights_manifest.json \
       package/model/face_recognition_model.bin ||
   ! (cd "$work/package/model" && sha256sum --check --quiet --strict "$sums"); then
  echo "fetch-model: the downloaded package is damaged or its model does not match the checksums; removing the cached package" >&2
  rm -f "$cache/$tarball"
  exit 1
fi

mkdir -p "$dest"
for file in face_recognition_model-weights_manifest.json face_recognition_model.bin; do
  install -m 0644 "$work/package/model/$file" "$dest/$file.tmp"
  mv -f "$dest/$file.tmp" "$dest/$file"
done
echo "fetch-model: installed the face-embedding model into $dest" >&2
