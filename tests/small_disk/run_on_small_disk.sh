#!/bin/bash
# usage: run_on_small_disk.sh SIZE COMMAND [ARG...]
#
# Runs COMMAND in a user and mount namespace of its own with a tmpfs of SIZE
# (as mount's size= option takes it, for instance 4m) mounted on a fresh
# folder, named to it by TAVELIN_SMALL_DISK: the tests of a full disk fill
# and free a file system of their own without touching the machine's. As
# root, where a user namespace is refused (in a chroot, in some containers),
# the mount namespace is made without one. Where no namespace can be made
# the run fails: it never passes without having run.
set -euo pipefail
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"

if [ "${1:-}" != "--inside" ]; then
  if user_error=$(unshare --user --map-root-user --mount true 2>&1); then
    exec unshare --user --map-root-user --mount "$0" --inside "$@"
  fi
  if [ "$(id -u)" -eq 0 ] && root_error=$(unshare --mount true 2>&1); then
    exec unshare --mount "$0" --inside "$@"
  fi
  echo "FAILED: the full-disk tests mount a small file system in a mount" \
       "namespace of their own, and this machine refused to make one." >&2
  echo "  unshare --user --map-root-user --mount: ${user_error:-refused}" >&2
  if [ "$(id -u)" -eq 0 ]; then
    echo "  unshare --mount (as root): ${root_error:-refused}" >&2
  fi
  exit 1
fi
shift
size=$1
shift

disk=$(mktemp -d)
cleanup() {
  umount "$disk" 2>/dev/null || true
  rmdir "$disk" 2>/dev/null || true
}
trap cleanup EXIT
# The namespace's own mounts go when it ends; the folder is removed above.
mount --make-rprivate /
mount -t tmpfs -o "size=$size,mode=0700" tavelin-small-disk "$disk"

status=0
TAVELIN_SMALL_DISK="$disk" "$@" || status=$?
exit "$status"
