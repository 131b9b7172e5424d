#!/usr/bin/env bash
# Installs the built application for the current user as an installation
# that updates itself in place:
#
#   <root>/versions/<full version>/   laid out as `cmake --install` does
#   <root>/current                    a relative link to that folder
#
#   bash scripts/install_user.sh [--root DIR] [--build DIR]
#
# The root defaults to ~/.local/opt/tavelin, the build folder to
# build/default (built first when it has no tavelin yet). With the default
# root a desktop entry in ~/.local/share/applications starts
# <root>/current/bin/tavelin; with --root none is written (a test's or a
# second installation's root should not take over the user's menu).
set -euo pipefail
cd "$(dirname "$0")/.."

root="${HOME}/.local/opt/tavelin"
build="build/default"
own_root=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root="$2"; own_root=1; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--root DIR] [--build DIR]" >&2; exit 2 ;;
  esac
done

version="$(sed -n 's/^set(TAVELIN_APP_FULL_VERSION "\([0-9.]*\)")$/\1/p' \
  cmake/TavelinBuildInfo.cmake)"
[[ "$version" =~ ^[0-9]+(\.[0-9]+){2,3}$ ]] || {
  echo "install_user: no full version in cmake/TavelinBuildInfo.cmake" >&2
  exit 1
}
if [ ! -x "$build/bin/tavelin" ]; then
  cmake --preset default >/dev/null
  cmake --build "$build" -j 3 --target tavelin
fi

mkdir -p "$root/versions"
root="$(realpath "$root")"
# Into a staging folder of the root first, so that an interrupted install
# never leaves a half-filled version folder that `current` could name.
staging="$(mktemp -d "$root/versions/.staging-$version-XXXXXX")"
trap 'rm -rf "$staging"' EXIT
cmake --install "$build" --prefix "$staging" >/dev/null
chmod 0755 "$staging"
rm -rf "$root/versions/$version"
mv "$staging" "$root/versions/$version"
trap - EXIT
ln -sfn "versions/$version" "$root/current.new"
mv -T "$root/current.new" "$root/current"
sync -f "$root" 2>/dev/null || true

if [ "$own_root" = 0 ]; then
  apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  mkdir -p "$apps"
  sed "s#^Exec=[^ ]*#Exec=$root/current/bin/tavelin#" \
    shell/desktop/tavelin.desktop > "$apps/tavelin.desktop"
fi
echo "installed tavelin $version in $root"
