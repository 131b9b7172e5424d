#!/usr/bin/env bash
# Tries the README's two commands as a newcomer would: in a fresh minimal
# Debian 12 root that has only the compiler, CMake, GoogleTest, git and
# python3, with a clean clone of this repository copied in. It runs the test
# command, then the run command twice (the second with nothing changed),
# and prints the wall time of each, then what the test command left in the
# root's temporary folder and in the user's home.
#
#   sudo bash tools/fresh_root.sh [ROOT]      (default /var/tmp/tavelin-fresh)
#
# Needs root and debootstrap. The root is made once and kept; the clone in it
# is made anew on every run. Everything mounted into the root is mounted in
# a mount namespace of this script's own, so nothing stays mounted after it.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
root="${1:-/var/tmp/tavelin-fresh}"
mirror="${TAVELIN_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_root: needs root (debootstrap, chroot)" >&2
  exit 2
fi
command -v debootstrap >/dev/null || {
  echo "fresh_root: needs debootstrap (apt-get install debootstrap)" >&2
  exit 2
}

if [ ! -x "$root/usr/bin/cmake" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase \
    --include=g++,cmake,libgtest-dev,git,python3,ca-certificates \
    bookworm "$root" "$mirror"
fi

rm -rf "$root/root/tavelin"
git clone -q "$source_dir" "$root/root/tavelin"
log="$root/root/fresh_root.log"

# The inside, run in a mount namespace of its own.
inside() {
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount -t tmpfs tmpfs "$root/tmp"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The home's and the temporary folder's entries before the test command,
  # for what it leaves behind.
  chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb bash -c '
      set -u
      cd /root/tavelin
      ls -A /tmp > /root/tmp.before
      (cd /root && find . -path ./tavelin -prune -o -print) | sort > /root/home.before
      start=$(date +%s)
      bash scripts/test.sh > /root/test.log 2>&1
      echo "test command: exit $?, $(( $(date +%s) - start )) s"
      ls -A /tmp | sort > /root/tmp.after
      (cd /root && find . -path ./tavelin -prune -o -print) | sort > /root/home.after
      echo "new in /tmp:"; comm -13 <(sort /root/tmp.before) /root/tmp.after | sed "s/^/  /"
      echo "new in the home (outside the clone):"
      comm -13 /root/home.before /root/home.after | grep -v "^\./\(test.log\|tmp\.\|home\.\)" | sed "s/^/  /"
      Xvfb :77 -nolisten tcp >/dev/null 2>&1 &
      xvfb=$!
      for run in first second; do
        start=$(date +%s)
        DISPLAY=:77 setsid bash scripts/run.sh > /root/run.$run.log 2>&1 &
        run_pid=$!
        up=""
        for _ in $(seq 1800); do
          if DISPLAY=:77 xwininfo -root -tree 2>/dev/null | grep -q "(\"tavelin\""; then
            up=yes; break
          fi
          kill -0 $run_pid 2>/dev/null || break
          sleep 0.5
        done
        echo "run command ($run): window ${up:-not shown} after $(( $(date +%s) - start )) s"
        kill -- -$run_pid 2>/dev/null; wait $run_pid 2>/dev/null
        # The shell ends on its own after the signal; the next run is timed
        # only once its window is gone.
        for _ in $(seq 60); do
          DISPLAY=:77 xwininfo -root -tree 2>/dev/null | grep -q "(\"tavelin\"" || break
          sleep 0.5
        done
        kill -9 -- -$run_pid 2>/dev/null || true
      done
      kill $xvfb; wait $xvfb 2>/dev/null
      true'
}
export root
export -f inside
unshare --mount --fork bash -c inside 2>&1 | tee "$log"
echo "fresh_root: the test command's output is in $root/root/test.log"
