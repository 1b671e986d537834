#!/usr/bin/env bash
# Makes the demo's pictures in folder $1: owner_photo_<i>.png to register, owner_frame_<ii>.png
# for the camera, and stranger_frame_<ii>.png, a face that is not registered.
#
# The faces come from ../shared/faces (Yale) beside the checkout when it is there; otherwise
# from the public-domain portraits that Debian's python3-skimage ships (the astronaut, and the
# cameraman as the stranger), taken from the package file without installing it. Nothing is
# copied into the checkout. ORVANE_DEMO_FACES=debian takes the Debian portraits in any case.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$1
tool=${ORVANE_BUILD_DIR:-build}/host/orvane-demo-pictures
mkdir -p "$out"
yale=../shared/faces/yale
if [ "${ORVANE_DEMO_FACES:-}" != debian ] && [ -f "$yale/subject01/normal.png" ] &&
  [ -f "$yale/subject07/normal.png" ]; then
  echo "Faces: Yale subject 01 (registered) and subject 07 (the stranger), from $yale"
  owner=$yale/subject01/normal.png
  stranger=$yale/subject07/normal.png
  zoom=1
else
  package_dir=$(mktemp -d)
  chmod 755 "$package_dir"  # apt downloads as its own unprivileged user
  download() { (cd "$package_dir" && apt-get download -qq python3-skimage >/dev/null 2>&1); }
  if ! download; then
    apt-get update -qq >/dev/null  # the package lists may not be there yet
    download
  fi
  dpkg-deb -x "$package_dir"/python3-skimage_*.deb "$package_dir/x"
  data=$package_dir/x/usr/lib/python3/dist-packages/skimage/data
  cp "$data/astronaut.png" "$out/astronaut.png"
  cp "$data/camera.png" "$out/cameraman.png"
  rm -rf "$package_dir"
  echo "Faces: the astronaut portrait (registered) and the cameraman (the stranger), from python3-skimage"
  owner=$out/astronaut.png
  stranger=$out/cameraman.png
  zoom=2  # the cameraman's face is small in his picture
fi
"$tool" "$owner" "$out" owner --photos 6 --frames 8 2>/dev/null
"$tool" "$stranger" "$out" stranger --photos 1 --frames 8 --zoom "$zoom" 2>/dev/null
