#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Orvane and runs its main job, the road of one face
# logon, against a temporary system root (the real system is never touched): an account is
# registered with photographs and trained, the logon module is installed and registered, and
# the credential dialog host loads it with the camera replaced by a short image sequence. The
# tile's credentials are shown with the password masked. Then the same with a stranger's face.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_log=$(mktemp)
if ! bash scripts/build.sh >"$build_log" 2>&1; then
  cat "$build_log"
  echo "demo: the build failed" >&2
  exit 1
fi
rm -f "$build_log"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ORVANE_SYSROOT="$root"
# The module's sounds show in the logon screen's progress lines; nothing is played aloud
# unless ORVANE_SOUND_DEVICE names a device.
export ORVANE_SOUND_DEVICE=${ORVANE_SOUND_DEVICE:-none}
bin=./build
step() { printf '\n== %s\n' "$*"; }

echo "System root: $root"
step "1. The configuration"
$bin/tools/orvanectl init

step "2. Pictures: photographs of the account and camera frames"
bash scripts/demo-pictures.sh "$root/pictures"

step "3. Register the account 'demo' with six photographs (and train)"
# The password is stored protected for this machine. No account 'demo' exists here, so its
# verification by a logon fails and --force stores it all the same.
printf 'demo password 7\n' | $bin/tools/orvanectl user add --name demo --scenario 2 --password-stdin --force \
  --photo "$root"/pictures/owner_photo_*.png
$bin/tools/orvanectl user list

step "4. Install the logon module (one tile for all accounts)"
$bin/tools/orvanectl install --mode 0

step "5. The credential dialog, the camera showing the registered face"
ORVANE_CAMERA="$root/pictures/owner_frame_%02d.png" $bin/host/orvane-logon --scenario credui --time-limit 20 \
  || echo "(orvane-logon ended with status $?)"

step "6. The same with a stranger's face"
ORVANE_CAMERA="loop:$root/pictures/stranger_frame_%02d.png" $bin/host/orvane-logon --scenario credui --time-limit 8 \
  || echo "(orvane-logon ended with status $?: nobody was logged on)"

step "7. The same face through a PAM stack: pamtester with pam_orvane"
# pam_wrapper gives pamtester a private service folder, so no file under /etc/pam.d is touched.
# On a real machine the service's file names the module alone (see the README).
pamd="$root/pam.d"
mkdir -p "$pamd"
printf 'auth required pam_deny.so\n' >"$pamd/other"
face_service() {  # face_service NAME CAMERA TIMEOUT
  printf 'auth required %s sysroot=%s camera=%s timeout=%s\n' \
    "$PWD/build/pam/pam_orvane.so" "$root" "$2" "$3" >"$pamd/$1"
}
pamtester_wrapped() {
  env -u ORVANE_SYSROOT LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$pamd" \
    pamtester "$@"
}
face_service login "$root/pictures/owner_frame_%02d.png" 20
pamtester_wrapped login demo authenticate || echo "(pamtester ended with status $?)"

step "8. The same with a stranger's face: refused (a real stack goes on to the password)"
face_service login "loop:$root/pictures/stranger_frame_%02d.png" 5
pamtester_wrapped login demo authenticate || echo "(pamtester ended with status $?: not authenticated)"
