#!/bin/bash
# usage: run_in_dns_netns.sh COMMAND [ARG...]
#
# Runs COMMAND in a user, mount and network namespace of its own, so that the
# DNS tests own port 53, port 80 and /etc/resolv.conf without touching the
# machine: loopback is brought up, /etc/resolv.conf names a dnsmasq on
# 127.0.0.1:53 and /etc/nsswitch.conf sends host names to files and DNS only.
#
# dnsmasq answers "*.sys.dns.test" with 10.20.0.1, forwards "*.slow.dns.test"
# to 127.0.0.1:5300 (a UDP socket of the test that never answers) and answers
# every other "*.dns.test" NXDOMAIN. The system resolver gives up after two
# seconds. As root, where a user namespace is refused (in a chroot, in
# some containers), the mount and network namespaces are made without one.
# Where the namespaces cannot be made the run fails: it never passes without
# having run.
set -euo pipefail
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"

# The tool is named by TAVELIN_UNSHARE only in the test of this script's
# refusal message.
unshare_tool="${TAVELIN_UNSHARE:-unshare}"

if [ "${1:-}" != "--inside" ]; then
  if user_error=$("$unshare_tool" --user --map-root-user --mount --net true \
                  2>&1); then
    exec "$unshare_tool" --user --map-root-user --mount --net "$0" \
      --inside "$@"
  fi
  # A process in a chroot, and many containers, may not make a user
  # namespace at all; root there can still make the other two itself.
  if [ "$(id -u)" -eq 0 ] &&
     root_error=$("$unshare_tool" --mount --net true 2>&1); then
    exec "$unshare_tool" --mount --net "$0" --inside "$@"
  fi
  echo "FAILED: the DNS tests run in network and mount namespaces of their" \
       "own, and this machine refused to make them." >&2
  echo "  unshare --user --map-root-user --mount --net: ${user_error:-refused}" >&2
  if [ "$(id -u)" -eq 0 ]; then
    echo "  unshare --mount --net (as root): ${root_error:-refused}" >&2
  fi
  echo "A chroot never lets its processes make a user namespace, and a" \
       "container may forbid new namespaces (its seccomp profile or missing" \
       "capabilities). Run the test on a machine or virtual machine of its" \
       "own, or in a container allowed to make namespaces; in a chroot, as" \
       "root inside namespaces made outside it (for instance under" \
       "'unshare --mount --net chroot ROOT')." >&2
  exit 1
fi
shift

work=$(mktemp -d)
dnsmasq_pid=""
cleanup() {
  if [ -n "$dnsmasq_pid" ]; then
    kill "$dnsmasq_pid" 2>/dev/null || true
    wait "$dnsmasq_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:1\n' \
  >"$work/resolv.conf"
printf 'hosts: files dns\n' >"$work/nsswitch.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf

# --no-daemon keeps it in the foreground and its user: the namespace maps
# only root, so the usual drop to another user and group would fail.
dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts \
  --listen-address=127.0.0.1 --bind-interfaces --port=53 --pid-file= \
  --log-queries \
  --local=/dns.test/ \
  --address=/sys.dns.test/10.20.0.1 \
  --server=/slow.dns.test/127.0.0.1#5300 \
  2>"$work/dnsmasq.log" &
dnsmasq_pid=$!

ready=""
for _ in $(seq 100); do
  if getent hosts ready.sys.dns.test 2>/dev/null | grep -q '^10\.20\.0\.1 '; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "FAILED: dnsmasq did not answer on 127.0.0.1:53" >&2
  cat "$work/dnsmasq.log" >&2
  exit 1
fi

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- dnsmasq log ---" >&2
  cat "$work/dnsmasq.log" >&2
fi
exit "$status"
